#include "common/async_semaphore.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

namespace tarq {
namespace {

namespace asio = boost::asio;

// More holders than permits: at most the permits run at once, the others wait and start in the order they came, and
// a permit given back by a holder that leaves early passes on at once.
TEST(AsyncSemaphore, BoundsItsHoldersAndServesWaitersInOrder) {
    asio::io_context io;
    AsyncSemaphore slots(2);
    int running = 0, most = 0;
    std::vector<int> started, finished;
    auto holder = [&](int id, int yields) -> asio::awaitable<void> {
        AsyncSemaphore::Permit permit = co_await slots.acquire();
        started.push_back(id);
        most = std::max(most, ++running);
        for (int i = 0; i < yields; ++i) co_await asio::post(io, asio::use_awaitable);
        --running;
        finished.push_back(id);
    };
    for (int id = 0; id < 6; ++id) asio::co_spawn(io, holder(id, id == 0 ? 1 : 20), asio::detached);
    io.run();
    EXPECT_EQ(most, 2);
    EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    ASSERT_EQ(finished.size(), 6u);
    EXPECT_EQ(finished.front(), 0);  // the short one left first and its permit went to the next in line
    // Given back in full: two more are taken without waiting.
    bool taken = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto a = co_await slots.acquire();
        auto b = co_await slots.acquire();
        taken = true;
    }, asio::detached);
    io.restart();
    io.run();
    EXPECT_TRUE(taken);
}

}  // namespace
}  // namespace tarq
