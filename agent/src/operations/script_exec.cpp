#include "operations/script_exec.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/fs_util.hpp"
#include "common/paths.hpp"
#include "common/reaper.hpp"
#include "tarq/utf8.hpp"
#include "common/runtime.hpp"

namespace tarq::script_exec {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kFilePrefix = "tarq-script-";

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

Result<fs::path> make_private_dir() {
    std::string templ = (temp_dir() / (std::string(kFilePrefix) + "XXXXXX")).string();
    if (::mkdtemp(templ.data()) == nullptr)
        return Error::from_errno(errno).context("creating a private script directory in " + temp_dir().string());
    return fs::path(templ);
}

// Creates the file anew (never through a link, never over an existing one) and writes the body.
Status write_script(const fs::path& dir, const fs::path& path, std::string_view body, mode_t mode) {
    auto dir_fd = fs_util::open_dir_nofollow(dir);
    if (!dir_fd.ok()) return std::move(dir_fd).error().context("writing script to " + path.string());
    fs_util::UniqueFd fd(::openat(dir_fd->get(), path.filename().c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return Error::from_errno(errno).context("writing script to " + path.string());
    if (auto written = fs_util::write_all(fd.get(), body); !written.ok())
        return std::move(written).error().context("writing script to " + path.string());
    if (mode != 0600) {
        if (auto changed = fs_util::fchmod_retry(fd.get(), mode); !changed.ok())
            return std::move(changed).error().context("chmod " + path.string());
    }
    return Ok{};
}

uint64_t elapsed_ms(SteadyClock::time_point start) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// A started interpreter: if the run is abandoned while it may still have a group, its group is killed.
class ChildGuard {
public:
    explicit ChildGuard(reaper::ChildPtr child) : child_(std::move(child)) {}
    ~ChildGuard() {
        if (child_) child_->signal(SIGKILL);
    }
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;
    const reaper::ChildPtr& child() const { return child_; }
    // The run is done with the interpreter and what it left: let go without a kill.
    void release() { child_.reset(); }

private:
    reaper::ChildPtr child_;
};

// The two output readers of one run, joined by the run on the same strand.
struct ReaderJoin {
    explicit ReaderJoin(const asio::any_io_executor& ex) : wake(ex) {}
    int live = 0;
    asio::steady_timer wake;
    std::vector<std::shared_ptr<PipeDescriptor>> pipes;

    // Waits until every reader has ended or `deadline` passes; true when they have.
    asio::awaitable<bool> wait_until(SteadyClock::time_point deadline) {
        while (live > 0 && SteadyClock::now() < deadline) {
            wake.expires_at(deadline);
            boost::system::error_code ec;
            co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        co_return live == 0;
    }
    // Ends the readers' pipes: a pending read ends at once, a reader waiting on the outbound queue after its send.
    void cut() {
        for (auto& p : pipes) {
            boost::system::error_code ec;
            p->close(ec);
        }
    }
};

void start_reader(const asio::any_io_executor& ex, const std::shared_ptr<ReaderJoin>& join, const std::string& step_id,
                  std::string_view stream, int fd, const Sender& sender) {
    auto pipe = std::make_shared<PipeDescriptor>(ex, fd);
    join->pipes.push_back(pipe);
    ++join->live;
    auto reader = read_script_output(step_id, stream, std::move(pipe), sender);
    asio::co_spawn(ex, std::move(reader), asio::bind_executor(ex, [join](std::exception_ptr failure) {
                       if (failure) crashlog::report_caught(failure);
                       --join->live;
                       join->wake.cancel();
                   }));
}

// Sends the run's result unless a stop of the daemon has already answered its order.
asio::awaitable<void> send_result(Sender& sender, const owed::SharedAnswer& answer, AgentMessage::ScriptResult result) {
    if (!owed::claim(answer)) co_return;
    AgentMessage message{std::move(result)};
    auto sending = sender.send(std::move(message));
    auto sent = co_await std::move(sending);
    (void)sent;  // a refused send means the session has ended: nobody to tell
}

}  // namespace

fs::path temp_dir() { return paths::temp_dir(); }

std::string sanitize_script_id(std::string_view step_id) {
    std::string out;
    for (char c : step_id) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (keep) out += c;
    }
    return out;
}

fs::path script_path(const fs::path& dir, std::string_view step_id, std::string_view extension) {
    return dir / (std::string(kFilePrefix) + sanitize_script_id(step_id) + "." + std::string(extension));
}

Result<PreparedScript> prepare_script_file(std::string_view step_id, std::string_view interpreter,
                                           std::string_view script) {
    const std::string name = ascii_lower(interpreter);
    if (name == "cmd") return Error(std::string(kCmdIsWindowsOnly));
    const bool powershell = name == "powershell";
    TARQ_TRY_ASSIGN(fs::path dir, make_private_dir());
    PreparedScript prepared;
    prepared.dir = dir;
    prepared.path = script_path(dir, step_id, powershell ? "ps1" : "sh");
    if (powershell) {
        prepared.command.program = "pwsh";
        prepared.command.args = {"-NoProfile", "-NonInteractive", "-File", prepared.path.string()};
    } else {
        prepared.command.program = name == "sh" ? "sh" : "bash";
        prepared.command.args = {prepared.path.string()};
    }
    if (auto written = write_script(dir, prepared.path, script, powershell ? 0600 : 0700); !written.ok()) {
        remove_script(prepared);
        return std::move(written).error();
    }
    return prepared;
}

void remove_script(const PreparedScript& prepared) {
    std::error_code ec;
    fs::remove(prepared.path, ec);
    fs::remove(prepared.dir, ec);
}

asio::awaitable<void> read_script_output(std::string step_id, std::string_view stream,
                                         std::shared_ptr<PipeDescriptor> pipe, Sender sender) {
    std::vector<char> buffer(kReadBufferBytes);
    uint32_t seq = 0;
    for (;;) {
        if (!pipe->is_open()) co_return;
        boost::system::error_code ec;
        size_t n = co_await pipe->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        if (ec || n == 0) co_return;
        AgentMessage message{AgentMessage::ScriptOutput{step_id, std::string(stream),
                                                        utf8::decode_lossy(std::string_view(buffer.data(), n)), seq}};
        auto sending = sender.send(std::move(message));
        auto sent = co_await std::move(sending);
        if (!sent.ok()) co_return;
        ++seq;
    }
}

Result<reaper::ChildPtr> spawn_detached(const child_process::Command& prepared) {
    child_process::Command command;
    command.program = prepared.program;
    command.args = prepared.args;
    command.new_session = true;
    command.outlives_daemon = true;  // detached: nothing of the daemon's ends it, its stop neither
    child_process::SpawnOptions options;  // nothing piped: standard input from the null device
    fs_util::UniqueFd null_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!null_fd) return Error::from_errno(errno).context("spawning detached script process");
    options.stdout_target = null_fd.get();
    options.stderr_target = null_fd.get();
    auto child = child_process::spawn(command, options);
    if (!child.ok()) return std::move(child).error().context("spawning detached script process");
    return std::move(child->process);
}

void reap_in_background(const asio::any_io_executor& executor, reaper::ChildPtr child, PreparedScript script,
                        owed::SharedAnswer order) {
    // The order's note, with the folder, lasts until the folder has gone.
    auto watch = [](reaper::ChildPtr ran_by, PreparedScript ran, owed::SharedAnswer held) -> asio::awaitable<void> {
        auto waiting = reaper::ended(std::move(ran_by), SteadyClock::time_point::max());
        (void)co_await std::move(waiting);
        auto removing = runtime::spawn_blocking([ran = std::move(ran)] { remove_script(ran); });
        co_await std::move(removing);
        held.reset();
    };
    runtime::spawn_detached(executor, "detached script reaper",
                            watch(std::move(child), std::move(script), std::move(order)));
}

}  // namespace tarq::script_exec

namespace tarq::run {
namespace asio = boost::asio;
using script_exec::elapsed_ms;
using script_exec::send_result;
using SteadyClock = std::chrono::steady_clock;

asio::awaitable<void> run_script_task(ScriptJob job) {
    using Result_ = AgentMessage::ScriptResult;
    const auto start = SteadyClock::now();
    auto ex = co_await asio::this_coro::executor;

    // Noted with its folder before the interpreter starts: a crash from here on is answered, and the folder removed,
    // by the next start.
    auto preparing = runtime::spawn_blocking([&] {
        auto made = script_exec::prepare_script_file(job.step_id, job.interpreter, job.script);
        if (made.ok() && job.answer) job.answer->note({made->dir});
        return made;
    });
    Result<script_exec::PreparedScript> prepared = co_await std::move(preparing);
    if (!prepared.ok()) {
        auto sending = send_result(
            job.sender, job.answer,
            Result_::preparing_failed(job.step_id, prepared.error().chain_text(), elapsed_ms(start)));
        co_await std::move(sending);
        co_return;
    }
    auto& script = *prepared;
    script.command.new_process_group = true;  // so that a time-out ends whatever the script started

    child_process::SpawnOptions pipes{.pipe_stdout = true, .pipe_stderr = true};
    auto spawning = runtime::spawn_blocking([&] { return child_process::spawn(script.command, pipes); });
    Result<child_process::Child> spawned = co_await std::move(spawning);
    if (!spawned.ok()) {
        auto removing = runtime::spawn_blocking([&] { script_exec::remove_script(script); });
        co_await std::move(removing);
        bool missing = spawned.error().os_errno() == ENOENT;
        auto sending = send_result(job.sender, job.answer,
                                   Result_::spawn_failed(job.step_id, missing, spawned.error().chain_text(),
                                                         elapsed_ms(start)));
        co_await std::move(sending);
        co_return;
    }
    script_exec::ChildGuard child(spawned->process);
    auto join = std::make_shared<script_exec::ReaderJoin>(ex);
    script_exec::start_reader(ex, join, job.step_id, AgentMessage::ScriptOutput::stdout_stream, spawned->stdout_fd,
                              job.sender);
    script_exec::start_reader(ex, join, job.step_id, AgentMessage::ScriptOutput::stderr_stream, spawned->stderr_fd,
                              job.sender);

    const auto deadline = start + std::chrono::seconds(std::max<uint32_t>(job.timeout_secs, 1));
    auto waited = reaper::ended(child.child(), deadline);
    std::optional<reaper::Exit> exit = co_await std::move(waited);
    const bool timed_out = !exit;
    bool killed = timed_out;
    if (timed_out) child.child()->signal(SIGKILL);

    // The output readers end with the pipes. A process the script left behind may still hold one: it gets the rest
    // of the time limit, then the script's process group is killed and the readers are cut after a short grace.
    auto joining = join->wait_until(timed_out ? SteadyClock::now() + script_exec::kReaderGrace : deadline);
    bool joined = co_await std::move(joining);
    if (!joined && !timed_out) {
        child.child()->signal(SIGKILL);  // the reaper holds the group while a member of it lives
        killed = true;
        auto rejoining = join->wait_until(SteadyClock::now() + script_exec::kReaderGrace);
        joined = co_await std::move(rejoining);
    }
    if (!joined) {
        join->cut();
        auto draining = join->wait_until(SteadyClock::time_point::max());
        co_await std::move(draining);
    }
    if (killed) {
        // A kill is told once all it ended has gone, the interpreter and whatever it left in its group: the next
        // order never meets them.
        auto going = reaper::gone(child.child(), SteadyClock::now() + script_exec::kKillWait);
        (void)co_await std::move(going);
        if (!exit) exit = child.child()->status();
    }
    if (exit) child.release();

    auto removing = runtime::spawn_blocking([&] { script_exec::remove_script(script); });
    co_await std::move(removing);
    const uint64_t duration = elapsed_ms(start);
    Result_ result = timed_out         ? Result_::timed_out_result(job.step_id, duration)
                     : exit->error != 0 ? Result_::wait_failed(job.step_id, Error::os_error_text(exit->error), duration)
                     : WIFEXITED(exit->status)
                         ? Result_::exited(job.step_id, WEXITSTATUS(exit->status), duration)
                         : Result_::exited(job.step_id, std::nullopt, duration);
    auto sending = send_result(job.sender, job.answer, std::move(result));
    co_await std::move(sending);
}

asio::awaitable<void> run_detached_script_task(ScriptJob job) {
    using Result_ = AgentMessage::ScriptResult;
    const auto start = SteadyClock::now();
    auto ex = co_await asio::this_coro::executor;
    script_exec::PreparedScript script;
    auto start_script = [&]() -> Result<reaper::ChildPtr> {
        TARQ_TRY_ASSIGN(auto prepared, script_exec::prepare_script_file(job.step_id, job.interpreter, job.script));
        auto spawned = script_exec::spawn_detached(prepared.command);
        // Its folder is noted until it has gone: the reaper below removes it, or a later start once the run has
        // ended.
        if (spawned.ok() && job.answer) job.answer->note({prepared.dir}, (*spawned)->pid());
        if (!spawned.ok()) {
            script_exec::remove_script(prepared);
        } else {
            script = std::move(prepared);
        }
        return spawned;
    };
    auto starting = runtime::spawn_blocking(start_script);
    Result<reaper::ChildPtr> started = co_await std::move(starting);
    if (!started.ok()) {
        auto sending = send_result(
            job.sender, job.answer,
            Result_::detached_failed(job.step_id, started.error().chain_text(), elapsed_ms(start)));
        co_await std::move(sending);
        co_return;
    }
    script_exec::reap_in_background(ex, std::move(started).value(), std::move(script), job.answer);
    auto sending = send_result(job.sender, job.answer, Result_::detached_started(job.step_id, elapsed_ms(start)));
    co_await std::move(sending);
}

}  // namespace tarq::run
