// In-process support for the patch tests: the shared test runner, and a receiver of the outbound queue that keeps every message for the test to look at.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/bounded_queue.hpp"
#include "tarq/agent_message.hpp"
#include "testing/runner.hpp"

namespace tarq::patch_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using testing::Runner;

// Keeps every message that reaches the outbound queue, as the JSON text the pump would write.
class Outbound {
public:
    explicit Outbound(Runner& runner) : kept_(std::make_shared<Kept>()) {
        auto [tx, rx] = bounded_queue::make<AgentMessage>(64);
        sender = std::move(tx);
        runner.spawn(drain(std::move(rx), kept_));
    }

    bounded_queue::Sender<AgentMessage> sender;

    // Waits until at least `n` messages have arrived; the messages either way.
    std::vector<std::string> wait_for(size_t n, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(kept_->mutex);
        kept_->cv.wait_for(lock, timeout, [&] { return kept_->texts.size() >= n; });
        return kept_->texts;
    }
    std::vector<std::string> texts() {
        std::lock_guard lock(kept_->mutex);
        return kept_->texts;
    }

private:
    struct Kept {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<std::string> texts;
    };
    // Owns its share of the record: a worker may still send after the test object is gone.
    static asio::awaitable<void> drain(bounded_queue::Receiver<AgentMessage> rx, std::shared_ptr<Kept> kept) {
        for (;;) {
            auto receiving = rx.receive();
            std::optional<AgentMessage> m = co_await std::move(receiving);
            if (!m) co_return;
            std::lock_guard lock(kept->mutex);
            kept->texts.push_back(m->to_json());
            kept->cv.notify_all();
        }
    }
    std::shared_ptr<Kept> kept_;
};

}  // namespace tarq::patch_test
