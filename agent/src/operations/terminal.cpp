/*
 * Runs an interactive shell on a pseudo-terminal between two bounded queues: commands come in
 * through one, output messages leave through the other. start_terminal_session opens the pair and
 * starts the shell on a blocking worker, gives a duplicate of the master to a detached reader
 * thread, then spawns TerminalSession::run on a strand of its own. On that strand the command
 * loop, the write loop and the shell watcher share the session's fields without locks and wake one
 * another through writer_wake_ or by closing commands_. The command loop finishes in end(), which
 * stops the writer, ends the shell, drains the reader and then reports the closing.
 */
#include "operations/terminal.hpp"

#include <algorithm>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <termios.h>
#include <thread>
#include <unistd.h>
#if defined(__APPLE__)
#include <util.h>
#else
#include <pty.h>
#endif

#include "common/settings.hpp"
#include "common/base64.hpp"
#include "common/paths.hpp"
#include "common/child_process.hpp"
#include "common/fs_util.hpp"
#include "common/reaper.hpp"
#include "common/task_strand.hpp"
#include "common/text.hpp"
#include "tarq/utf8.hpp"
#include "logging/logging.hpp"
#include "common/runtime.hpp"

extern char** environ;

namespace tarq::terminal {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace text_ = agent_messages::terminal_text;
using fs_util::UniqueFd;
using SteadyClock = std::chrono::steady_clock;
using Descriptor = asio::posix::basic_stream_descriptor<asio::any_io_executor>;

namespace {

constexpr std::string_view kTarget = "tarq_agent::terminal";
constexpr std::string_view kUserSwitchProgram = "sudo";
// How often end() looks at the reader's done flag; within the one second of kReaderStopWait that
// makes about a hundred looks.
constexpr std::chrono::milliseconds kReaderPollInterval{10};

// An unset variable and an empty one look the same to callers, which treat both as not configured.
std::string env_or_empty(const char* name) {
    const char* v = settings::current().get(name);
    return v == nullptr ? std::string() : std::string(v);
}

// The error_code overload keeps a missing or unreadable path from throwing; it simply counts as no
// directory.
bool is_dir(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::is_directory(path, ec);
}

// Takes the first candidate that exists as a directory, so a stale setting falls through to the
// next one. The last resort is returned without a check.
std::string working_directory() {
    if (auto cwd = env_or_empty("TARQ_TERMINAL_CWD"); is_dir(cwd)) return cwd;
    if (auto home = env_or_empty("HOME"); is_dir(home)) return home;
    return paths::rooted(kLastResortCwd).string();
}

// The test looks at the last path component: "/bin/sh" gives way to the default shell, while
// "/bin/bash" is kept.
std::string shell_program() {
    std::string shell = env_or_empty("SHELL");
    if (shell.empty() || !utf8::valid(shell) || fs::path(shell).filename() == "sh") return std::string(kDefaultShell);
    return shell;
}

// Splits at the first '=', so "A=b=c" becomes A with the value "b=c". Entries without '=' or with
// an empty name are skipped, and emplace keeps the first of two entries with the same name.
std::map<std::string, std::string> base_environment() {
    std::map<std::string, std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return env;
}

// Runs "true" through the same sudo options that the shell will use, so a refusal shows up before
// any shell is started or replaced. Blocks for as long as the probe takes.
Status probe_account(const std::string& name) {
    child_process::Command probe;
    probe.program = std::string(kUserSwitchProgram);
    probe.args = {"-u", name, "-H", "--", "true"};
    probe.new_process_group = true;
    probe.timeout = kAccountProbeTimeout;
    auto ran = child_process::run(probe);
    auto unavailable = [&](std::string_view why) {
        return Error("user '" + name + "' not available: " + std::string(why));
    };
    if (!ran.ok()) return unavailable(ran.error().chain_text());
    // Tested before success(), so that a probe that ran out of time is reported as such and not by
    // its exit status.
    if (ran->timed_out) return unavailable("no answer within " + std::to_string(kAccountProbeTimeout.count()) + " s");
    // The probe's stderr may hold arbitrary bytes, so it is decoded lossily before it goes into an
    // error text.
    if (!ran->success()) return unavailable(text::trim(utf8::decode_lossy(ran->stderr_text)));
    return Ok{};
}

// Keeps a descriptor out of every child started elsewhere in the daemon.
void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// O_NONBLOCK belongs to the open file description and not to the descriptor, so setting it on the
// master also covers its duplicates.
void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The reader thread's side of the terminal: a pipe that tells it to stop, and whether it has.
struct ReaderControl {
    UniqueFd stop_write;
    std::atomic<bool> done{false};
    // A second call does nothing, because the first one gives up the write end. The byte and the
    // closing each make the read end report an event in the reader's poll.
    void stop() {
        if (!stop_write) return;
        char c = 0;
        (void)!::write(stop_write.get(), &c, 1);
        stop_write.reset();
    }
};

// Reads the master until the pseudo-terminal ends or the task asks it to stop; after the stop it passes on what is
// still buffered, then ends. A full outbound queue holds it (and so the shell's output) back.
void pty_reader_thread(const std::string& device_id, const std::string& session_id, UniqueFd master,
                       UniqueFd stop_read, Sender sender, const std::shared_ptr<ReaderControl>& control) {
    std::vector<char> buffer(kReadBufferBytes);
    bool stopping = false;
    for (;;) {
        pollfd fds[2] = {{master.get(), POLLIN, 0}, {stop_read.get(), POLLIN, 0}};
        // Before the stop it waits without limit on both descriptors. Afterwards it looks at the
        // master alone with a zero timeout, so a result of 0 means that nothing is buffered any
        // more and the loop may end.
        int rc = ::poll(fds, stopping ? 1 : 2, stopping ? 0 : -1);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) break;
        // The stop is tested before the data, but it only changes the mode: the next pass still
        // reads what the master holds.
        if (!stopping && fds[1].revents != 0) {
            stopping = true;
            continue;
        }
        if (fds[0].revents == 0) continue;
        ssize_t n = ::read(master.get(), buffer.data(), buffer.size());
        // The master is non-blocking, so a read can find nothing even after poll has reported an
        // event; that is not the end of the output.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Zero is end of file, and a remaining error, such as EIO on Linux once no slave is open,
        // ends the output as well.
        if (n <= 0) break;
        AgentMessage output{AgentMessage::TerminalOutput{
            device_id, session_id, base64::encode(std::string_view(buffer.data(), static_cast<size_t>(n))), {}}};
        auto sent = sender.send_blocking(std::move(output));
        (void)sent;  // the session has ended: the output has nowhere to go, but the shell must not stall
    }
    // Pairs with the acquire load in end(): a session that sees the flag knows the reader has
    // finished sending.
    control->done.store(true, std::memory_order_release);
}

// Owns both sides and the shell while they pass from the blocking worker to the session. If a step
// of open_and_spawn fails, its destructor closes the descriptors already stored.
struct Pty {
    UniqueFd master, slave;
    reaper::ChildPtr shell;
};

// Opens the pair, builds the command and starts the shell. Blocking.
Result<Pty> open_and_spawn(const std::optional<std::string>& user) {
    Pty pty;
    int master = -1, slave = -1;
    winsize size{kInitialRows, kInitialCols, 0, 0};
    if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0)
        return Error::from_errno(errno).context("opening a pseudo-terminal");
    // Ownership is taken before anything else can fail, so the early returns below leave no
    // descriptor open.
    pty.master.reset(master);
    pty.slave.reset(slave);
    set_cloexec(master);
    // The shell does not need this copy: spawn_shell has it open the slave by name.
    set_cloexec(slave);
    TARQ_TRY_ASSIGN(ShellCommand command, build_shell_command(user));
    TARQ_TRY_ASSIGN(pty.shell, spawn_shell(pty.slave.get(), command));
    return pty;
}

class TerminalSession : public std::enable_shared_from_this<TerminalSession> {
public:
    // Takes over all that it is given. io_ gets a descriptor of its own through release(), so
    // closing io_ in end() leaves master_ open until it is reset.
    TerminalSession(const asio::any_io_executor& ex, std::string device_id, std::string session_id, Pty pty,
                    UniqueFd io_fd, bounded_queue::Receiver<TerminalCommand> commands, Sender sender,
                    AdHocFlagRef ad_hoc, std::optional<std::string> current_user,
                    std::shared_ptr<ReaderControl> reader)
        : device_id_(std::move(device_id)), session_id_(std::move(session_id)), master_(std::move(pty.master)),
          slave_(std::move(pty.slave)), io_(ex, io_fd.release()), commands_(std::move(commands)),
          sender_(std::move(sender)), ad_hoc_(std::move(ad_hoc)), current_user_(std::move(current_user)),
          child_(std::move(pty.shell)), reader_(std::move(reader)), writer_wake_(ex) {}

    asio::awaitable<void> run() {
        auto ex = co_await asio::this_coro::executor;
        // The writer runs beside the command loop, so a shell that takes no input does not hold up
        // a resize or a close. The completion handler keeps the session alive while the writer
        // runs, and its cancel wakes end() if that is already waiting for writer_done_.
        auto writer = write_loop();
        asio::co_spawn(ex, std::move(writer), asio::bind_executor(ex, [self = shared_from_this()](std::exception_ptr failure) {
                           if (failure) crashlog::report_caught(failure);
                           self->writer_done_ = true;
                           self->writer_wake_.cancel();
                       }));
        if (child_) watch_shell(child_);
        // Stands for a Close command and for a queue closed because its last handle was dropped;
        // the two cases after the loop replace it.
        std::string reason(text_::closed_by_operator);
        for (;;) {
            auto receiving = commands_.receive();
            std::optional<TerminalCommand> command = co_await std::move(receiving);
            // An empty result means the queue is closed, which is also how wait_for_shell and a
            // failed write stop this loop.
            if (!command) break;
            auto* input = std::get_if<TerminalCommand::Input>(&command->kind);
            auto* resize = std::get_if<TerminalCommand::Resize>(&command->kind);
            auto* change = std::get_if<TerminalCommand::ChangeUser>(&command->kind);
            if (std::holds_alternative<TerminalCommand::Close>(command->kind)) break;
            if (input) queue_input(input->bytes);
            if (resize) apply_resize(*resize);
            if (change) {
                auto changing = change_user(std::move(change->user));
                // The loop waits here, so later commands stay in the queue until the change is
                // done and input sent after it goes to the backlog after the switch.
                co_await std::move(changing);
            }
        }
        if (write_failed_) reason = text_::stdin_closed_unexpectedly;
        // Comes after the write failure on purpose: when both happened, the way the shell ended is
        // the more telling reason.
        if (shell_ended_) reason = std::move(*shell_ended_);
        auto ending = end(std::move(reason));
        co_await std::move(ending);
    }

private:
    // The shell that ends by itself (the operator typed `exit`) ends its terminal: it is reaped at once and the
    // terminal reports how it ended. Not one that a user change has taken off, which ends it itself.
    void watch_shell(reaper::ChildPtr shell) {
        auto ex = writer_wake_.get_executor();
        // The serial is raised for each shell watched, which makes earlier watchers stale. The
        // coroutine uses the session through a plain this, so the self held by the completion
        // handler below is what keeps the session alive until the shell has gone.
        auto waiting = wait_for_shell(std::move(shell), ++shell_serial_);
        asio::co_spawn(ex, std::move(waiting),
                       asio::bind_executor(ex, [self = shared_from_this()](std::exception_ptr failure) {
                           if (failure) crashlog::report_caught(failure);
                       }));
    }

    asio::awaitable<void> wait_for_shell(reaper::ChildPtr shell, uint64_t serial) {
        // There is no deadline: the watcher sleeps for as long as the shell lives.
        auto waiting = reaper::ended(shell, SteadyClock::time_point::max());
        const std::optional<reaper::Exit> ended = co_await std::move(waiting);
        // Still the terminal's shell: not taken off by a user change, nor ended by the terminal itself.
        if (!ended || child_ != shell || serial != shell_serial_ || stopping_) co_return;
        // With child_ empty, end() finds no shell to kill and does not signal one that has already
        // been reaped.
        child_.reset();
        auto how = child_process::from_exit(*ended);
        shell_ended_ = how.ok() ? text_::shell_ended(child_process::describe_exit(*how))
                                : text_::shell_ended(how.error().chain_text());
        TARQ_INFO(kTarget, "terminal shell ended", {"session_id", session_id_}, {"reason", *shell_ended_});
        commands_.close();  // ends the command loop, which ends the terminal
    }

    // The library's error is of no use to anyone here: a resize that fails changes nothing.
    void apply_resize(const TerminalCommand::Resize& resize) {
        // winsize takes rows before columns, the reverse of the order in Resize.
        winsize size{resize.rows, resize.cols, 0, 0};
        (void)::ioctl(master_.get(), TIOCSWINSZ, &size);
    }

    // Input beyond the backlog's bound is dropped, with one warning until the shell takes input again.
    void queue_input(const std::string& bytes) {
        // A piece is taken whole or dropped whole. With 1,048,000 bytes waiting and a bound of
        // 1,048,576, a piece of 1,000 bytes is dropped, while one of 500 is queued and clears
        // dropping_, so that a later overflow warns again.
        if (backlog_.size() + bytes.size() > kInputBacklogBytes) {
            if (!dropping_)
                TARQ_WARN(kTarget, "terminal input backlog full; dropping input", {"session_id", session_id_},
                          {"backlog_bytes", backlog_.size()});
            dropping_ = true;
            return;
        }
        dropping_ = false;
        backlog_ += bytes;
        // Wakes the writer if it sleeps on an empty backlog. If it is waiting for the terminal to
        // take input, the cancel finds no wait to end and changes nothing.
        writer_wake_.cancel();
    }

    // Writes the backlog as the pseudo-terminal takes it; a failed write ends the terminal.
    asio::awaitable<void> write_loop() {
        while (!stopping_) {
            if (backlog_.empty()) {
                // This expiry is never reached, so the wait ends by cancellation. No wake-up is
                // lost between the test for an empty backlog and the wait, because queue_input
                // runs on the same strand.
                writer_wake_.expires_at(SteadyClock::time_point::max());
                boost::system::error_code ec;
                co_await writer_wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                continue;
            }
            // The pointer and size are taken afresh on each pass, since queue_input may grow and
            // move the string while this coroutine is suspended.
            ssize_t n = ::write(master_.get(), backlog_.data(), backlog_.size());
            if (n > 0) {
                // A write may take just a part: if 10 of 15 bytes went through, the other 5 stay
                // at the front for the next pass.
                backlog_.erase(0, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                boost::system::error_code ec;
                // The result is ignored: whether the terminal became writable or end() cancelled
                // the wait, the loop tests stopping_ and tries again.
                co_await io_.async_wait(Descriptor::wait_write, asio::redirect_error(asio::use_awaitable, ec));
                continue;
            }
            // Reached for other errors and for a write of zero bytes. The flag is set before the
            // queue closes, so run() finds it when its loop ends.
            write_failed_ = true;
            commands_.close();  // ends the command loop and makes the terminal dead for the dispatcher
            co_return;
        }
    }

    asio::awaitable<void> change_user(std::optional<std::string> requested_user) {
        auto requested = normalize_user(requested_user);
        // Both sides are normalized, so "current" or a blank name equals a terminal that already
        // runs under the daemon's own account. The running shell is left alone.
        if (requested == current_user_) {
            auto banner = send_banner(text_::already_running_as(display_user(current_user_)));
            co_await std::move(banner);
            co_return;
        }
        // Built before the old shell is touched: if the account is refused, the operator keeps a
        // working shell. The reference captures hold because this frame stays suspended until the
        // worker has finished.
        auto building = runtime::spawn_blocking([&] { return build_shell_command(requested); });
        Result<ShellCommand> command = co_await std::move(building);
        if (!command.ok()) {
            auto banner = send_banner(text_::user_change_failed(command.error().chain_text()));
            co_await std::move(banner);
            co_return;
        }
        if (child_) {
            // Emptied before the kill, so when the old shell exits its watcher sees that child_ is
            // no longer its shell and does not end the terminal.
            reaper::ChildPtr old = std::move(child_);
            child_.reset();
            auto killing = runtime::spawn_blocking([old] { kill_shell(old); });
            co_await std::move(killing);
        }
        // The new shell gets the same slave, so the master, the reader thread and the session id
        // stay as they are across the change.
        auto spawning = runtime::spawn_blocking([&] { return spawn_shell(slave_.get(), *command); });
        Result<reaper::ChildPtr> shell = co_await std::move(spawning);
        if (!shell.ok()) {
            auto banner = send_banner(text_::user_change_failed(shell.error().chain_text()));
            co_await std::move(banner);
            co_return;
        }
        child_ = *shell;
        // child_ has to be set first, because the watcher compares its own shell with it.
        watch_shell(std::move(shell).value());
        current_user_ = std::move(requested);
        auto banner = send_banner(text_::switched_to_user(display_user(current_user_)));
        co_await std::move(banner);
    }

    // A failed send is ignored: it means that the outbound side has gone, and a notice has no
    // other way out.
    asio::awaitable<void> send_banner(std::string text) {
        auto sending = sender_.send(banner_output(device_id_, session_id_, text));
        auto sent = co_await std::move(sending);
        (void)sent;
    }

    // The shell ends with its terminal; the reader passes on what it still has before `terminal_closed` goes.
    asio::awaitable<void> end(std::string reason) {
        commands_.close();
        // Set before the two cancels, so that the writer, whichever wait it wakes from, sees the
        // flag and leaves its loop.
        stopping_ = true;
        writer_wake_.cancel();
        io_.cancel();
        // The writer uses master_ and io_, so it must be done before they are closed below. Its
        // timer can be reused here, since with stopping_ set it starts no new wait on it; a
        // spurious wake-up just repeats the test.
        while (!writer_done_) {
            writer_wake_.expires_at(SteadyClock::time_point::max());
            boost::system::error_code ec;
            co_await writer_wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (child_) {
            reaper::ChildPtr shell = std::move(child_);
            child_.reset();
            auto killing = runtime::spawn_blocking([shell] { kill_shell(shell); });
            co_await std::move(killing);
        }
        // Follows the kill, so that the shell's last output is in the terminal's buffer before the
        // reader makes its final pass.
        reader_->stop();
        asio::steady_timer poll(writer_wake_.get_executor());
        // The wait is bounded because the reader may be held in send_blocking by a full queue.
        // After a timeout it can carry on alone, since it owns its descriptors and its sender.
        for (auto until = SteadyClock::now() + kReaderStopWait;
             !reader_->done.load(std::memory_order_acquire) && SteadyClock::now() < until;) {
            poll.expires_after(kReaderPollInterval);
            boost::system::error_code ec;
            co_await poll.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        AgentMessage closed{AgentMessage::TerminalClosed{device_id_, session_id_, std::move(reason), {}}};
        auto sending = sender_.send(std::move(closed));
        auto sent = co_await std::move(sending);
        (void)sent;
        if (ad_hoc_ && ad_hoc_->load(std::memory_order_relaxed))
            TARQ_INFO(kTarget,
                      "ad-hoc terminal session ended; agent stays installed until the end user ends the support "
                      "session from the banner");
        boost::system::error_code ec;
        // Released here and not left to the destructor, because a completion handler may keep the
        // session object alive a little longer.
        io_.close(ec);
        master_.reset();
        slave_.reset();
        sender_.reset();
    }

    std::string device_id_, session_id_;
    // Keeping the slave open lets change_user start another shell on it, and keeps the master from
    // reporting a hang-up while no shell is running.
    UniqueFd master_, slave_;
    Descriptor io_;  // a duplicate of the master, for waiting until it takes input
    bounded_queue::Receiver<TerminalCommand> commands_;
    Sender sender_;
    AdHocFlagRef ad_hoc_;
    std::optional<std::string> current_user_;
    reaper::ChildPtr child_;
    uint64_t shell_serial_ = 0;               // counts the shells watched, so that a watcher knows its own
    // Being set also tells run() that the shell ended by itself.
    std::optional<std::string> shell_ended_;  // how the shell ended by itself, the terminal's reason
    std::shared_ptr<ReaderControl> reader_;
    asio::steady_timer writer_wake_;
    std::string backlog_;
    // Plain flags are enough because they are used on the strand alone. Once set, stopping_,
    // writer_done_ and write_failed_ stay set; dropping_ goes back to false when input fits again.
    bool stopping_ = false, writer_done_ = false, write_failed_ = false, dropping_ = false;
};

}  // namespace

// Other lengths never match, which suits both keywords it is used for, "current" and "default".
// Only A to Z are folded, without regard to the locale.
bool keyword_eq_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != 7 || b.size() != 7) return false;
    for (size_t i = 0; i < 7; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// " Default " and "   " give none, while " deploy " gives "deploy". Callers compare and store this
// form, so one account does not appear under two spellings.
std::optional<std::string> normalize_user(const std::optional<std::string>& user) {
    if (!user) return std::nullopt;
    std::string_view trimmed = text::trim(*user);
    if (trimmed.empty() || keyword_eq_ignore_case(trimmed, "current") || keyword_eq_ignore_case(trimmed, "default"))
        return std::nullopt;
    return std::string(trimmed);
}

std::string display_user(const std::optional<std::string>& user) {
    return user ? *user : std::string(text_::agent_default_user);
}

std::string find_term() {
    std::vector<fs::path> dirs;
    if (auto v = env_or_empty("TERMINFO"); !v.empty()) dirs.emplace_back(v);
    if (auto home = env_or_empty("HOME"); !home.empty()) dirs.push_back(fs::path(home) / ".terminfo");
    std::string_view list = [] {
        const char* v = settings::current().get("TERMINFO_DIRS");
        return v == nullptr ? std::string_view() : std::string_view(v);
    }();
    // Takes one piece per pass and skips empty ones, so "a::b" adds a and b. The last piece has no
    // colon after it and empties the list.
    while (!list.empty()) {
        auto colon = list.find(':');
        auto piece = list.substr(0, colon);
        if (!piece.empty()) dirs.emplace_back(std::string(piece));
        list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    }
    for (auto d : kStandardTerminfoDirs) dirs.emplace_back(std::string(d));
    static constexpr char kHex[] = "0123456789abcdef";
    // A candidate is looked for in all directories before the next one is tried, so
    // "xterm-256color" in a standard directory wins over "xterm" in TERMINFO.
    for (auto candidate : kTermCandidates) {
        const char first = candidate.front();
        // Terminfo trees file an entry under its first letter or under that letter's hex code. For
        // "xterm" the letter is 0x78, so the high half gives '7', the low half '8', and both
        // "x/xterm" and "78/xterm" are tried.
        const std::string hex{kHex[(first >> 4) & 0xf], kHex[first & 0xf]};
        for (const auto& dir : dirs) {
            std::error_code ec;
            if (fs::is_regular_file(dir / std::string(1, first) / std::string(candidate), ec) ||
                fs::is_regular_file(dir / hex / std::string(candidate), ec))
                return std::string(candidate);
        }
    }
    return std::string(kNoTerm);
}

Result<ShellCommand> build_shell_command(const std::optional<std::string>& user) {
    ShellCommand command;
    std::string term = find_term();
    std::string shell = shell_program();
    auto account = normalize_user(user);
    if (account) {
        // An account that cannot be used ends the function here with the probe's error.
        TARQ_TRY(probe_account(*account));
        command.program = std::string(kUserSwitchProgram);
        // The "--" ends sudo's own options. For "deploy" with /bin/zsh the command line becomes:
        // sudo -u deploy -H -- /bin/zsh.
        command.args = {"-u", *account, "-H", "--", shell};
    } else {
        command.program = shell;
    }
    command.env = base_environment();
    // Replaces a TERM taken from the daemon's environment, which says nothing about the terminal
    // on the operator's side.
    command.env["TERM"] = term;
    command.cwd = working_directory();
    return command;
}

Result<reaper::ChildPtr> spawn_shell(int slave_fd, const ShellCommand& command) {
    // The child opens the slave by its name: that open, in a session of its own, gives it the controlling terminal.
    char name[256];
    // ttyname_r returns its error number directly, so rc is used and not errno.
    if (int rc = ::ttyname_r(slave_fd, name, sizeof name); rc != 0)
        return Error::from_errno(rc).context("naming the pseudo-terminal");
    // Nothing is inherited, because command.env is already the full set, including the chosen
    // TERM.
    child_process::Command shell{.program = command.program, .args = command.args, .env_set = command.env,
                                 .inherit_env = false, .cwd = command.cwd, .new_session = true};
    TARQ_TRY_ASSIGN(auto child, child_process::spawn(shell, {.controlling_terminal = std::string(name)}));
    return std::move(child.process);
}

// Can take up to two grace periods, four seconds in all, which is why the session calls it through
// spawn_blocking.
void kill_shell(const reaper::ChildPtr& shell) {
    shell->signal(SIGHUP);
    if (shell->gone_until(SteadyClock::now() + kKillGrace)) return;
    TARQ_WARN(kTarget, "terminal shell ignored kill signal; forcing termination");
    shell->signal(SIGKILL);
    (void)shell->gone_until(SteadyClock::now() + kKillGrace);
}

// A limit of 256 gives 256 / 4 / 6 = 10 terminals. With 1024 the result of 42 is cut to 32, and
// with 20 the division gives 0, which is raised to 1. Clamping comes before the cast, so a huge
// limit does not overflow size_t.
size_t terminal_limit(uint64_t open_file_limit) {
    const uint64_t by_descriptors = open_file_limit / 4 / kDescriptorsPerTerminal;
    return static_cast<size_t>(std::clamp<uint64_t>(by_descriptors, 1, kMaxTerminals));
}

std::string too_many_terminals_text(size_t open, size_t limit) {
    return "too many terminal sessions are already open (" + std::to_string(open) + ", at most " +
           std::to_string(limit) + " per connection); close one first";
}

AgentMessage banner_output(const std::string& device_id, const std::string& session_id, std::string_view text) {
    return AgentMessage{
        AgentMessage::TerminalOutput{device_id, session_id, base64::encode(text_::notice_bytes(text)), {}}};
}

asio::awaitable<Result<TerminalHandle>> start_terminal_session(std::string device_id, std::string session_id,
                                                               Sender sender, AdHocFlagRef ad_hoc_flag,
                                                               std::optional<std::string> user) {
    auto opening = runtime::spawn_blocking([&] { return open_and_spawn(user); });
    Result<Pty> opened = co_await std::move(opening);
    if (!opened.ok()) co_return std::move(opened).error();
    Pty pty = std::move(opened).value();
    // Whatever fails from here on, the shell just started must not outlive the attempt.
    auto abandon = [](reaper::ChildPtr shell) -> asio::awaitable<void> {
        // The shell is a parameter and not a capture, so it lives in the coroutine's own frame.
        auto killing = runtime::spawn_blocking([shell] { kill_shell(shell); });
        co_await std::move(killing);
    };

    auto [handle, commands] = bounded_queue::make<TerminalCommand>(kCommandQueueCapacity);
    set_nonblocking(pty.master.get());  // shared with the duplicates: the reader polls, the writer never blocks
    // The reader thread and io_ each get a descriptor of their own, so that each side can close
    // its copy without regard to the others.
    UniqueFd reader_fd(::fcntl(pty.master.get(), F_DUPFD_CLOEXEC, 0));
    UniqueFd io_fd(::fcntl(pty.master.get(), F_DUPFD_CLOEXEC, 0));
    int stop[2] = {-1, -1};
    if (!reader_fd || !io_fd || ::pipe2(stop, O_CLOEXEC) != 0) {
        // Built before the wait below, because errno may have changed, or belong to another
        // thread, once the coroutine resumes.
        Error failed = Error::from_errno(errno).context("duplicating the pseudo-terminal reader");
        auto abandoning = abandon(pty.shell);
        co_await std::move(abandoning);
        co_return failed;
    }
    UniqueFd stop_read(stop[0]);
    auto control = std::make_shared<ReaderControl>();
    control->stop_write.reset(stop[1]);
    // co_await is not allowed inside a catch handler, so the failure is kept here and the shell is
    // ended after the try block.
    std::optional<Error> no_thread;
    try {
        // The thread gets copies of the ids, the sender and control, since it is detached and may
        // outlive the session. The ids can therefore be moved into the session further down.
        std::thread(pty_reader_thread, device_id, session_id, std::move(reader_fd), std::move(stop_read), sender,
                    control)
            .detach();
    } catch (const std::system_error& e) {
        no_thread = Error::from_errno(e.code().value()).context("starting the pseudo-terminal reader thread");
    }
    if (no_thread) {
        auto abandoning = abandon(pty.shell);
        co_await std::move(abandoning);
        co_return std::move(*no_thread);
    }

    auto ex = co_await asio::this_coro::executor;
    // Everything the session spawns runs on this strand, which is what lets its fields go without
    // locks.
    auto strand = own_strand(ex);
    auto current_user = normalize_user(user);
    auto session = std::make_shared<TerminalSession>(strand, std::move(device_id), std::move(session_id),
                                                     std::move(pty), std::move(io_fd), std::move(commands),
                                                     std::move(sender), std::move(ad_hoc_flag),
                                                     std::move(current_user), std::move(control));
    auto task = session->run();
    // The captured pointer keeps the session alive while run() executes, as the coroutine itself
    // holds no owning reference.
    asio::co_spawn(strand, std::move(task), [session](std::exception_ptr panic) {
        if (panic) std::rethrow_exception(panic);  // reported by the runtime's worker like any task's panic
    });
    co_return std::move(handle);
}

}  // namespace tarq::terminal
