#include "maintenance/ad_hoc.hpp"

#include <boost/asio/this_coro.hpp>

namespace tarq::run {

boost::asio::awaitable<void> ad_hoc_watcher(std::shared_ptr<std::atomic<bool>> flag,
                                            bounded_queue::Sender<AgentMessage> outbound, std::string device_id,
                                            std::filesystem::path config_path) {
    auto task = ad_hoc_watcher(std::move(flag), std::move(outbound), std::move(device_id), std::move(config_path),
                               clock::steady_share());
    co_await std::move(task);
}

boost::asio::awaitable<void> ad_hoc_watcher(std::shared_ptr<std::atomic<bool>> flag,
                                            bounded_queue::Sender<AgentMessage> outbound, std::string, std::filesystem::path,
                                            std::shared_ptr<clock::Clock> clock) {
    // The sender would keep the session's queue open past its end (the pump could then only be aborted, losing what
    // is queued); the only message this watcher could send belongs to a local end this platform does not offer.
    outbound.reset();
    std::weak_ptr<std::atomic<bool>> watched = flag;
    flag.reset();
    auto timer = clock->make_timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        auto deadline = clock->now() + std::chrono::duration_cast<clock::Duration>(kAdHocPollInterval);
        while (clock->now() < deadline) {
            timer->expires_at(deadline);
            co_await timer->wait();
        }
        auto current = watched.lock();
        if (!current || !current->load(std::memory_order_relaxed)) co_return;
    }
}

}  // namespace tarq::run
