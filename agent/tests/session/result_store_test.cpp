// The store of results that outlived their session: which kinds it keeps, in which order it hands them out, what
// its bounds in bytes and in age drop, what it keeps of a helper's, and its file across a restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "session/result_store.hpp"
#include "testing/fake_clock.hpp"
#include "testing/sandbox.hpp"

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

AgentMessage upload_result(const std::string& session, const std::string& name, std::string message = "Saved") {
    return AgentMessage{am::FileTransferResult{"d", session, std::nullopt, name, true, std::move(message), {}}};
}

std::string name_of(const std::optional<AgentMessage>& m) {
    if (!m) return "(none)";
    if (const auto* r = m->get<AgentMessage::FileTransferResult>()) return r->session_id + "/" + r->name;
    return step_of(m);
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
    store.keep(*handed);  // refused by the ending queue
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

// A helper's result is kept only as the answer to a request the daemon handed it, one per request; a result of a
// session no helper hosts is the daemon's own.
TEST_F(ResultStoreTest, AHelpersResultIsKeptOnlyAsTheAnswerToARequestHandedToIt) {
    ResultStore store(clock, {});
    store.helper_session("h1");
    store.keep(upload_result("h1", "made-up"));  // asked for nothing yet
    EXPECT_EQ(store.size(), 0u);
    store.expect_from_helper("h1", HelperAnswer::file_transfer);
    store.expect_from_helper("h1", HelperAnswer::file_transfer);
    store.expect_from_helper("h1", HelperAnswer::folder);
    store.keep(upload_result("h1", "a"));
    store.keep(upload_result("h1", "b"));
    store.keep(upload_result("h1", "c"));  // a third answer to two requests
    store.keep(AgentMessage{am::RemoteFsMkdirResult{"d", "h1", "/p", true, "created", {}}});
    EXPECT_EQ(store.size(), 3u);
    store.keep(upload_result("daemon-session", "own"));  // no helper hosts it
    EXPECT_EQ(store.size(), 4u);
    EXPECT_EQ(store.bytes_of("daemon-session"), 0u);
    EXPECT_EQ(store.bytes_of(""), text_size(upload_result("daemon-session", "own")));
}

// An answer the link carried is owed no more: a later one is not kept, but the same one given back unsent is, with
// its party. What the session was handed and sent leaves the store's keeping.
TEST_F(ResultStoreTest, AnAnswerTheLinkCarriedIsOwedNoMore) {
    ResultStore store(clock, {});
    store.expect_from_helper("h1", HelperAnswer::file_transfer);
    store.expect_from_helper("h1", HelperAnswer::file_transfer);
    store.attach([] {});
    const AgentMessage bounced = upload_result("h1", "bounced");
    store.sent(upload_result("h1", "live"));
    store.sent(bounced);
    store.keep(bounced);  // given back by a link that failed after all
    store.keep(upload_result("h1", "late"));
    EXPECT_EQ(store.size(), 1u);
    EXPECT_GT(store.bytes_of("h1"), 0u);
    EXPECT_EQ(name_of(store.take()), "h1/bounced");
}

// A helper session never takes more than its share, and past the whole bound the party holding most gives way: no
// helper crowds out the daemon's results, nor another session's.
TEST_F(ResultStoreTest, NoPartyCrowdsOutAnother) {
    const size_t one = text_size(upload_result("h1", "r00"));
    const size_t script = text_size(script_result("s0"));
    ResultStore store(clock, {.bytes = 6 * script + 6 * one, .age = 1h, .helper_session_bytes = 2 * one});
    for (const char* s : {"h1", "h2", "h3", "h4"}) {
        store.helper_session(s);
        for (int i = 0; i < 10; ++i) store.expect_from_helper(s, HelperAnswer::file_transfer);
    }
    for (int i = 0; i < 6; ++i) {
        store.keep(script_result("s" + std::to_string(i)));
        clock->advance(1ms);
    }
    for (int i = 0; i < 10; ++i) {
        for (const char* s : {"h1", "h2", "h3"}) store.keep(upload_result(s, "r0" + std::to_string(i)));
        clock->advance(1ms);
    }
    // Each session keeps its newest two; the daemon's six stay whole.
    for (const char* s : {"h1", "h2", "h3"}) EXPECT_EQ(store.bytes_of(s), 2 * one) << s;
    EXPECT_EQ(store.bytes_of(""), 6 * script);
    // A fourth session passes the whole bound: the largest party, the daemon's, gives its oldest until all fit.
    store.keep(upload_result("h4", "r00"));
    EXPECT_LE(store.bytes(), 6 * script + 6 * one);
    EXPECT_EQ(store.bytes_of("h4"), one);
    for (const char* s : {"h1", "h2", "h3"}) EXPECT_EQ(store.bytes_of(s), 2 * one) << s;
    const size_t gave = (one + script - 1) / script;
    EXPECT_EQ(store.bytes_of(""), (6 - gave) * script);
    EXPECT_EQ(step_of(store.take()), "s" + std::to_string(gave));
}

class KeptResultsFileTest : public ResultStoreTest {
protected:
    testing::Sandbox sandbox;
    std::filesystem::path file = sandbox.dir() / "state" / "kept-results.json";
    void SetUp() override { std::filesystem::create_directories(file.parent_path()); }
};

// What one run keeps, and what it handed a session that had not sent it yet, the next run reads and hands out in
// the same order, with the age it had; what was sent, or went past its age, is not read again.
TEST_F(KeptResultsFileTest, TheNextRunReadsWhatThisOneKeptWithItsAge) {
    {
        ResultStore store(clock, {.bytes = kKeptResultBytes, .age = 10s}, file);
        store.attach([] {});
        store.keep(script_result("old"));
        clock->advance(6s);
        for (const char* id : {"sent", "handed", "kept"}) store.keep(script_result(id));
        store.helper_session("h1");
        store.expect_from_helper("h1", HelperAnswer::file_transfer);
        store.keep(upload_result("h1", "helper's"));
        auto taken = store.take();
        ASSERT_EQ(step_of(taken), "old");
        store.sent(*taken);
        taken = store.take();
        ASSERT_EQ(step_of(taken), "sent");
        store.sent(*taken);
        ASSERT_EQ(step_of(store.take()), "handed");  // not sent when the run ends
        store.flush();
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, ::geteuid());
    }
    // The file holds no temporary beside it.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(file.parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);

    ResultStore next(clock, {.bytes = kKeptResultBytes, .age = 10s}, file);
    EXPECT_EQ(next.load(), 3u);
    EXPECT_EQ(next.bytes_of("h1"), text_size(upload_result("h1", "helper's")));
    EXPECT_EQ(step_of(next.take()), "handed");
    EXPECT_EQ(step_of(next.take()), "kept");
    EXPECT_EQ(name_of(next.take()), "h1/helper's");
    EXPECT_EQ(step_of(next.take()), "(none)");

    // Read again after their age has passed (the wall clock counts across runs): dropped.
    ResultStore late(clock, {.bytes = kKeptResultBytes, .age = 1ms}, file);
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(late.load(), 3u);
    EXPECT_EQ(late.size(), 0u);
}

// A file that is not the store's own (damaged, another account's, a link) is never read as results: a damaged one is
// set aside for a look, and the store starts empty.
TEST_F(KeptResultsFileTest, AFileThatIsNotTheStoresOwnIsNeverRead) {
    struct Case {
        std::string name;
        std::function<void()> plant;
        bool set_aside;
    };
    const std::filesystem::path elsewhere = sandbox.dir() / "elsewhere.json";
    const std::vector<Case> cases = {
        {"damaged", [&] { testing::write_file(file, "{\"results\":[{\"message\":"); ::chmod(file.c_str(), 0600); }, true},
        {"readable by others", [&] { testing::write_file(file, R"({"results":[]})"); ::chmod(file.c_str(), 0644); }, true},
        {"a link",
         [&] {
             testing::write_file(elsewhere, R"({"results":[]})");
             std::filesystem::create_symlink(elsewhere, file);
         },
         true},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(file);
        std::filesystem::remove(file.string() + ".damaged");
        c.plant();
        ResultStore store(clock, {}, file);
        EXPECT_EQ(store.load(), 0u) << c.name;
        EXPECT_EQ(store.size(), 0u) << c.name;
        EXPECT_EQ(std::filesystem::exists(file.string() + ".damaged") ||
                      std::filesystem::is_symlink(file.string() + ".damaged"),
                  c.set_aside)
            << c.name;
    }
    EXPECT_TRUE(std::filesystem::exists(elsewhere)) << "the file a link named was touched";
}

}  // namespace
}  // namespace tarq::run
