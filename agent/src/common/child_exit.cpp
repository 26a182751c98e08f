/*
 * Reads how a child ended while leaving it waitable, and lets a coroutine wait for that moment up
 * to a deadline. The wait first takes one reading, then sleeps on a pid descriptor with a timer
 * beside it, and falls back to polling if that descriptor cannot be had or fails. Wakeups only
 * prompt another reading: the result comes from `peek_exit` on either path.
 */
#include "common/child_exit.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarq::child_exit {
namespace {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;
using Descriptor = asio::posix::basic_stream_descriptor<asio::any_io_executor>;

// How often a child's end is looked for where the system offers no descriptor to wait on.
constexpr std::chrono::milliseconds kExitPollInterval{10};

int open_pid_descriptor(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// The pid descriptor and its timer share one lifetime with the handlers that may still run after the wait.
struct PidWatch {
    PidWatch(const asio::any_io_executor& ex, int fd) : pidfd(ex, fd), timer(ex) {}
    Descriptor pidfd;
    asio::steady_timer timer;
};

}  // namespace

ExitInfo peek_exit(pid_t pid) {
    siginfo_t info{};
    for (;;) {
        // WNOWAIT leaves the child unreaped, so repeated calls see the same end.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) break;
        if (errno != EINTR) return ExitInfo{false, std::nullopt, 0, errno};
    }
    // With WNOHANG, success also covers a child still running; the zeroed `si_pid` tells the two
    // apart.
    if (info.si_pid == 0) return ExitInfo{};
    ExitInfo out{true, std::nullopt, 0, 0};
    if (info.si_code == CLD_EXITED) {
        out.exit_status = info.si_status;
    } else {
        // Only WEXITED was asked for, so this is a death by signal: SIGKILL gives `signal` 9 and
        // no `exit_status`, while exit(3) gives `exit_status` 3 and `signal` 0.
        out.signal = info.si_status;
    }
    return out;
}

asio::awaitable<ExitInfo> await_exit(pid_t pid, SteadyClock::time_point deadline) {
    auto ex = co_await asio::this_coro::executor;
    ExitInfo now = peek_exit(pid);
    if (now.exited || now.error != 0) co_return now;
    int fd = open_pid_descriptor(pid);
    if (fd >= 0) {
        auto watch = std::make_shared<PidWatch>(ex, fd);
        watch->timer.expires_at(deadline);
        watch->timer.async_wait([watch](boost::system::error_code ec) {
            // Ends the pending wait with operation_aborted, which the loop below does not count as
            // a descriptor failure.
            if (!ec) watch->pidfd.cancel();
        });
        bool descriptor_failed = false;
        for (;;) {
            boost::system::error_code ec;
            co_await watch->pidfd.async_wait(Descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
            now = peek_exit(pid);
            descriptor_failed = ec && ec != asio::error::operation_aborted;
            // A wakeup with the child still running and time left waits again.
            if (now.exited || now.error != 0 || SteadyClock::now() >= deadline || descriptor_failed) break;
        }
        watch->timer.cancel();
        if (!descriptor_failed) co_return now;
    }
    // No descriptor to wait on: look again at short intervals.
    asio::steady_timer timer(ex);
    for (;;) {
        now = peek_exit(pid);
        // Tested after the reading, so even a deadline already past returns a fresh state.
        if (now.exited || now.error != 0 || SteadyClock::now() >= deadline) co_return now;
        timer.expires_after(kExitPollInterval);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

}  // namespace tarq::child_exit
