// The ad-hoc watcher on a manual clock: it follows its session's flag and never holds the session's queue open.
#include "maintenance/ad_hoc.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>
#include <thread>

#include "common/runtime.hpp"
#include "testing/fake_clock.hpp"
#include "testing/poll_until.hpp"

namespace tarq::run {
namespace {

using namespace std::chrono_literals;


class AdHocWatcherTest : public ::testing::Test {
protected:
    void start() {
        auto [tx, rx] = bounded_queue::make<AgentMessage>(4);
        receiver = std::move(rx);
        auto watcher = ad_hoc_watcher(flag, tx, "device-1", "/nowhere/agent.toml", clock);
        // On a strand, as the fake clock's timers expect.
        boost::asio::co_spawn(boost::asio::make_strand((*rt)->executor()), std::move(watcher),
                              [this](std::exception_ptr) { ended = true; });
    }
    // Moves time on poll after poll (the watcher re-arms at its own pace) until it ends or a real-time deadline.
    static constexpr std::chrono::milliseconds kRealTimeLimit{10'000};
    bool ends_within_polls() {
        EXPECT_TRUE(clock->wait_armed(1, 5s));
        return testing::poll_until(
            [&] {
                if (ended.load()) return true;
                clock->advance(kAdHocPollInterval);
                return false;
            },
            kRealTimeLimit, 5ms);
    }
    void polls_pass(int n) {
        ASSERT_TRUE(clock->wait_armed(1, 5s));
        for (int i = 0; i < n; ++i) {
            clock->advance(kAdHocPollInterval);
            std::this_thread::sleep_for(5ms);
        }
    }

    Result<std::unique_ptr<runtime::Runtime>> rt = runtime::Runtime::build(2);
    std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(true);
    bounded_queue::Receiver<AgentMessage> receiver;
    std::atomic<bool> ended{false};
};

TEST_F(AdHocWatcherTest, EndsAtTheFirstPollAfterTheFlagIsCleared) {
    start();
    polls_pass(20);
    // The watcher dropped its sender at once: the queue ends as soon as the session's own senders are gone.
    EXPECT_TRUE(receiver.ended());
    EXPECT_FALSE(ended.load());
    flag->store(false);
    EXPECT_TRUE(ends_within_polls());
}

TEST_F(AdHocWatcherTest, EndsWithItsSession) {
    start();
    polls_pass(3);
    EXPECT_FALSE(ended.load());
    flag.reset();  // the session is gone with its flag, still set
    EXPECT_TRUE(ends_within_polls());
}

}  // namespace
}  // namespace tarq::run
