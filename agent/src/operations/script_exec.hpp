// Script runs ordered by the server: the script file, the interpreter, the streamed output and the result.
//
// An attached run reports every read of the script's standard output and standard error as `script_output` and
// ends with one `script_result`; a detached run reports one `script_result` once its interpreter has started.
// Each script file lives in a fresh private directory of the temporary directory, so no other local user can
// predict, replace or read it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/bounded_queue.hpp"
#include "common/child_process.hpp"
#include "common/owed_answer.hpp"
#include "tarq/agent_message.hpp"
#include "tarq/error.hpp"

namespace boost::asio::posix {
template <class Executor>
class basic_stream_descriptor;
}  // namespace boost::asio::posix

namespace tarq::script_exec {

using Sender = bounded_queue::Sender<AgentMessage>;

inline constexpr size_t kReadBufferBytes = 8192;
inline constexpr std::string_view kCmdIsWindowsOnly = "interpreter not found: cmd is Windows-only";
// After the interpreter has been killed, how long its end, and that of what it left in its group, is awaited before
// the run goes on without them.
inline constexpr std::chrono::seconds kKillWait{5};
// How long the output readers may go on once the interpreter has ended and the time limit is spent; a process
// left behind that still holds a pipe is not waited for longer than this.
inline constexpr std::chrono::seconds kReaderGrace{1};

// The process's temporary directory: TMPDIR when set and not empty, else the per-user temporary directory the
// system reports, else "/tmp" (paths::temp_dir).
std::filesystem::path temp_dir();

// The characters of `step_id` that are ASCII letters, digits, "_" or "-", in order.
std::string sanitize_script_id(std::string_view step_id);

// "{dir}/tarq-script-{sanitised step id}.{extension}".
std::filesystem::path script_path(const std::filesystem::path& dir, std::string_view step_id,
                                  std::string_view extension);

// A written script file and the command that runs it.
struct PreparedScript {
    child_process::Command command;   // program and arguments from the interpreter table, nothing else set
    std::filesystem::path path;       // the script file
    std::filesystem::path dir;        // its private directory (0700), made for this run alone
};

// Writes the script into a new private directory of the temporary directory and chooses its interpreter
// ("powershell": pwsh; "sh": sh; any other name: bash; "cmd": an error). Blocking. Nothing stays behind on failure.
Result<PreparedScript> prepare_script_file(std::string_view step_id, std::string_view interpreter,
                                           std::string_view script);

// Removes the script file and its directory; failures are ignored. Blocking.
void remove_script(const PreparedScript& prepared);

using PipeDescriptor = boost::asio::posix::basic_stream_descriptor<boost::asio::any_io_executor>;

// Sends one `script_output` per read of `pipe` (at most 8192 bytes, decoded as UTF-8 with replacement), numbered
// from 0, until the pipe ends or fails, or the queue is closed.
boost::asio::awaitable<void> read_script_output(std::string step_id, std::string_view stream,
                                                std::shared_ptr<PipeDescriptor> pipe, Sender sender);

// Starts the prepared command in a session of its own with all three standard streams on the null device; the
// reaper reaps it once it ends. Blocking (the child's start).
Result<reaper::ChildPtr> spawn_detached(const child_process::Command& command);

// Awaits the end of `child`, from a task on `executor` that holds no thread meanwhile, then removes `script` (its
// file and private directory), which the child ran; `order` is held until then.
void reap_in_background(const boost::asio::any_io_executor& executor, reaper::ChildPtr child, PreparedScript script,
                        owed::SharedAnswer order = nullptr);

}  // namespace tarq::script_exec

namespace tarq::run {

// What a run task owns.
struct ScriptJob {
    std::string step_id;
    std::string interpreter;
    std::string script;
    uint32_t timeout_secs = 0;   // attached runs only; 0 counts as 1
    bool run_as_user = false;    // accepted and never consulted: every script runs as the daemon's user
    bool detached = false;
    script_exec::Sender sender;
    // The run's one answer (common/owed_answer): its result is sent only when the run claims it, and the run notes
    // itself with its folder before it starts. None: no one keeps count.
    owed::SharedAnswer answer = nullptr;
};

// The attached run: streams the output and ends after sending its `script_result`. Run it on a strand of its own.
boost::asio::awaitable<void> run_script_task(ScriptJob job);

// The detached run: ends after sending its `script_result`; the script file stays for its interpreter.
boost::asio::awaitable<void> run_detached_script_task(ScriptJob job);

}  // namespace tarq::run
