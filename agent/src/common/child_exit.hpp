// Learning that a child has ended, without reaping it: its process id (and its group's) stays its own until whoever
// owns it reaps it (common/reaper), so nothing signalled meanwhile can reach another process.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <sys/types.h>

namespace tarq::child_exit {

// How a child ended, read without reaping it.
struct ExitInfo {
    bool exited = false;
    std::optional<int32_t> exit_status;  // none when a signal ended it
    int signal = 0;                      // the signal that ended it, 0 when it exited
    int error = 0;                       // errno when the state could not be read
};

// The child's state now; never waits.
ExitInfo peek_exit(pid_t pid);

// Waits until `pid` has ended (not reaping it) or `deadline` passes, on a descriptor of the process where the
// system has one, else looking again at short intervals. The outcome is as `peek_exit` reads it then.
boost::asio::awaitable<ExitInfo> await_exit(pid_t pid, std::chrono::steady_clock::time_point deadline);

}  // namespace tarq::child_exit
