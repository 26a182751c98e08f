// `tarq-agent run` as a user runs it, against a WebSocket server on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "net/ws_client.hpp"
#include "run_daemon_fixture.hpp"
#include "session/run.hpp"
#include "tarq/wire/json.hpp"
#include "testing/poll_until.hpp"
#include "testing/scoped_env.hpp"
#include "testing/wire_values.hpp"
#include "testing/test_ca.hpp"
#include "testing/ws_server.hpp"

namespace tarq {
namespace {

using daemon_tests::announced_waits;
using daemon_tests::free_port;
using daemon_tests::RunDaemonTest;

using testing::frame_json;

using namespace std::chrono_literals;
using testing::AgentProcess;
using testing::WsFrame;
using testing::WsPeer;
using testing::WsServer;

TEST_F(RunDaemonTest, GreetsInOrderEvenWhenTheServerSpeaksFirst) {
    WsServer::Options options;
    options.ws_path = "/base/api/agents/connect";
    WsServer server(
        [](WsPeer& peer) {
            peer.send_text(R"({"type":"welcome","device_id":"d","server_version":"1","server_time":"2026-01-01T00:00:00Z","heartbeat_interval_secs":10})");
            peer.send_text(R"({"type":"rejected","reason":"too early to matter"})");
        },
        options);
    write_config(server.url() + "/base//");
    auto agent = start_agent();
    ASSERT_TRUE(server.wait_connections(1, 10s)) << agent->output();
    auto peer = server.connection(0);
    ASSERT_TRUE(peer->wait_frames(4, 10s)) << agent->output();

    auto frames = peer->frames();
    std::vector<std::string> types;
    for (size_t i = 0; i < 4; ++i) types.push_back(frames[i].type());
    EXPECT_EQ(types, (std::vector<std::string>{"hello", "inventory", "os_users", "patch_scan"}));

    auto hello = frame_json(frames[0]);
    EXPECT_EQ(hello.find("device_token")->as_string(), "token-123");
    EXPECT_EQ(hello.find("agent_version")->as_string(), "0.1.0");
    EXPECT_EQ(hello.find("build_id")->as_string(), "0.616");
    EXPECT_EQ(hello.find("device_id")->as_string(), device_id);
    const auto* caps = hello.find("capabilities");
    ASSERT_NE(caps, nullptr);
    EXPECT_EQ(caps->find("supported_transports")->as_array().size(), 3u);
    EXPECT_FALSE(caps->find("chunked_file_transfer")->as_bool());
    EXPECT_EQ(caps->find("diagnostic_code")->as_string(), "macos.console_user_helper_unavailable");
    EXPECT_EQ(caps->find("unavailable_reason")->as_string(),
              "macOS console-user desktop helper unavailable: no interactive console user signed in");

    // The upgrade request: the base path kept, exactly five headers in the fixed order.
    const auto& up = peer->upgrade();
    EXPECT_EQ(up.method, "GET");
    EXPECT_EQ(up.target, "/base/api/agents/connect");
    std::vector<std::string> names;
    for (const auto& [name, value] : up.headers) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "Connection", "Upgrade", "Sec-WebSocket-Version",
                                               "Sec-WebSocket-Key"}));
    EXPECT_EQ(up.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(up.header("Connection"), "Upgrade");

    // The start-up line shows the configured URL as stored.
    auto out = agent->output();
    EXPECT_NE(out.find("tarq-agent starting"), std::string::npos) << out;
    EXPECT_NE(out.find(server.url() + "/base//"), std::string::npos) << out;
    EXPECT_EQ(out.find("ad-hoc support mode"), std::string::npos) << out;
}

TEST_F(RunDaemonTest, HeartbeatFollowsWelcomeAndConfig) {
    WsServer server([](WsPeer& peer) {
        auto hello = peer.next_of_type("hello", 10s);
        ASSERT_TRUE(hello);
        // Before welcome the first heartbeat waits for its hashed delay (3 s for this device id).
        auto first = peer.next_of_type("heartbeat", 10s);
        ASSERT_TRUE(first);
        EXPECT_GE(first->at - hello->at, 2500ms);
        peer.send_text(R"({"type":"welcome","device_id":"d","server_version":"1","server_time":"2026-01-01T00:00:00Z","heartbeat_interval_secs":1})");
        auto prev = first->at;
        for (int i = 0; i < 3; ++i) {
            auto hb = peer.next_of_type("heartbeat", 5s);
            ASSERT_TRUE(hb) << "heartbeat " << i;
            EXPECT_GE(hb->at - prev, 800ms);
            auto v = frame_json(*hb);
            EXPECT_EQ(v.find("build_id")->as_string(), "0.616");
            EXPECT_TRUE(v.find("uptime_secs")->kind() == wire::Value::Kind::u64);
            prev = hb->at;
        }
        peer.send_text(R"({"type":"config","heartbeat_interval_secs":30})");
        EXPECT_FALSE(peer.next_of_type("heartbeat", 2500ms));
        // The quiet spell meant something only if the session was alive through it: a shorter period now brings
        // the next heartbeat a period later.
        peer.send_text(R"({"type":"config","heartbeat_interval_secs":1})");
        auto after = peer.next_of_type("heartbeat", 5s);
        ASSERT_TRUE(after);
    });
    write_config(server.url());
    auto agent = start_agent();
    ASSERT_TRUE(server.wait_connections(1, 10s));
    ASSERT_TRUE(agent->wait_for_output("server pushed new heartbeat interval", 30s, 2)) << agent->output();
    EXPECT_TRUE(agent->wait_for_output("server welcomed us", 1s)) << agent->output();
    ASSERT_TRUE(server.connection(0)->wait_frames(9, 10s));
    EXPECT_EQ(server.connection_count(), 1u);
}

TEST_F(RunDaemonTest, RejectionIsRetriedWithDoublingBackoff) {
    WsServer server([](WsPeer& peer) {
        if (peer.next_of_type("patch_scan", 10s)) peer.send_text(R"({"type":"rejected","reason":"bad token"})");
    });
    write_config(server.url());
    auto agent = start_agent();
    const std::string line = "server rejected this agent's credentials (auth failure, not a transport problem); retrying in ";
    ASSERT_TRUE(agent->wait_for_output(line, 20s, 3)) << agent->output();
    ASSERT_TRUE(server.wait_connections(4, 15s)) << agent->output();
    auto out = agent->output();
    // Each announced wait lies within a fifth of its back-off either way, and the next connection came no sooner.
    const auto waits = announced_waits(out, line);
    const auto times = server.connection_times();
    ASSERT_GE(waits.size(), 3u) << out;
    const std::chrono::milliseconds backoffs[] = {1s, 2s, 4s};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_GE(waits[i], backoffs[i] * 4 / 5) << out;
        EXPECT_LE(waits[i], backoffs[i] * 6 / 5) << out;
        EXPECT_GE(times[i + 1] - times[i], waits[i]);
    }
    // Spread at random: that all three come out at their exact back-off has a chance of about one in 10^9.
    EXPECT_FALSE(waits[0] == 1s && waits[1] == 2s && waits[2] == 4s) << out;
    EXPECT_NE(out.find("bad token"), std::string::npos) << out;
}

// A frame that does not read is logged by its kind (when that reads), its size and the reader's error without the
// value it quotes, never by its text: typed input and pasted clipboards are secrets.
TEST_F(RunDaemonTest, BadFramesAreLoggedByKindSizeAndErrorAndSurvived) {
    const std::string huge = "x" + std::string(1 << 20, 'y');
    const std::string keys = R"({"type":"remote_desktop_input","session_id":"s","events":[)"
                             R"({"kind":"input_text","text":"hunter2-typed"},{"kind":"key","code":"KeyQ","down":true,)"
                             R"("text":"q"}]})";
    const std::string pin = R"({"type":"input","session_id":"s","event":{"kind":"input_text","text":73915}})";
    const std::string clipboard = R"({"type":"input","session_id":"s","event":{"kind":"clipboard_set","text":"pw"},)"
                                  R"("session_id":"again"})";
    struct Case {
        std::string frame, kind, error;
    } cases[] = {
        {"not json", "", "expected ident at line 1 column 2"},
        {"{}", "", "missing field `type` at line 1 column 2"},
        {R"({"type":"no_such_kind\u202e"})", "", "unknown variant, expected one of `welcome`, `rejected`"},
        {keys, "remote_desktop_input", "unknown variant, expected one of `escape`, `f1`"},
        {pin, "input", "invalid type: integer, expected a string"},
        {clipboard, "input", "duplicate field `session_id`"},
        {huge, "", "expected value at line 1 column 1"},
    };
    WsServer server([&](WsPeer& peer) {
        if (!peer.next_of_type("patch_scan", 10s)) return;
        for (const auto& c : cases) peer.send_text(c.frame);
        peer.send_binary("\x01\x02");
        peer.ping();
        peer.send_text(R"({"type":"config","heartbeat_interval_secs":5})");
    });
    write_config(server.url());
    auto agent = start_agent();
    ASSERT_TRUE(agent->wait_for_output("server pushed new heartbeat interval", 20s)) << agent->output().substr(0, 4000);
    auto out = agent->output();
    EXPECT_EQ(testing::count_of(out, "server message handler failed"), std::size(cases)) << out.substr(0, 4000);
    for (const auto& c : cases) {
        const std::string logged = "parsing server message: a frame of " + std::to_string(c.frame.size()) +
                                   " bytes" + (c.kind.empty() ? "" : " of kind " + c.kind) + ": " + c.error;
        EXPECT_NE(out.find(logged), std::string::npos) << logged << "\n" << out.substr(0, 4000);
    }
    for (const char* secret : {"hunter2", "KeyQ", "73915", "\"pw\"", "yyyy", "no_such_kind"})
        EXPECT_EQ(out.find(secret), std::string::npos) << secret << "\n" << out;
    EXPECT_LT(out.size(), size_t{64 * 1024});
    EXPECT_EQ(server.connection_count(), 1u);
    EXPECT_TRUE(agent->running());
}

// Whatever a server sends for the log, a line stays a few KiB on standard output and in the ring the server can ask
// for, and the ring stays within a few MiB however many such lines come.
TEST_F(RunDaemonTest, LoggedTextsAreCutAndTheRingStaysWithinItsBytes) {
    const std::string huge_id(8 << 20, 'y');
    std::string controls;  // escaped to five bytes each in the log: lines past the line's budget
    for (int i = 0; i < 3000; ++i) controls += "\\u0001";
    constexpr int kLongLines = 300;
    std::atomic<bool> done{false};
    std::optional<WsFrame> logs;
    WsServer server([&](WsPeer& peer) {
        if (!peer.next_of_type("patch_scan", 10s)) return;
        for (int i = 0; i < 3; ++i)
            peer.send_text(R"({"type":"command","id":")" + huge_id + R"(","kind":"k","payload":null})");
        for (int i = 0; i < kLongLines; ++i)
            peer.send_text(R"({"type":"command","id":")" + std::to_string(i) + controls + R"(","kind":")" + controls +
                           R"(","payload":null})");
        peer.send_text(R"({"type":"remote_desktop_logs_request","request_id":"r1"})");
        logs = peer.next_of_type("remote_desktop_logs_response", 60s);
        done = true;
        while (!peer.ended()) std::this_thread::sleep_for(50ms);
    });
    write_config(server.url());
    auto agent = start_agent();
    testing::poll_until([&] { return done.load(); }, 60s, 50ms);
    ASSERT_TRUE(logs) << agent->output().substr(0, 4000);

    const std::string out = agent->output();
    EXPECT_EQ(testing::count_of(out, "\"" + std::string(4096, 'y') + "\"[cut at 4096 of 8388608 bytes]"), 3u);
    EXPECT_EQ(testing::count_of(out, "[line cut at 16384 of "), size_t{kLongLines});
    size_t longest = 0;
    for (size_t at = 0, end; at < out.size(); at = end + 1) {
        end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        longest = std::max(longest, end - at);
    }
    EXPECT_LT(longest, size_t{17 * 1024});

    auto response = frame_json(*logs);
    const auto* lines = response.find("lines");
    ASSERT_TRUE(lines && lines->is_array()) << logs->data.substr(0, 400);
    size_t held = 0;
    for (const auto& line : lines->as_array()) {
        ASSERT_TRUE(line.is_string());
        EXPECT_LT(line.as_string().size(), size_t{17 * 1024});
        held += line.as_string().size();
    }
    EXPECT_LE(held, size_t{4 << 20});
    EXPECT_LT(lines->as_array().size(), size_t{kLongLines}) << "the oldest long lines make room for the newest";
    const std::string newest = "id=\"" + std::to_string(kLongLines - 1) + "\\u{1}";
    EXPECT_TRUE(std::any_of(lines->as_array().begin(), lines->as_array().end(),
                            [&](const wire::Value& line) { return line.as_string().find(newest) != std::string::npos; }));
}

// Closes for sessions that never start are held back in a table bounded by the bytes of their ids as well as their
// number; an id far longer than any the server makes is refused where the message is read.
TEST_F(RunDaemonTest, HeldBackClosesAreBoundedByTheirIdsBytes) {
    constexpr int kCloses = 120;
    const std::string long_id = std::string(300, 'L');
    WsServer server([&](WsPeer& peer) {
        if (!peer.next_of_type("patch_scan", 10s)) return;
        auto close = [](const std::string& id) {
            return R"({"type":"remote_desktop_close","session_id":")" + id + R"(","reason":"operator_closed"})";
        };
        peer.send_text(close(long_id));
        for (int i = 0; i < kCloses; ++i) {
            std::string id = std::to_string(i) + "-" + std::string(196, 's');
            id.resize(200, 's');
            peer.send_text(close(id));
        }
        peer.send_text(R"({"type":"config","heartbeat_interval_secs":5})");
        while (!peer.ended()) std::this_thread::sleep_for(50ms);
    });
    write_config(server.url());
    auto agent = start_agent();
    ASSERT_TRUE(agent->wait_for_output("server pushed new heartbeat interval", 30s)) << agent->output().substr(0, 4000);
    const std::string out = agent->output();
    EXPECT_EQ(testing::count_of(out, "server asked us to close remote desktop"), size_t{kCloses});
    // 16 KiB hold 81 ids of 200 bytes (and a byte of reason each); the rest are dropped, each with its warning.
    EXPECT_EQ(testing::count_of(out, "dropping close for unregistered session: pending table full"),
              size_t{kCloses - 81})
        << out.substr(0, 4000);
    EXPECT_NE(out.find("parsing server message: a frame of " + std::to_string(long_id.size() + 74) +
                       " bytes of kind remote_desktop_close: invalid length 300, expected a text of at most 256 bytes"),
              std::string::npos)
        << out.substr(0, 4000);
    EXPECT_EQ(out.find(long_id), std::string::npos);
}

TEST_F(RunDaemonTest, ServerDownAtStartIsRetriedUntilItComesUp) {
    uint16_t port = free_port();
    write_config("http://127.0.0.1:" + std::to_string(port));
    auto agent = start_agent();
    ASSERT_TRUE(agent->wait_for_output("agent run failed, retrying in ", 10s)) << agent->output();
    // The whole chain: which step of the connection failed, and what it met.
    const std::string authority = "127.0.0.1:" + std::to_string(port);
    EXPECT_NE(agent->output().find("error=connecting to http://" + authority + ": TCP connect to " + authority +
                                   ": Connection refused"),
              std::string::npos)
        << agent->output();
    WsServer::Options options;
    options.port = port;
    WsServer server(nullptr, options);
    ASSERT_TRUE(server.wait_connections(1, 15s)) << agent->output();
    EXPECT_TRUE(server.connection(0)->wait_frames(4, 10s));
}

TEST_F(RunDaemonTest, MissingConfigEndsTheRoleBeforeAnyConnection) {
    auto agent = testing::start_run(sandbox.dir() / "tarq" / "absent.toml", sandbox.dir() / "out");
    EXPECT_EQ(agent->wait_exit(10s), 1);
    auto out = agent->output();
    EXPECT_NE(out.find("Error: loading config from " + (sandbox.dir() / "tarq" / "absent.toml").string()),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("tarq-agent starting"), std::string::npos) << out;
}

TEST_F(RunDaemonTest, AdHocModeAnnouncesItselfBeforeStarting) {
    WsServer server;
    write_config(server.url(), SupportMode::ad_hoc);
    auto agent = start_agent();
    ASSERT_TRUE(agent->wait_for_output("tarq-agent starting", 10s)) << agent->output();
    auto out = agent->output();
    auto notice = out.find("starting in ad-hoc support mode");
    ASSERT_NE(notice, std::string::npos) << out;
    EXPECT_LT(notice, out.find("tarq-agent starting"));
}

// How a server ends a connection after its close frame: the close is the server's at once, whatever follows it.
struct CloseEnding {
    const char* name;
    std::function<void(WsPeer&)> after_close;
};

TEST_F(RunDaemonTest, ServerCloseIsSeenAtOnceHoweverTheConnectionEnds) {
    // Each session lasts two heartbeats, 2 s: longer than this, so its close frame is followed by a reconnect at once.
    testing::ScopedEnv stable(run::kStableSessionEnv.data(), "1000");
    const CloseEnding endings[] = {
        // The session ends while its capability watcher waits and a heartbeat was just sent.
        {"heartbeat 1 s, close frame, TCP closed once the agent answered the close",
         [](WsPeer& peer) {
             std::optional<WsFrame> reply;
             do reply = peer.next_frame(10s);
             while (reply && reply->kind != WsFrame::Kind::close);
             peer.drop();
         }},
        {"close frame, connection held open", [](WsPeer&) {}},
        {"close frame, connection reset at once", [](WsPeer& peer) { peer.reset(); }},
    };
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.name);
        std::atomic<bool> closed{false};
        std::chrono::steady_clock::time_point closed_at;
        WsServer::Options options;
        options.raw_frames = true;
        WsServer server(
            [&](WsPeer& peer) {
                if (closed.load()) return;  // later connections are left alone
                if (!peer.next_of_type("patch_scan", 10s)) return;
                peer.send_text(R"({"type":"welcome","device_id":"d","server_version":"1","server_time":"2026-01-01T00:00:00Z","heartbeat_interval_secs":1})");
                if (!peer.next_of_type("heartbeat", 10s) || !peer.next_of_type("heartbeat", 10s)) return;
                closed_at = std::chrono::steady_clock::now();
                closed.store(true);
                peer.send_close_frame();
                ending.after_close(peer);
            },
            options);
        write_config(server.url());
        auto agent = start_agent();
        ASSERT_TRUE(server.wait_connections(2, 15s)) << agent->output();
        auto reconnected = server.connection_times()[1];
        ASSERT_TRUE(server.connection(1)->wait_frames(4, 10s)) << agent->output();
        // The agent let go of the first connection itself, and came back at once.
        EXPECT_TRUE(server.connection(0)->wait_ended(5s));
        EXPECT_LT(reconnected - closed_at, 3s);  // not the 10 s close deadline, let alone forever
        ASSERT_TRUE(agent->wait_for_output("connection closed cleanly, reconnecting", 5s)) << agent->output();
        auto out = agent->output();
        EXPECT_NE(out.find("server closed connection"), std::string::npos) << out;
        EXPECT_EQ(out.find("WS error"), std::string::npos) << out;
        EXPECT_EQ(out.find("fatal signal"), std::string::npos) << out;
        EXPECT_EQ(out.find("session task failed"), std::string::npos) << out;  // the watcher, cancelled, too
        EXPECT_TRUE(agent->running());
    }
}

// A text for the fake package manager: 1500 installed packages, enough for an inventory of over 70 KB.
constexpr std::string_view kManyPackages =
    "[ \"$1\" = list ] || exit 1\n"
    "awk 'BEGIN { for (i = 0; i < 1500; i++) printf \"package-with-a-rather-long-name-%d 1.2.%d\\n\", i, i }'\n";

// Every message is text: one final frame up to ws::kMaxFrameBytes, and a longer one (the inventory) a text frame
// and its continuations, none longer than that, the last one final.
TEST_F(RunDaemonTest, EveryMessageIsTextInFramesOfBoundedSize) {
    sandbox.fake_tool("brew", kManyPackages);
    WsServer::Options options;
    options.raw_frames = true;
    WsServer server(
        [](WsPeer& peer) {
            if (!peer.next_of_type("patch_scan", 20s)) return;
            peer.send_text(R"({"type":"welcome","device_id":"d","server_version":"1","server_time":"2026-01-01T00:00:00Z","heartbeat_interval_secs":1})");
        },
        options);
    write_config(server.url());
    auto agent = start_agent();
    ASSERT_TRUE(server.wait_connections(1, 10s));
    auto peer = server.connection(0);
    // The greeting and two heartbeats (the script thread owns the peer's cursor; this one only looks).
    ASSERT_TRUE(testing::poll_until(
        [&] {
            const auto frames = peer->frames();
            auto heartbeat = [](const auto& f) { return f.type() == "heartbeat"; };
            return std::count_if(frames.begin(), frames.end(), heartbeat) >= 2;
        },
        30s, 20ms))
        << agent->output();
    size_t inventory_bytes = 0, inventory_frames = 0;
    std::string message;
    size_t frames = 0;
    for (const auto& f : peer->frames()) {
        EXPECT_LE(f.data.size(), ws::kMaxFrameBytes);
        if (f.opcode == 9 || f.opcode == 10) continue;  // a ping or a pong may come between a message's frames
        EXPECT_EQ(f.opcode, frames == 0 ? 1 : 0) << message.substr(0, 40);
        message += f.data;
        ++frames;
        if (!f.fin) continue;
        EXPECT_EQ(frames > 1, message.size() > ws::kMaxFrameBytes) << frames << " frames of " << message.size();
        if (message.substr(0, 200).find(R"("type":"inventory")") != std::string::npos) {
            inventory_bytes = message.size();
            inventory_frames = frames;
        }
        message.clear();
        frames = 0;
    }
    EXPECT_GT(inventory_bytes, size_t{70000});
    EXPECT_GT(inventory_frames, 1u);
}

TEST_F(RunDaemonTest, BadUtf8IsAReadErrorAndTheAgentSendsNoCloseFrame) {
    WsServer::Options options;
    options.raw_frames = true;
    WsServer server(
        [](WsPeer& peer) {
            if (peer.next_of_type("patch_scan", 10s)) peer.send_text("{\"type\":\"\xc3\x28\"}");
        },
        options);
    write_config(server.url());
    auto agent = start_agent();
    ASSERT_TRUE(server.wait_connections(2, 15s)) << agent->output();
    auto first = server.connection(0);
    ASSERT_TRUE(first->wait_ended(5s));
    for (const auto& f : first->frames()) EXPECT_NE(f.kind, WsFrame::Kind::close) << f.data;
    ASSERT_TRUE(agent->wait_for_output("agent run failed, retrying in ", 5s)) << agent->output();
    EXPECT_NE(agent->output().find("WS error"), std::string::npos) << agent->output();
}

// However a session ends (its close frame, a dropped connection, a broken read), one that ends soon after it began
// meets the back-off, so a server that turns every agent away is not hammered; one that lasted is followed at once
// after its close frame and after about 1 s after a failure, whatever the waits before it were.
TEST_F(RunDaemonTest, SessionsThatEndSoonMeetTheBackoffHoweverTheyEnd) {
    testing::ScopedEnv stable(run::kStableSessionEnv.data(), "2500");
    struct Ending {
        const char* name;
        bool lasts;  // held past the stable time before it ends
        std::function<void(WsPeer&)> end;
        const char* logged;  // the run loop's line after it
        int backoff_s;       // the wait it announces, within a fifth either way; 0: none
    };
    const Ending endings[] = {
        {"close frame", false, [](WsPeer& peer) { peer.close(); }, "connection closed cleanly, reconnecting in ", 1},
        {"dropped", false, [](WsPeer& peer) { peer.drop(); }, "agent run failed, retrying in ", 2},
        {"close frame after a long session", true, [](WsPeer& peer) { peer.close(); },
         "connection closed cleanly, reconnecting\n", 0},
        // The back-off starts again from 1 s after a long session.
        {"invalid UTF-8", false, [](WsPeer& peer) { peer.send_text("{\"type\":\"\xc3\x28\"}"); },
         "agent run failed, retrying in ", 1},
        {"dropped after a long session", true, [](WsPeer& peer) { peer.drop(); }, "agent run failed, retrying in ",
         1},
    };
    std::atomic<size_t> sessions{0};
    WsServer::Options options;
    options.raw_frames = true;
    WsServer server(
        [&](WsPeer& peer) {
            const size_t n = sessions.fetch_add(1);
            if (n >= std::size(endings) || !peer.next_of_type("patch_scan", 20s)) return;
            peer.send_text(R"({"type":"welcome","device_id":"d","server_version":"1","server_time":"2026-01-01T00:00:00Z","heartbeat_interval_secs":10})");
            if (endings[n].lasts) std::this_thread::sleep_for(3s);
            endings[n].end(peer);
        },
        options);
    write_config(server.url());
    auto agent = start_agent();
    ASSERT_TRUE(server.wait_connections(std::size(endings) + 1, 40s)) << agent->output();
    auto out = agent->output();
    auto times = server.connection_times();

    // The lines come in the order of the endings, each announcing the wait that followed it.
    size_t at = 0;
    for (size_t i = 0; i < std::size(endings); ++i) {
        const Ending& ending = endings[i];
        SCOPED_TRACE(ending.name);
        at = out.find(ending.logged, at);
        ASSERT_NE(at, std::string::npos) << out;
        if (ending.backoff_s > 0) {
            const auto waits = announced_waits(out.substr(at, 80), ending.logged);
            ASSERT_EQ(waits.size(), 1u) << out;
            const auto backoff = std::chrono::milliseconds(ending.backoff_s * 1000);
            EXPECT_GE(waits[0], backoff * 4 / 5) << out;
            EXPECT_LE(waits[0], backoff * 6 / 5) << out;
            EXPECT_GE(times[i + 1] - times[i], waits[0]);
        }
        ++at;
    }
    // A failed read's line carries what ended the read.
    EXPECT_NE(out.find("error=reading from " + server.url() + ": End of file"), std::string::npos) << out;
    EXPECT_EQ(testing::count_of(out, "error=reading from " + server.url()), 3u) << out;
}

TEST_F(RunDaemonTest, AServerThatStallsTheUpgradeIsGivenUpOn) {
    // Listening without ever accepting: the kernel completes the TCP handshake, nobody answers the upgrade.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    write_config(url);
    auto started = std::chrono::steady_clock::now();
    auto agent = start_agent();
    ASSERT_TRUE(agent->wait_for_output("agent run failed, retrying in ", 20s)) << agent->output();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 9s);
    EXPECT_NE(agent->output().find("connecting to " + url), std::string::npos) << agent->output();
    ::close(fd);
}

// A session over TLS: the server's certificate must chain to a trusted CA and name the host; on a failed check
// the agent writes nothing, so no hello (which carries the device token) can leave.
TEST_F(RunDaemonTest, TlsSessionChecksTheServerCertificate) {
    const auto trusted = testing::TestCa::generate();
    const auto stranger = testing::TestCa::generate();
    const auto other_host = testing::TestCa::generate("other.example");
    struct Case {
        const char* name;
        const testing::TestCa& server_ca;
        const testing::TestCa& agent_trusts;
        bool connects;
    };
    const Case cases[] = {
        {"good certificate", trusted, trusted, true},
        {"wrong host name", other_host, other_host, false},
        {"untrusted CA", stranger, trusted, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ca_file = sandbox.dir() / (std::string(c.name) + ".pem");
        c.agent_trusts.write_ca(ca_file);
        testing::ScopedCertFile cert_file(ca_file);
        WsServer::Options options;
        options.tls = &c.server_ca;
        WsServer server(nullptr, options);
        const std::string url = server.url("localhost");
        write_config(url);
        auto agent = start_agent();
        if (c.connects) {
            ASSERT_TRUE(server.wait_connections(1, 10s)) << agent->output();
            auto hello = server.connection(0)->next_of_type("hello", 10s);
            ASSERT_TRUE(hello) << agent->output();
            EXPECT_EQ(frame_json(*hello).find("device_token")->as_string(), "token-123");
            continue;
        }
        ASSERT_TRUE(agent->wait_for_output("agent run failed, retrying in ", 10s)) << agent->output();
        EXPECT_NE(agent->output().find("connecting to " + url), std::string::npos) << agent->output();
        EXPECT_EQ(server.connection_count(), 0u);
    }
}

}  // namespace
}  // namespace tarq
