// The store of results that outlived their session: which kinds it keeps, in which order it hands them out, and
// what its bounds in bytes and in age drop.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "session/result_store.hpp"
#include "testing/fake_clock.hpp"

namespace tarq::run {
namespace {

using namespace std::chrono_literals;
namespace am = agent_messages;

AgentMessage script_result(const std::string& step_id, std::string error = {}) {
    auto r = am::ScriptResult::exited(step_id, 0, 5);
    if (!error.empty()) r.error = std::move(error);
    return AgentMessage{std::move(r)};
}

std::string step_of(const std::optional<AgentMessage>& m) {
    if (!m) return "(none)";
    const auto* r = m->get<AgentMessage::ScriptResult>();
    return r ? r->step_id : "(" + std::string(m->tag()) + ")";
}

size_t text_size(const AgentMessage& m) {
    std::string text;
    (void)m.serialize(text);
    return text.size();
}

class ResultStoreTest : public ::testing::Test {
protected:
    std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
};

TEST_F(ResultStoreTest, KeepsOneShotResultsOfWorkAndNothingStreamedOrSessionBound) {
    struct Case {
        AgentMessage message;
        bool kept;
    };
    const std::vector<Case> cases = {
        {script_result("s"), true},
        {AgentMessage{am::InstallPackageResult{"d", "job", "u", "h", false, "m", {}}}, true},
        {AgentMessage{am::UpdateResult{"d", "b", false, "m", {}}}, true},
        {AgentMessage{am::PowerActionResult{"d", PowerActionKind::Lock, true, "ok", {}}}, true},
        {AgentMessage{am::UserNotificationResult{"d", "cmd", true, "shown", {}}}, true},
        {AgentMessage{am::WakeOnLanResult{"d", "t", "mac", true, "sent", {}}}, true},
        {AgentMessage{am::FileTransferResult{"d", "s", std::nullopt, "n", true, "Saved to /x", {}}}, true},
        {AgentMessage{am::RemoteFsMkdirResult{"d", "s", "/p", true, "created", {}}}, true},
        {AgentMessage{am::ScriptOutput{"s", "stdout", "x", 0}}, false},
        {AgentMessage{am::TerminalOutput{"d", "t", "eA==", {}}}, false},
        {AgentMessage{am::TerminalClosed{"d", "t", "closed by operator", {}}}, false},
        {AgentMessage{am::FileDownloadChunk{"d", "s", "t", 0, "eA==", {}}}, false},
        {AgentMessage{am::RemoteFsListResult{"d", "s", "/", {}, true, {}, {}}}, false},
        {AgentMessage{am::Heartbeat{"d", {}}}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ResultStore::keeps(c.message), c.kept) << c.message.tag();
        ResultStore store(clock, {});
        store.keep(c.message);
        EXPECT_EQ(store.size(), c.kept ? 1u : 0u) << c.message.tag();
    }
}

TEST_F(ResultStoreTest, HandsOutTheOldestFirstAndEachOnce) {
    ResultStore store(clock, {});
    for (const char* id : {"a", "b", "c"}) {
        store.keep(script_result(id));
        clock->advance(1s);
    }
    EXPECT_EQ(step_of(store.take()), "a");
    EXPECT_EQ(step_of(store.take()), "b");
    EXPECT_EQ(step_of(store.take()), "c");
    EXPECT_EQ(step_of(store.take()), "(none)");
    EXPECT_EQ(store.bytes(), 0u);
}

TEST_F(ResultStoreTest, WakesTheAttachedSessionOnlyWhileAttached) {
    ResultStore store(clock, {});
    int woken = 0;
    store.attach([&] { ++woken; });
    store.keep(script_result("a"));
    store.keep(AgentMessage{am::Heartbeat{"d", {}}});  // not kept: no wake
    EXPECT_EQ(woken, 1);
    store.detach();
    store.keep(script_result("b"));
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(store.size(), 2u);
}

// Past the byte bound the oldest go; a result bigger than the whole bound is never kept.
TEST_F(ResultStoreTest, TheByteBoundDropsTheOldest) {
    const size_t one = text_size(script_result("r0"));
    ResultStore store(clock, {.bytes = 3 * one, .age = 1h});
    for (int i = 0; i < 5; ++i) {
        store.keep(script_result("r" + std::to_string(i)));
        clock->advance(1ms);
    }
    EXPECT_EQ(store.size(), 3u);
    EXPECT_EQ(store.bytes(), 3 * one);
    store.keep(script_result("huge", std::string(4 * one, 'x')));
    EXPECT_EQ(store.size(), 3u);
    EXPECT_EQ(step_of(store.take()), "r2");
    EXPECT_EQ(step_of(store.take()), "r3");
    EXPECT_EQ(step_of(store.take()), "r4");
}

TEST_F(ResultStoreTest, AResultPastItsAgeIsNeverHandedOut) {
    ResultStore store(clock, {.bytes = kKeptResultBytes, .age = 10s});
    store.keep(script_result("old"));
    clock->advance(6s);
    store.keep(script_result("young"));
    clock->advance(4s);
    EXPECT_EQ(step_of(store.take()), "young");
    clock->advance(10s);
    store.keep(script_result("late"));
    clock->advance(10s);
    EXPECT_EQ(step_of(store.take()), "(none)");
    EXPECT_EQ(store.size(), 0u);
}

// A result handed to a session whose queue then ended before writing it comes back with the age it had: a link that
// keeps failing cannot keep a result young.
TEST_F(ResultStoreTest, AResultThatComesBackKeepsItsAge) {
    ResultStore store(clock, {.bytes = kKeptResultBytes, .age = 10s});
    store.attach([] {});
    store.keep(script_result("bounced"));
    clock->advance(6s);
    store.keep(script_result("fresh"));
    auto handed = store.take();
    ASSERT_EQ(step_of(handed), "bounced");
    clock->advance(1s);
    store.keep(std::move(*handed));  // refused by the ending queue
    // Still the oldest, so handed out first again...
    EXPECT_EQ(step_of(store.take()), "bounced");
    store.keep(script_result("bounced"));
    clock->advance(4s);  // ...and past its age 11 s after it was first kept, though it came back 4 s ago.
    EXPECT_EQ(step_of(store.take()), "fresh");
    EXPECT_EQ(step_of(store.take()), "(none)");
    // Once the session is detached, what it was handed counts as written: the same text kept later is a new result.
    store.detach();
    store.keep(script_result("fresh"));
    clock->advance(9s);  // 14 s after "fresh" was first kept
    EXPECT_EQ(step_of(store.take()), "fresh");
}

}  // namespace
}  // namespace tarq::run
