// `tarq-agent run` behind a slow or stalled uplink: a relay on 127.0.0.1 reads the daemon's side at a set rate (or
// not at all) on its way to the WebSocket server, as a home uplink or a server that stopped reading would.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <set>
#include <functional>
#include <optional>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "run_daemon_fixture.hpp"
#include "net/ws_client.hpp"
#include "session/session.hpp"
#include "tarq/wire/json.hpp"
#include "testing/sanitizer.hpp"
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

// A figure of /proc/PID/status in KiB (VmHWM: the peak resident memory), -1 when it cannot be read.
long long status_kib(pid_t pid, const std::string& name) {
    const std::string status = testing::read_file("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find(name + ":");
    if (at == std::string::npos) return -1;
    return std::stoll(status.substr(at + name.size() + 1));
}

class SlowUplinkTest : public daemon_tests::RunDaemonTest {
protected:
    // The helpers the daemon starts run here, as the user the tests run as, on a stand-in display of `size`.
    void with_console_user(const std::string& size) {
        for (const auto& d : {home, sandbox.dir() / "tmp", sandbox.rooted("/tmp")}) std::filesystem::create_directories(d);
        sandbox.fake_tool("sw_vers", "echo 14.4.1");
        const std::string tools = "bash '" + std::string(TARQ_SOURCE_DIR) + "/scripts/console-user-tools' '" +
                                  sandbox.tools().string() + "'";
        ASSERT_EQ(std::system(tools.c_str()), 0);
        display.emplace(platform_display_env, size);
    }

    std::string helper_log() const { return testing::read_file(sandbox.rooted("/tmp/tarq-helper.log")); }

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
    const std::filesystem::path home = sandbox.dir() / "home";
    testing::ScopedEnv home_env{"HOME", home.string()};
    testing::ScopedEnv tmp_env{"TMPDIR", (sandbox.dir() / "tmp").string()};
    testing::ScopedEnv shell{"SHELL", "/bin/bash"};
    static constexpr const char* platform_display_env = "TARQ_STANDIN_DISPLAY_SIZE";
    std::optional<testing::ScopedEnv> display;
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
    EXPECT_NE(out.find("error=writing to " + relay.url() + ": connection timed out: the server took no data for 1.5s"),
              std::string::npos)
        << out;
    auto waits = announced_waits(out, failed);
    ASSERT_FALSE(waits.empty()) << out;
    EXPECT_GE(waits[0], 800ms);
    EXPECT_LE(waits[0], 1200ms);
}

// A server that falls silent (it answers no ping) while the daemon's writes still move, slowly, is left for its
// silence, and the session names the read: the pump's write that was on its way when the connection gave the link
// up ends with it, but only the read tells the session why.
TEST_F(SlowUplinkTest, AServerThatFallsSilentWhileAWriteIsOnItsWayIsLeftForItsSilence) {
    testing::ScopedEnv idle(run::kIdleTimeoutEnv.data(), "3000");
    WsServer::Options raw;
    raw.raw_frames = true;  // answers no ping
    WsServer server(nullptr, raw);
    testing::ThrottleRelay relay(server.port(), 256 * 1024);
    auto peer = greeted(server, relay);
    ASSERT_TRUE(peer);
    peer->send_text(download_order(8 << 20));  // over forty seconds of the uplink
    const std::string failed = "agent run failed, retrying in ";
    ASSERT_TRUE(agent->wait_for_output(failed, 20s)) << agent->output();
    const auto out = agent->output();
    EXPECT_NE(out.find("error=reading from " + relay.url() +
                       ": connection timed out: nothing received from the server for 3s"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("writing to "), std::string::npos) << out;
}

// Bytes of pictures that may come after the operator asked for the close: 2.5 s of a 100 KiB/s link.
constexpr size_t kAheadOfCloseBytes = 256 * 1024;

// A transport's session request and the message that carries its pictures.
struct PictureStream {
    const char* name;
    const char* request;
    const char* picture_type;
};

// Behind a 100 KiB/s uplink the pictures of a session do not pile up anywhere between capture and socket: an old
// one gives way to a newer one, so when the operator closes after a while, only a picture or two still reach the
// server ahead of the close (a few pictures, or a few key frames' worth of video), and the close carries the
// operator's reason. (They used to wait behind a backlog that
// grew each second, and the close came a minute late, made up by the daemon with the wrong reason.)
TEST_F(SlowUplinkTest, ASessionsCloseGoesOutAheadOfItsPicturesWithTheOperatorsReason) {
    const PictureStream streams[] = {
        {"relay",
         R"({"type":"remote_desktop_relay_request","session_id":"desk-1","target_width":1280,"target_height":720,)"
         R"("target_fps":30,"target_quality":70})",
         "remote_desktop_frame"},
        {"webcodecs",
         R"({"type":"remote_desktop_web_codecs_request","session_id":"desk-1","target_width":1280,)"
         R"("target_height":720,"target_fps":30,"codec":{"codec":"h264_software","target_width":1280,)"
         R"("target_height":720,"target_fps":30}})",
         "remote_desktop_video_chunk"},
    };
    with_console_user("1280x720");
    for (const auto& stream : streams) {
        SCOPED_TRACE(stream.name);
        WsServer::Options options;
        options.forget_taken_frames = true;
        WsServer server(nullptr, options);
        testing::ThrottleRelay relay(server.port(), 100 * 1024);
        auto peer = greeted(server, relay);
        ASSERT_TRUE(peer);
        peer->send_text(stream.request);
        // Long enough for a backlog to build up where pictures wait behind one another.
        for (int seen = 0; seen < 30;) {
            auto frame = peer->next_frame(20s);
            ASSERT_TRUE(frame) << agent->output() << helper_log();
            ASSERT_NE(frame->type(), "remote_desktop_closed") << frame->data;
            if (frame->type() == stream.picture_type) ++seen;
        }
        peer->send_text(R"({"type":"remote_desktop_close","session_id":"desk-1","reason":"operator_closed"})");
        // What still came ahead of the close: what the link carries in two and a half seconds at most.
        size_t ahead = 0, ahead_bytes = 0;
        std::optional<testing::WsFrame> closed;
        while (!closed && ahead_bytes <= kAheadOfCloseBytes) {
            auto frame = peer->next_frame(20s);
            ASSERT_TRUE(frame) << agent->output() << helper_log();
            if (frame->type() == stream.picture_type) {
                ++ahead;
                ahead_bytes += frame->data.size();
            }
            if (frame->type() == "remote_desktop_closed") closed = std::move(frame);
        }
        ASSERT_TRUE(closed) << ahead << " pictures (" << ahead_bytes
                            << " bytes) came after the close was asked for, and still no close";
        EXPECT_EQ(text_member(frame_json(*closed), "reason"), "operator_closed") << closed->data;
        EXPECT_EQ(server.connection_count(), 1u);
        agent.reset();
    }
}

// While a download fills a 256 KiB/s uplink, a terminal's answer to what was typed and a script's result wait
// behind a download chunk or two, not behind a queue full of them; the download still completes on its connection
// with every byte in its place.
TEST_F(SlowUplinkTest, TypingAndAScriptsResultOvertakeADownloadFillingTheUplink) {
    with_console_user("320x180");
    WsServer server;
    testing::ThrottleRelay relay(server.port(), 256 * 1024);
    auto peer = greeted(server, relay);
    ASSERT_TRUE(peer);
    peer->send_text(R"({"type":"terminal_request","session_id":"term-1","operator_name":"op"})");
    // More chunks than the old queue of 64 held.
    peer->send_text(download_order(5 << 20));
    ASSERT_TRUE(peer->next_of_type("file_download_start", 20s)) << agent->output();
    std::string got;
    auto take_chunk = [&](const testing::WsFrame& frame) {
        auto bytes = base64::decode(text_member(frame_json(frame), "data_base64"));
        ASSERT_TRUE(bytes.ok());
        got += *bytes;
    };
    // The chunks that come before the first frame `done` says is the answer.
    auto chunks_before = [&](const std::function<bool(const testing::WsFrame&)>& done) -> size_t {
        size_t chunks = 0;
        for (;;) {
            auto frame = peer->next_frame(30s);
            if (!frame) {
                ADD_FAILURE() << "no answer after " << chunks << " chunks\n" << agent->output();
                return chunks;
            }
            if (frame->type() == "file_download_chunk") {
                ++chunks;
                take_chunk(*frame);
            }
            if (done(*frame)) return chunks;
        }
    };
    for (int i = 0; i < 8; ++i) {
        auto chunk = peer->next_of_type("file_download_chunk", 20s);
        ASSERT_TRUE(chunk) << agent->output();
        take_chunk(*chunk);
    }

    // Quoted in the middle, so that only the command's output shows the marker whole, not the typed echo.
    peer->send_text(R"({"type":"terminal_input","session_id":"term-1","data_base64":")" +
                    base64::encode("echo mark''er-4711\n") + R"("})");
    std::string screen;
    const size_t before_echo = chunks_before([&](const testing::WsFrame& f) {
        if (f.type() != "terminal_output") return false;
        auto bytes = base64::decode(text_member(frame_json(f), "data_base64"));
        if (bytes.ok()) screen += *bytes;
        return screen.find("marker-4711") != std::string::npos;
    });
    EXPECT_LE(before_echo, 4u) << screen;

    peer->send_text(R"({"type":"run_script","step_id":"step-1","interpreter":"bash","script":"echo done",)"
                    R"("timeout_secs":30})");
    const size_t before_result =
        chunks_before([](const testing::WsFrame& f) { return f.type() == "script_result"; });
    EXPECT_LE(before_result, 6u);

    while (got.size() < content.size()) {
        auto chunk = peer->next_of_type("file_download_chunk", 30s);
        ASSERT_TRUE(chunk) << agent->output();
        take_chunk(*chunk);
    }
    EXPECT_TRUE(got == content);
    auto end = peer->next_of_type("file_download_end", 20s);
    ASSERT_TRUE(end) << agent->output();
    EXPECT_TRUE(testing::flag_member(frame_json(*end), "success"));
    EXPECT_EQ(server.connection_count(), 1u);
}

// Behind a 100 KiB/s uplink, two relayed 1280 x 720 sessions, a WebCodecs session, a download, a terminal being
// typed into and a script now and then share the link by bytes: each relayed session carries at least 0.6 times
// the download's bytes (pictures used to take their turns message by message, and missed them while their helper's
// picture waited in the daemon, so the download had three times a session's share). A session's close overtakes
// its pictures: none of them comes after it.
TEST_F(SlowUplinkTest, DesktopSessionsShareTheUplinkByBytesWithADownload) {
    with_console_user("1280x720");
    WsServer::Options options;
    options.forget_taken_frames = true;
    WsServer server(nullptr, options);
    testing::ThrottleRelay relay(server.port(), 100 * 1024);
    auto peer = greeted(server, relay);
    ASSERT_TRUE(peer);
    const std::string sizes = R"(,"target_width":1280,"target_height":720,"target_fps":30)";
    for (const char* id : {"desk-1", "desk-2"})
        peer->send_text(R"({"type":"remote_desktop_relay_request","session_id":")" + std::string(id) + "\"" + sizes +
                        R"(,"target_quality":70})");
    peer->send_text(R"({"type":"remote_desktop_web_codecs_request","session_id":"desk-3")" + sizes +
                    R"(,"codec":{"codec":"h264_software")" + sizes + "}}");
    peer->send_text(R"({"type":"terminal_request","session_id":"term-1","operator_name":"op"})");
    peer->send_text(download_order(16 << 20));  // more than the link carries meanwhile

    std::map<std::string, size_t> bytes;  // of each session's pictures, and of the download's chunks
    std::set<std::string> closed;
    bool pictures_after_close = false;
    size_t typed = 0, answered = 0;
    // Takes what comes until `until` says enough; a picture counts for its session, a chunk for the download.
    auto take = [&](const std::function<bool()>& until) {
        while (!until()) {
            auto frame = peer->next_frame(30s);
            ASSERT_TRUE(frame) << agent->output() << helper_log();
            const std::string type = frame->type();
            if (type == "remote_desktop_frame" || type == "remote_desktop_video_chunk") {
                const std::string session = text_member(frame_json(*frame), "session_id");
                bytes[session] += frame->data.size();
                pictures_after_close = pictures_after_close || closed.contains(session);
            } else if (type == "file_download_chunk") {
                bytes["download"] += frame->data.size();
            } else if (type == "remote_desktop_closed") {
                closed.insert(text_member(frame_json(*frame), "session_id"));
            } else if (type == "script_result") {
                ++answered;
            }
        }
    };
    // Once every session shows pictures and the download is under way, the share is counted afresh.
    take([&] { return bytes.size() == 4; });
    if (HasFatalFailure()) return;
    bytes.clear();
    const auto start = std::chrono::steady_clock::now();
    auto next_probe = start;
    take([&] {
        const auto now = std::chrono::steady_clock::now();
        if (now >= next_probe) {
            peer->send_text(R"({"type":"terminal_input","session_id":"term-1","data_base64":")" +
                            base64::encode("echo typed-" + std::to_string(typed) + "\n") + R"("})");
            peer->send_text(R"({"type":"run_script","step_id":"probe-)" + std::to_string(typed) +
                            R"(","interpreter":"bash","script":"echo done","timeout_secs":30})");
            ++typed;
            next_probe = now + 3s;
        }
        return now - start >= 20s;
    });
    if (HasFatalFailure()) return;
    for (const char* id : {"desk-1", "desk-2"})
        EXPECT_GE(static_cast<double>(bytes[id]), 0.6 * static_cast<double>(bytes["download"]))
            << id << ": " << bytes[id] << " bytes beside the download's " << bytes["download"];
    EXPECT_GT(bytes["desk-3"], 0u);

    peer->send_text(R"({"type":"remote_desktop_close","session_id":"desk-1","reason":"operator_closed"})");
    take([&] { return closed.contains("desk-1") && answered + 1 >= typed; });
    if (HasFatalFailure()) return;
    // What was on its way when the close came has had time to arrive: the other sessions went on meanwhile.
    const size_t others = bytes["desk-2"];
    take([&] { return bytes["desk-2"] > others; });
    if (HasFatalFailure()) return;
    EXPECT_FALSE(pictures_after_close);
    EXPECT_EQ(server.connection_count(), 1u);
}

// A message the protocol cannot split (a listing of 20,000 entries, a few megabytes) goes in frames of bounded
// size, so the pongs that answer the server's pings pass between its frames instead of waiting behind the whole
// message (it used to be one frame, and the link's liveness could be heard only once it had been written).
TEST_F(SlowUplinkTest, ALongMessageGoesInBoundedFramesWithTheLinksPongsBetweenThem) {
    WsServer::Options raw;
    raw.raw_frames = true;
    WsServer server(nullptr, raw);
    testing::ThrottleRelay relay(server.port(), 1 << 20);
    auto peer = greeted(server, relay);
    ASSERT_TRUE(peer);
    const auto folder = sandbox.dir() / "many";
    std::filesystem::create_directories(folder);
    for (int i = 0; i < 20000; ++i)
        testing::write_file(folder / ("an entry with a name of some length, number " + std::to_string(i)), "");
    peer->send_text(R"({"type":"remote_fs_list","session_id":"files-1","path":)" + json_text(folder.string()) + "}");
    std::atomic<bool> done{false};
    std::thread pinger([&] {
        while (!done && !peer->ended()) {
            peer->ping();
            std::this_thread::sleep_for(100ms);
        }
    });
    // The listing's frames: its first (a text frame not final), its continuations, and the pongs among them.
    size_t fragments = 0, largest = 0, pongs_within = 0, listing_bytes = 0;
    bool begun = false, ended = false;
    while (!ended) {
        auto frame = peer->next_frame(30s);
        if (!frame) break;
        const bool first = frame->opcode == 1 && frame->data.starts_with(R"({"type":"remote_fs_list_result")");
        if (!begun && !first) continue;
        if (frame->opcode == 10) {
            ++pongs_within;
            continue;
        }
        if (frame->opcode != 1 && frame->opcode != 0) continue;
        begun = true;
        ++fragments;
        largest = std::max(largest, frame->data.size());
        listing_bytes += frame->data.size();
        ended = frame->fin;
    }
    done = true;
    pinger.join();
    ASSERT_TRUE(ended) << agent->output();
    EXPECT_GT(listing_bytes, size_t{2} << 20);
    EXPECT_GT(fragments, 1u);
    EXPECT_LE(largest, ws::kMaxFrameBytes);
    EXPECT_GT(pongs_within, 0u) << fragments << " frames";
    EXPECT_EQ(server.connection_count(), 1u);
}

// A server that begins a message and then feeds it a byte every 300 ms keeps the link busy but delivers nothing:
// past the deadline of a begun message (shortened here) the daemon gives the link up as stalled and connects again
// (it used to count the bytes and keep such a link for good).
TEST_F(SlowUplinkTest, AMessageTheServerBeginsAndDoesNotFinishEndsTheLinkAtItsDeadline) {
    testing::ScopedEnv deadline(run::kMessageDeadlineEnv.data(), "2000");
    WsServer server;
    write_config(server.url());
    agent = start_agent();
    ASSERT_TRUE(server.wait_connections(1, 15s)) << agent->output();
    auto peer = server.connection(0);
    ASSERT_TRUE(peer && peer->next_of_type("patch_scan", 15s)) << agent->output();
    // A text frame of 1000 bytes, of which the first few come at once and the rest a byte at a time.
    peer->send_raw(std::string("\x81\x7e\x03\xe8", 4) + R"({"type":"welcome",)");
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        while (!done && !peer->ended()) {
            peer->send_raw(" ");
            std::this_thread::sleep_for(300ms);
        }
    });
    const std::string failed = "agent run failed, retrying in ";
    const bool left = agent->wait_for_output(failed, 20s);
    done = true;
    feeder.join();
    ASSERT_TRUE(left) << agent->output();
    EXPECT_NE(agent->output().find("error=reading from " + server.url() +
                                   ": connection timed out: the server began a message and did not finish it "
                                   "within 2s"),
              std::string::npos)
        << agent->output();
    EXPECT_TRUE(server.wait_connections(2, 15s)) << agent->output();
}

// The server orders twenty downloads of a 45 MiB file through a session's helper while it reads slowly: each goes
// out in chunks as the daemon's own do, a few at a time, so the daemon's peak memory stays under 150 MiB (twenty
// whole 60 MiB result lines once took it over a gigabyte). The first arrives whole, with its end.
TEST_F(SlowUplinkTest, LargeHelperDownloadsWaitInTheHelperNotInTheDaemon) {
    with_console_user("320x180");
    WsServer::Options options;
    options.forget_taken_frames = true;
    WsServer server(nullptr, options);
    testing::ThrottleRelay relay(server.port(), 32 << 20);
    auto peer = greeted(server, relay);
    ASSERT_TRUE(peer);
    peer->send_text(R"({"type":"remote_desktop_relay_request","session_id":"desk-1","target_width":320,)"
                    R"("target_height":180,"target_fps":5,"target_quality":70})");
    ASSERT_TRUE(peer->next_of_type("remote_desktop_frame", 20s)) << agent->output() << helper_log();
    const auto big = sandbox.dir() / "big.bin";
    const std::string content = payload_bytes(45 << 20);
    testing::write_file(big, content);
    for (int i = 0; i < 20; ++i)
        peer->send_text(R"({"type":"file_download_request","session_id":"desk-1","remote_path":)" +
                        json_text(big.string()) + R"(,"as_archive":false})");
    auto start = peer->next_of_type("file_download_start", 60s);
    ASSERT_TRUE(start) << agent->output() << helper_log();
    const std::string id = text_member(frame_json(*start), "transfer_id");
    std::string got;
    std::optional<testing::WsFrame> end;
    while (!end) {
        auto frame = peer->next_frame(60s);
        ASSERT_TRUE(frame) << got.size() << " bytes came\n" << agent->output() << helper_log();
        if (frame->type() != "file_download_chunk" && frame->type() != "file_download_end") continue;
        auto v = frame_json(*frame);
        if (text_member(v, "transfer_id") != id) continue;
        if (frame->type() == "file_download_end") {
            end = std::move(frame);
            continue;
        }
        auto bytes = base64::decode(text_member(v, "data_base64"));
        ASSERT_TRUE(bytes.ok());
        got += *bytes;
    }
    EXPECT_TRUE(testing::flag_member(frame_json(*end), "success")) << end->data;
    EXPECT_TRUE(got == content) << got.size();
    const long long peak = status_kib(agent->pid(), "VmHWM");
    ASSERT_GT(peak, 0);
    // The sanitizer build's allocator keeps freed blocks in quarantine, so there the figure says nothing.
    if (!testing::kAddressSanitizer) {
        EXPECT_LT(peak, 150 * 1024) << "peak resident memory " << peak / 1024 << " MiB";
    }
}

}  // namespace
}  // namespace tarq
