// Long-running loops (a capture-and-encode loop for a whole session, the reaper, a maintenance pulse), each on a
// thread of its own. The blocking pool has a fixed number of threads: a loop that held one for a session would take
// it from the short jobs, and one that waited there on a job queued behind it would wait for ever. A loop whose
// thread the system refuses is an error for its owner to report, never an end of the process.
//
//   auto thread = runtime::LoopThread::start("relay capture", [inputs] { relay_capture_loop(*inputs); });
//   if (!thread.ok()) co_return std::move(thread).error();
//   runtime::ThreadEnd end = co_await thread->join();
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/bounded_queue.hpp"
#include "common/runtime.hpp"
#include "tarq/error.hpp"

namespace tarq::runtime {

// How a loop's thread ended.
struct ThreadEnd {
    std::optional<std::string> panic;         // the panic's text, when it panicked
    std::optional<std::string_view> not_run;  // why it never ran: cancelled before it began, or let go unrun
};

class LoopThread {
public:
    // Starts `body` on a new thread, `name` naming it in panic reports. The body owns what it captures; whether it
    // ran or not, it is released before the end is told.
    static Result<LoopThread> start(std::string_view name, std::function<void()> body);

    // Keeps a body that has not begun from running; its end then says so.
    void cancel();
    // Waits for the thread's end. A thread let go unjoined runs on to its end, and a panic nobody hears is reported
    // where it is caught.
    boost::asio::awaitable<ThreadEnd> join();

private:
    // The context of a coroutine waiting in join(), held until the thread has told its end: the end resumes the
    // waiter through that context, which must not be destroyed meanwhile (a process that returns while a loop ends).
    struct JoinHold {
        std::mutex mutex;
        bool told = false;
        std::optional<detail::ContextHold> hold;
    };

    LoopThread() = default;
    bounded_queue::Receiver<ThreadEnd> end_;
    std::shared_ptr<std::atomic<bool>> cancelled_;
    std::shared_ptr<JoinHold> join_hold_;
};

}  // namespace tarq::runtime
