// The session's pure pieces: the agent URL, the report timers, the back-off, the rejection error and the
// dispatcher frame.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "session/run.hpp"
#include "session/dispatch.hpp"
#include "session/format.hpp"
#include "logging/logbuf.hpp"
#include "testing/test_logging.hpp"
#include "testing/fake_clock.hpp"
#include "testing/sandbox.hpp"

#include <algorithm>
#include <set>

namespace tarq::run {
namespace {

using namespace std::chrono_literals;

TEST(AgentConnectUrl, DerivesTheWebSocketEndpoint) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://example.com:8443/base//", "wss://example.com:8443/base/api/agents/connect"},
        {"http://example.com", "ws://example.com/api/agents/connect"},
        {"ws://host:1", "ws://host:1/api/agents/connect"},
        {"wss://host/", "wss://host/api/agents/connect"},
        // Schemes in any letter case, as people type them: the session connects where enrollment posted.
        {"HTTPS://host", "wss://host/api/agents/connect"},
        {"Http://host:8080/", "ws://host:8080/api/agents/connect"},
        {"WSS://host", "WSS://host/api/agents/connect"},
        // A base path and query: the endpoint goes on the path, the query after it.
        {"http://host/base/?tenant=7", "ws://host/base/api/agents/connect?tenant=7"},
        {"http://user@[::1]:81//", "ws://user@[::1]:81/api/agents/connect"},
        {"", "/api/agents/connect"},
        {"///", "/api/agents/connect"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(agent_connect_url(in), out) << in;
}

TEST(ReportTimers, FirstDelaysComeFromTheDeviceIdHash) {
    EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
    auto empty = first_delays("");
    EXPECT_EQ(empty.heartbeat, 5u);
    EXPECT_EQ(empty.telemetry, 78u);
    EXPECT_EQ(empty.inventory, 21628u);
    EXPECT_EQ(empty.patch_scan, 21628u);
    auto a = first_delays("device-42"), b = first_delays("device-42");
    EXPECT_EQ(a.heartbeat, b.heartbeat);
    EXPECT_GE(a.heartbeat, 3u);
    EXPECT_LE(a.heartbeat, 7u);
    EXPECT_GE(a.inventory, 20700u);
    EXPECT_LE(a.inventory, 22500u);
}

TEST(ReportTimers, ALateTickPutsTheNextOneAFullPeriodLater) {
    testing::FakeClock clock;
    auto t0 = clock.now();
    Interval timer = make_interval(clock, 3, 10);
    EXPECT_FALSE(timer.due(t0 + 2s));
    EXPECT_TRUE(timer.due(t0 + 3s));
    timer.tick(t0 + 3s);  // on time: stays on the grid
    EXPECT_EQ(timer.deadline(), t0 + 13s);
    timer.tick(t0 + 40s);  // served late: no burst of missed ticks
    EXPECT_EQ(timer.deadline(), t0 + 50s);
    EXPECT_EQ(make_interval(clock, 0, 0).period(), std::chrono::seconds(1));
}

TEST(ReportTimers, HeartbeatPeriodChangesRestartTheTimerOnlyWhenItDiffers) {
    testing::FakeClock clock;
    Interval timer = make_interval(clock, 5, 10);
    uint32_t period = 10;
    auto before = timer.deadline();
    set_heartbeat_interval(clock, timer, period, 10);
    EXPECT_EQ(timer.deadline(), before);
    clock.advance(2s);
    set_heartbeat_interval(clock, timer, period, 30);
    EXPECT_EQ(period, 30u);
    EXPECT_EQ(timer.deadline(), clock.now() + 30s);
    set_heartbeat_interval(clock, timer, period, 0);
    EXPECT_EQ(period, 1u);
    EXPECT_EQ(timer.period(), std::chrono::seconds(1));
}

TEST(Backoff, DoublesToSixtySeconds) {
    std::vector<std::string> seen;
    std::chrono::nanoseconds b = kInitialBackoff;
    for (int i = 0; i < 9; ++i, b = next_backoff(b)) seen.push_back(duration_debug(b));
    EXPECT_EQ(seen, (std::vector<std::string>{"1s", "2s", "4s", "8s", "16s", "32s", "60s", "60s", "60s"}));
    EXPECT_EQ(duration_debug(kPumpGrace), "250ms");
}

// A session that ends at once keeps the back-off growing; one that served for a minute was a working link, and
// the wait after it starts from 1 s, however long the waits before it were.
TEST(Backoff, StartsAfreshOnlyAfterASessionThatLasted) {
    using std::chrono::seconds;
    struct Case {
        seconds current, lasted, expected;
    } cases[] = {
        {seconds(8), seconds(0), seconds(8)},
        {seconds(60), seconds(59), seconds(60)},
        {seconds(60), seconds(60), seconds(1)},
        {seconds(32), seconds(3600), seconds(1)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(backoff_after_session(c.current, c.lasted), c.expected) << c.current.count() << " " << c.lasted.count();
}

// Every wait lies within a fifth of its back-off either way, in whole milliseconds, spread by the random number.
TEST(Backoff, JitterSpreadsEachWaitAFifthEitherWay) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    struct Case {
        seconds backoff;
        uint32_t random;
        milliseconds expected;
    } cases[] = {
        {seconds(1), 0, milliseconds(800)},
        {seconds(1), 0x80000000u, milliseconds(1000)},
        {seconds(1), 0xFFFFFFFFu, milliseconds(1200)},
        {seconds(60), 0, milliseconds(48000)},
        {seconds(60), 0xFFFFFFFFu, milliseconds(72000)},
        {seconds(4), 0x40000000u, milliseconds(3600)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(jittered_wait(c.backoff, c.random), c.expected) << c.backoff.count() << " " << c.random;
    // Drawn from the system's random source, a fleet's waits differ.
    std::set<int64_t> waits;
    for (int i = 0; i < 16; ++i) {
        auto r = os_random();
        ASSERT_TRUE(r);
        auto wait = jittered_wait(seconds(60), *r);
        EXPECT_GE(wait, milliseconds(48000));
        EXPECT_LE(wait, milliseconds(72000));
        waits.insert(wait.count());
    }
    EXPECT_GT(waits.size(), 8u);
}

TEST(LogText, LongTextsAreCutOnACharacterBoundary) {
    EXPECT_EQ(truncate_for_log("short", 10), "short");
    std::string text = "ab\xc3\xa9" + std::string(100, 'x');  // "abé..."
    EXPECT_EQ(truncate_for_log(text, 3), "ab [... 102 bytes]");
}

TEST(ServerRejectedError, IsRecognisedByItsKindNotItsText) {
    Error e = ServerRejected{"bad token"}.to_error();
    EXPECT_EQ(e.outermost(), "server rejected agent credentials: bad token");
    auto back = ServerRejected::from(Error(e).context("outer"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->reason, "bad token");
    EXPECT_EQ(back->debug(), "ServerRejected { reason: \"bad token\" }");
    EXPECT_FALSE(ServerRejected::from(Error("server rejected agent credentials: lookalike")));
}

class DispatcherTest : public ::testing::Test {
protected:
    Status handle(ws::Message m) {
        boost::asio::io_context io;
        auto ctx = context();
        auto fut = boost::asio::co_spawn(io, handle_server_message(std::move(m), ctx), boost::asio::use_future);
        io.run();
        return fut.get();
    }
    SessionContext context() {
        return SessionContext{outbound, config, path, heartbeat, clock, ad_hoc, tables};
    }
    static ws::Message text(std::string t) { return {ws::Message::Kind::text, std::move(t)}; }

    testing::Sandbox sandbox;
    testing::FakeClock clock;
    AgentConfig config;
    std::filesystem::path path = sandbox.dir() / "tarq" / "agent.toml";
    Heartbeat heartbeat{make_interval(clock, 5, 10), 10};
    std::shared_ptr<AdHocFlag> ad_hoc = std::make_shared<AdHocFlag>(true);
    OutboundSender outbound;
    SessionTables tables;
};

TEST_F(DispatcherTest, NonTextFramesChangeNothing) {
    for (auto kind : {ws::Message::Kind::binary, ws::Message::Kind::ping, ws::Message::Kind::pong,
                      ws::Message::Kind::close})
        EXPECT_TRUE(handle({kind, "{\"type\":\"rejected\",\"reason\":\"x\"}"}).ok());
    EXPECT_EQ(heartbeat.period_secs, 10u);
}

TEST_F(DispatcherTest, UnparseableTextIsToldByKindSizeAndErrorNeverByItsText) {
    struct Case {
        std::string frame, chain;
    } cases[] = {
        {"{}", "parsing server message: a frame of 2 bytes: missing field `type` at line 1 column 2"},
        {"not json", "parsing server message: a frame of 8 bytes: expected ident at line 1 column 2"},
        {R"({"type":"no_such_kind"})", "parsing server message: a frame of 23 bytes: unknown variant, expected one of"},
        {R"({"type":"config"})",
         "parsing server message: a frame of 17 bytes of kind config: missing field `heartbeat_interval_secs`"},
        {R"({"type":"config","heartbeat_interval_secs":"sixty"})",
         "parsing server message: a frame of 51 bytes of kind config: invalid type: string, expected u32"},
    };
    for (const auto& c : cases) {
        auto s = handle(text(c.frame));
        ASSERT_FALSE(s.ok()) << c.frame;
        EXPECT_TRUE(s.error().chain_text().starts_with(c.chain)) << s.error().chain_text();
        EXPECT_EQ(s.error().chain().size(), 2u);
    }
}

TEST_F(DispatcherTest, WelcomeAndConfigSetTheHeartbeatPeriod) {
    ASSERT_TRUE(handle(text(R"({"type":"welcome","device_id":"d","server_version":"1","server_time":"2026-01-01T00:00:00Z","heartbeat_interval_secs":30})")).ok());
    EXPECT_EQ(heartbeat.period_secs, 30u);
    ASSERT_TRUE(handle(text(R"({"type":"config","heartbeat_interval_secs":0})")).ok());
    EXPECT_EQ(heartbeat.period_secs, 1u);
}

TEST_F(DispatcherTest, RejectedEndsTheSessionWithServerRejected) {
    auto s = handle(text(R"({"type":"rejected","reason":"revoked"})"));
    ASSERT_FALSE(s.ok());
    auto r = ServerRejected::from(s.error());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->reason, "revoked");
}

TEST_F(DispatcherTest, UpgradeToPersistentRewritesTheFileOnly) {
    config.device_id = "dev";
    config.server_url = "http://127.0.0.1:1";
    config.device_token = SecretString("tok");
    config.support_mode = SupportMode::ad_hoc;
    ASSERT_TRUE(save_agent_config(config, path).ok());
    ASSERT_TRUE(handle(text(R"({"type":"upgrade_to_persistent"})")).ok());
    EXPECT_FALSE(ad_hoc->load());
    EXPECT_EQ(config.support_mode, SupportMode::ad_hoc);  // the copy in memory stays as loaded
    auto reloaded = load_agent_config(path);
    ASSERT_TRUE(reloaded.ok());
    EXPECT_EQ(reloaded->support_mode, SupportMode::persistent);
}

TEST_F(DispatcherTest, UpgradeToPersistentWithoutAFileStillClearsTheFlag) {
    testing::install_test_logging("info");
    ASSERT_TRUE(handle(text(R"({"type":"upgrade_to_persistent"})")).ok());
    EXPECT_FALSE(ad_hoc->load());
    EXPECT_FALSE(std::filesystem::exists(path));
    // The warning says why the file did not load, not only which file it was.
    auto failed = load_agent_config(path);
    ASSERT_FALSE(failed.ok());
    ASSERT_GT(failed.error().chain().size(), 1u);
    const std::string wanted = "failed to load config for upgrade to persistent error=" + failed.error().chain_text();
    auto entries = logbuf::log_ring().entries();
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(),
                            [&](const auto& e) { return e.line.find(wanted) != std::string::npos; }))
        << wanted;
}

}  // namespace
}  // namespace tarq::run
