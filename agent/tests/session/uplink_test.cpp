// `tarq-agent run` behind a slow or stalled uplink: a relay on 127.0.0.1 reads the daemon's side at a set rate (or
// not at all) on its way to the WebSocket server, as a home uplink or a server that stopped reading would.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "run_daemon_fixture.hpp"
#include "session/session.hpp"
#include "tarq/wire/json.hpp"
#include "testing/scoped_env.hpp"
#include "testing/throttle_relay.hpp"
#include "testing/wire_values.hpp"
#include "testing/ws_server.hpp"

namespace tarq {
namespace {

using namespace std::chrono_literals;
using daemon_tests::announced_waits;
using testing::frame_json;
using testing::text_member;
using testing::WsPeer;
using testing::WsServer;

constexpr const char* kWelcomeEverySecond =
    R"({"type":"welcome","device_id":"d","server_version":"1","server_time":"2026-01-01T00:00:00Z","heartbeat_interval_secs":1})";

// A pattern that shows misplaced or repeated pieces.
std::string payload_bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    return s;
}

std::string json_text(std::string_view s) {
    std::string out;
    wire::write_string(out, s);
    return out;
}

class SlowUplinkTest : public daemon_tests::RunDaemonTest {
protected:
    // A file of `size` bytes in the sandbox, and the order that downloads it.
    std::string download_order(size_t size) {
        content = payload_bytes(size);
        const auto path = sandbox.dir() / "payload.bin";
        testing::write_file(path, content);
        return R"({"type":"file_download_request","session_id":"s1","remote_path":)" + json_text(path.string()) +
               R"(,"as_archive":false})";
    }

    // Starts the agent through `relay` and waits for its greeting; the peer of its first session.
    std::shared_ptr<WsPeer> greeted(WsServer& server, const testing::ThrottleRelay& relay) {
        write_config(relay.url());
        agent = start_agent();
        EXPECT_TRUE(server.wait_connections(1, 15s)) << agent->output();
        auto peer = server.connection(0);
        EXPECT_TRUE(peer && peer->next_of_type("patch_scan", 15s)) << agent->output();
        return peer;
    }

    std::string content;
    std::unique_ptr<testing::AgentProcess> agent;
};

// The server says nothing after its order and the relay takes the daemon's bytes slowly: the daemon's ping waits
// behind a download frame longer than half the idle limit, and the link is kept because its writes move.
TEST_F(SlowUplinkTest, ADownloadThroughASlowUplinkCompletesOnItsConnection) {
    testing::ScopedEnv idle(run::kIdleTimeoutEnv.data(), "4000");
    WsServer server;  // answers pings, sends nothing of its own
    testing::ThrottleRelay relay(server.port(), 256 * 1024);
    auto peer = greeted(server, relay);
    ASSERT_TRUE(peer);
    // With its one-message copy, 1.4 MiB of frames: over five seconds of the uplink, one frame of them 2.7 s long.
    peer->send_text(download_order(512 * 1024));

    auto start = peer->next_of_type("file_download_start", 20s);
    ASSERT_TRUE(start) << agent->output();
    std::string got;
    while (got.size() < content.size()) {
        auto chunk = peer->next_of_type("file_download_chunk", 20s);
        ASSERT_TRUE(chunk) << agent->output();
        auto bytes = base64::decode(text_member(frame_json(*chunk), "data_base64"));
        ASSERT_TRUE(bytes.ok());
        got += *bytes;
    }
    EXPECT_TRUE(got == content);
    auto end = peer->next_of_type("file_download_end", 20s);
    ASSERT_TRUE(end) << agent->output();
    EXPECT_TRUE(testing::flag_member(frame_json(*end), "success"));
    auto result = peer->next_of_type("file_download_result", 20s);
    ASSERT_TRUE(result) << agent->output();
    EXPECT_TRUE(testing::flag_member(frame_json(*result), "success"));
    EXPECT_EQ(server.connection_count(), 1u) << agent->output();
    EXPECT_FALSE(peer->ended());
    const auto out = agent->output();
    EXPECT_EQ(out.find("connection timed out"), std::string::npos) << out;
    EXPECT_EQ(out.find("WS error"), std::string::npos) << out;
}

// While a download fills the uplink, each heartbeat overtakes the download's queued frames: they keep coming about
// once a period instead of waiting behind a full queue.
TEST_F(SlowUplinkTest, HeartbeatsKeepComingWhileADownloadFillsTheUplink) {
    WsServer server;
    testing::ThrottleRelay relay(server.port(), 256 * 1024);  // about four chunks a second
    auto peer = greeted(server, relay);
    ASSERT_TRUE(peer);
    peer->send_text(kWelcomeEverySecond);
    ASSERT_TRUE(peer->next_of_type("heartbeat", 10s)) << agent->output();
    // 86 chunks: more than the outbound queue and a burst of the pump hold.
    peer->send_text(download_order(4 << 20));
    ASSERT_TRUE(peer->next_of_type("file_download_start", 20s)) << agent->output();

    // The chunks that came between heartbeats; the first count runs from the download's start.
    std::vector<size_t> between;
    size_t chunks = 0;
    while (between.size() < 3 && chunks <= 32) {
        auto frame = peer->next_frame(20s);
        ASSERT_TRUE(frame) << agent->output();
        if (frame->type() == "file_download_chunk") ++chunks;
        if (frame->type() != "heartbeat") continue;
        between.push_back(chunks);
        chunks = 0;
    }
    ASSERT_EQ(between.size(), 3u) << chunks << " chunks and no heartbeat";
    for (size_t n : between) EXPECT_LE(n, 24u);
    EXPECT_EQ(server.connection_count(), 1u);
}

// A server that stops reading but keeps sending (a ping every 300 ms) no longer holds the daemon: its writes make
// no progress, the session fails, and the daemon comes back after the back-off.
TEST_F(SlowUplinkTest, AServerThatStopsReadingIsLeftAfterTheWriteStallLimit) {
    testing::ScopedEnv stall(run::kWriteStallEnv.data(), "1500");
    WsServer server;
    testing::ThrottleRelay relay(server.port(), 1 << 20);
    auto peer = greeted(server, relay);
    ASSERT_TRUE(peer);
    relay.set_rate(0);
    peer->send_text(download_order(4 << 20));
    std::atomic<bool> done{false};
    std::thread speaker([&] {
        while (!done && !peer->ended()) {
            peer->ping();
            std::this_thread::sleep_for(300ms);
        }
    });
    const std::string failed = "agent run failed, retrying in ";
    const bool left = agent->wait_for_output(failed, 15s);
    done = true;
    speaker.join();
    ASSERT_TRUE(left) << agent->output();
    relay.set_rate(1 << 20);  // the next connection's greeting goes through
    ASSERT_TRUE(server.wait_connections(2, 15s)) << agent->output();
    EXPECT_TRUE(peer->wait_ended(5s));
    const auto out = agent->output();
    EXPECT_NE(out.find("error=writing to " + relay.url() + ": connection timed out: the server took no data for 1500ms"),
              std::string::npos)
        << out;
    auto waits = announced_waits(out, failed);
    ASSERT_FALSE(waits.empty()) << out;
    EXPECT_GE(waits[0], 800ms);
    EXPECT_LE(waits[0], 1200ms);
}

}  // namespace
}  // namespace tarq
