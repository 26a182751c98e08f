// The one place that starts child processes, always by argument vector. A child gets its standard streams and
// nothing else: every other descriptor of the agent is closed when it starts, its signal mask is empty and every
// signal has its default action.
//
// Children are started with posix_spawn, which does not copy the daemon: its child shares the daemon's memory until
// the exec (glibc uses CLONE_VM | CLONE_VFORK), so a start costs the same whatever the daemon's size and thread count.
//
// Every child is in the reaper's keeping from its start (common/reaper), which reaps it the moment it ends; a child with
// a deadline leads a process group of its own, so that the deadline ends all it started.
//
// macOS system tools (launchctl, sudo, sw_vers, softwareupdate, ...) are looked up only in TARQ_TOOL_DIR, by base
// name; without it they fail to start exactly as a missing program does. Shells and script interpreters, and programs
// outside the system directories (our own executable, a downloaded installer), start normally.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "common/reaper.hpp"
#include "tarq/error.hpp"

namespace tarq::child_process {

// The most run() collects of each of a child's outputs; more is an error, not a shortened text.
inline constexpr size_t kOutputLimit = 16 * 1024 * 1024;
// How long a child that run() stopped, with what it left in its group, is given to go once sent SIGKILL.
inline constexpr std::chrono::seconds kStopWait{5};

// The process-wide signal set-up the daemon runs with (and the test executables too): writing into a pipe whose
// reader is gone fails with EPIPE instead of ending the process by SIGPIPE. Children get the default back.
void ignore_broken_pipe_signal();

struct Command {
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> stdin_data;           // written to the child's input, then closed; none: /dev/null
    std::map<std::string, std::string> env_set;      // added to (or replacing in) the inherited environment
    std::vector<std::string> env_unset;
    bool inherit_env = true;                         // false: the child's environment is env_set alone
    std::optional<std::string> cwd;
    bool new_process_group = false;                  // the child leads a process group of its own
    bool new_session = false;                        // the child leads a session (and process group) of its own
    // The child leads a process group of its own (as with new_process_group), which run() kills when it passes.
    std::optional<std::chrono::milliseconds> timeout;
    bool outlives_daemon = false;  // not ended when the daemon stops (reaper::end_all): a clean-up that follows it
    size_t output_limit = kOutputLimit;                // run(): per output stream
};

struct Output {
    int exit_code = -1;     // -1 when ended by a signal
    int term_signal = 0;    // the signal that ended it, 0 when it exited
    bool timed_out = false;            // killed when its deadline passed
    bool output_over_limit = false;    // killed when an output passed its limit; the texts are incomplete
    int input_error = 0;               // errno of the failed write of stdin_data (EPIPE: it stopped reading)
    std::string stdout_text;
    std::string stderr_text;
    bool success() const { return exit_code == 0 && !timed_out && !output_over_limit; }
    // Why run() stopped the child ("timed out after 300 s", "standard output over 16777216 bytes"); empty when it
    // ended on its own.
    std::string stopped_reason;
};

// The path the program would be started from, after the tool-directory rule. An error means it cannot start.
Result<std::string> resolve(const std::string& program);

// Starts the command, collects both outputs and waits for its end. Failing to start is an error whose text is the
// system's ("No such file or directory (os error 2)"); a non-zero exit is not.
Result<Output> run(const Command& command);

// A started child with pipes to its standard streams (each -1 where not piped), and its owner's hold on it in the
// reaper's keeping: how to learn of its end and how to signal it.
struct Child {
    pid_t pid = -1;
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    reaper::ChildPtr process;
};

struct SpawnOptions {
    bool pipe_stdin = false;
    bool pipe_stdout = false;
    bool pipe_stderr = false;
    bool stderr_to_stdout = false;
    // An open descriptor that a stream which is not piped is connected to (/dev/null, a log file); -1 inherits.
    int stdout_target = -1;
    int stderr_target = -1;
    // The path of a terminal that becomes the child's standard streams and its controlling terminal (with
    // Command::new_session, which a controlling terminal needs; nothing may be piped).
    std::optional<std::string> controlling_terminal;
};

Result<Child> spawn(const Command& command, const SpawnOptions& options);

// run() in its two steps, for callers whose texts tell a failed start from a failed wait: start() spawns the
// command with run()'s pipes; finish() writes its input, collects both outputs and waits for its end, and fails
// only when that wait fails.
Result<Child> start(const Command& command);
Result<Output> finish(Child child, const Command& command);

// Waits for the child's end; exit_code / term_signal of the result filled. Fails when its status could not be had.
// Blocking.
Result<Output> wait(const Child& child);

// How a child ended as exit_code / term_signal of an Output, or the error of why that is not known.
Result<Output> from_exit(const reaper::Exit& exit);

// Describes how a child ended, as "exit status: 1" or "signal: 9 (SIGKILL)"; the one form for every status text. A
// child run() stopped is described by why ("timed out after 10 s"): its signal is only the runner's own kill.
std::string describe_exit(const Output& out);

}  // namespace tarq::child_process
