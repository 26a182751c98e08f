// The daemon's hold on a started helper: what it hands over never waits, a helper that takes none of it in time or
// lets too much pile up is ended with its reason, and an ended helper (however it ends) has its connection closed.
#include "helpers/daemon/helper_link.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "testing/processes.hpp"

namespace tarq::remote_helper {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

ServerMessage blocked(bool on) { return ServerMessage{ServerMessage::SetInputBlocked{"rd-1", on}}; }

std::string line_of(const ServerMessage& m) {
    std::string line;
    EXPECT_TRUE(m.serialize(line).ok());
    return line + '\n';
}

// Events given to the watch (seconds from a start) and whether it says the helper stalls at a later time, with a
// deadline of 15 s.
TEST(HandOverWatch, AHelperStallsWhenWhatItIsOwedDoesNotMoveForTheDeadlineWhileNotHeldBack) {
    enum class Event { owing, paid, moved, held, released };
    struct Case {
        const char* name;
        std::vector<std::pair<Event, int>> events;
        int at;
        bool stalled;
    };
    const Case cases[] = {
        {"owed nothing", {}, 100, false},
        {"owed, short of the deadline", {{Event::owing, 0}}, 14, false},
        {"owed for the deadline", {{Event::owing, 0}}, 15, true},
        {"owed again: the clock starts anew", {{Event::owing, 0}, {Event::paid, 5}, {Event::owing, 90}}, 100, false},
        {"paid off", {{Event::owing, 0}, {Event::paid, 5}}, 100, false},
        {"moved since", {{Event::owing, 0}, {Event::moved, 10}}, 24, false},
        {"moved, then nothing", {{Event::owing, 0}, {Event::moved, 10}}, 25, true},
        {"held back", {{Event::owing, 0}, {Event::held, 5}}, 100, false},
        {"released: the clock starts at the release", {{Event::owing, 0}, {Event::held, 5}, {Event::released, 30}},
         44, false},
        {"released, then nothing", {{Event::owing, 0}, {Event::held, 5}, {Event::released, 30}}, 45, true},
        {"held before owing, released after", {{Event::held, 0}, {Event::owing, 2}, {Event::released, 3}}, 17, false},
        {"released early: owing counts from its start", {{Event::held, 0}, {Event::released, 1}, {Event::owing, 2}},
         17, true},
    };
    const auto start = Clock::now();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandOverWatch watch;
        for (auto [event, second] : c.events) {
            const auto t = start + std::chrono::seconds(second);
            switch (event) {
                case Event::owing: watch.owing(true, t); break;
                case Event::paid: watch.owing(false, t); break;
                case Event::moved: watch.moved(t); break;
                case Event::held: watch.held(true, t); break;
                case Event::released: watch.held(false, t); break;
            }
        }
        EXPECT_EQ(watch.stalled(start + std::chrono::seconds(c.at), 15s), c.stalled);
    }
}

// Handing over never waits for the writer; the writer takes the lines in order, and once the last handing copy is
// gone it takes what waits and then learns that nothing more comes.
TEST(HelperLink, LinesWaitInOrderAndTheLastHandOverClosesTheLink) {
    asio::io_context io;
    auto link = HelperLink::make("rd-1", io.get_executor());
    {
        HandOver sender(link);
        HandOver copy = sender;
        for (int i = 0; i < 100; ++i) EXPECT_EQ(copy.give(blocked(i % 2 == 0)), HelperLink::Given::queued);
    }
    EXPECT_EQ(link->waiting(), 100u);
    std::vector<std::string> written;
    bool ended = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        while (auto line = co_await link->take()) {
            written.push_back(*line);
            link->wrote(line->size());
            link->line_written();
        }
        ended = true;
    }, asio::detached);
    io.run();
    EXPECT_TRUE(ended);
    ASSERT_EQ(written.size(), 100u);
    for (size_t i = 0; i < written.size(); ++i) EXPECT_EQ(written[i], line_of(blocked(i % 2 == 0))) << i;
    EXPECT_TRUE(link->over());
    EXPECT_EQ(link->give(blocked(true)), HelperLink::Given::refused);
}

// Pointer motion is dropped while the helper's room is taken; anything else still waits its turn.
TEST(HelperLink, MotionIsDroppedOnceTheHelpersRoomIsTaken) {
    asio::io_context io;
    auto link = HelperLink::make("rd-1", io.get_executor());
    for (size_t i = 0; i < kMotionRoom; ++i) EXPECT_EQ(link->give_if_room(blocked(true)), HelperLink::Given::queued);
    EXPECT_EQ(link->give_if_room(blocked(true)), HelperLink::Given::dropped);
    EXPECT_EQ(link->give(blocked(false)), HelperLink::Given::queued);
    EXPECT_EQ(link->waiting(), kMotionRoom + 1);
    for (int i = 0; i < 2; ++i) {  // the writer takes two: there is room again
        ASSERT_TRUE(link->try_take());
        link->line_written();
    }
    EXPECT_EQ(link->give_if_room(blocked(true)), HelperLink::Given::queued);
    EXPECT_EQ(link->give_if_room(blocked(true)), HelperLink::Given::dropped);
}

// More waiting than the daemon keeps for one helper ends it with the reason; nothing more is kept or handed over.
TEST(HelperLink, AHelperThatFallsTooFarBehindIsEnded) {
    asio::io_context io;
    auto link = HelperLink::make("rd-1", io.get_executor());
    bool closed = false;
    link->attach([&] { closed = true; }, nullptr);
    ServerMessage upload{ServerMessage::FileTransferRequest{"rd-1", "up.bin", std::string(65u << 20, 'A'), {}}};
    EXPECT_EQ(link->give(upload), HelperLink::Given::queued);
    EXPECT_EQ(link->give(upload), HelperLink::Given::dropped);
    // Both were handed: the ledger answers them once the helper's reader ends.
    EXPECT_EQ(link->ledger()->owed(), 2u);
    auto ending = link->ending();
    ASSERT_TRUE(ending);
    EXPECT_EQ(ending->reason, CloseReason::Timeout);
    EXPECT_EQ(ending->detail, "helper fell behind: more than 128 MiB of its session's messages waited for it");
    EXPECT_TRUE(link->is_cut());
    EXPECT_EQ(link->waiting_bytes(), 0u);
    EXPECT_FALSE(link->try_take());
    // Nothing more is handed: a request is answered by whoever gave it.
    EXPECT_EQ(link->give(upload), HelperLink::Given::refused);
    EXPECT_EQ(link->ledger()->owed(), 2u);
    io.run();
    EXPECT_TRUE(closed);  // on the link's strand
}

// A helper whose writer takes none of what it is owed is ended by the watch, with the reason; one whose writer keeps
// taking is not, and the watch ends with the link.
TEST(HelperLink, TheWatchEndsAHelperThatTakesNothingInTime) {
    asio::io_context io;
    auto stalled = HelperLink::make("rd-stalled", io.get_executor(), 200ms);
    auto served = HelperLink::make("rd-served", io.get_executor(), 200ms);
    bool stalled_closed = false;
    stalled->attach([&] { stalled_closed = true; }, nullptr);
    for (const auto& link : {stalled, served}) {
        asio::co_spawn(io, watch_hand_over(link), asio::detached);
        link->give(blocked(true));
    }
    // The served helper's writer takes a line every 50 ms, until the stalled one is ended.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io);
        while (!stalled->ending()) {
            if (served->try_take()) served->line_written();
            served->give(blocked(false));
            timer.expires_after(50ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        served->close();
        while (served->try_take()) served->line_written();
    }, asio::detached);
    const auto start = Clock::now();
    io.run();
    EXPECT_GE(Clock::now() - start, 200ms);
    auto ending = stalled->ending();
    ASSERT_TRUE(ending);
    EXPECT_EQ(ending->reason, CloseReason::Timeout);
    EXPECT_EQ(ending->detail, "helper took none of its session's messages for 200ms");
    EXPECT_TRUE(stalled_closed);
    EXPECT_FALSE(served->ending());
    EXPECT_TRUE(served->over());
}

// However the helper's process ends (killed by its table, reaped elsewhere), the daemon's end of its connection is
// closed at once; ending the link kills the process.
TEST(HelperLink, TheConnectionGoesWithTheProcessAndTheProcessWithTheLink) {
    auto spawn_helper = [] {
        auto child = child_process::spawn(
            {.program = "/bin/sh", .args = {"-c", "exec sleep 30"}, .new_process_group = true}, {});
        EXPECT_TRUE(child.ok());
        return std::make_shared<helper_process::HelperProcessHandle>(std::move(child).value());
    };
    {
        SCOPED_TRACE("the process is killed");
        asio::io_context io;
        auto process = spawn_helper();
        auto link = HelperLink::make("rd-1", io.get_executor());
        bool closed = false;
        link->attach([&] { closed = true; }, process);
        link->give(blocked(true));
        process->kill();
        EXPECT_TRUE(link->is_cut());
        EXPECT_EQ(link->waiting(), 0u);
        io.run();
        EXPECT_TRUE(closed);
        EXPECT_FALSE(link->ending());  // the daemon did not end it: the helper's own end is reported
    }
    {
        SCOPED_TRACE("an already ended process");
        asio::io_context io;
        auto process = spawn_helper();
        process->kill();
        auto link = HelperLink::make("rd-1", io.get_executor());
        bool closed = false;
        link->attach([&] { closed = true; }, process);
        EXPECT_TRUE(link->is_cut());
        io.run();
        EXPECT_TRUE(closed);
    }
    {
        SCOPED_TRACE("the link is ended");
        asio::io_context io;
        auto process = spawn_helper();
        const pid_t pid = *process->pid();
        auto link = HelperLink::make("rd-1", io.get_executor());
        int closes = 0;
        link->attach([&] { ++closes; }, process);
        link->end(CloseReason::ProtocolError, "first");
        link->end(CloseReason::Timeout, "second");
        io.run();
        EXPECT_EQ(closes, 1);
        EXPECT_TRUE(testing::wait_process_vanished(pid, 2s));  // reaped by the reaper
        EXPECT_FALSE(process->pid());
        auto ending = link->ending();
        ASSERT_TRUE(ending);
        EXPECT_EQ(ending->reason, CloseReason::ProtocolError);
        EXPECT_EQ(ending->detail, "first");
    }
}

}  // namespace
}  // namespace tarq::remote_helper
