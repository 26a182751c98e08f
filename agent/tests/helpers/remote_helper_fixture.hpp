// `tarq-agent run` against a WebSocket server on 127.0.0.1, its remote helpers started through the console-user
// stand-ins `make run` uses, and what the server's side needs to follow the sessions they carry.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../operations/daemon_fixture.hpp"
#include "common/paths.hpp"
#include "platform/standin_desktop.hpp"
#include "tarq/wire/json.hpp"
#include "testing/poll_until.hpp"
#include "testing/scoped_env.hpp"
#include "testing/throttle_relay.hpp"

namespace tarq::testing {

// What GLib and GStreamer (a WebRTC peer's) keep for the life of the process and never free, by design; for a test
// program's own __lsan_default_suppressions, which each such program defines once.
inline constexpr const char* kGStreamerLeaks =
    "leak:libglib-2.0.so\nleak:libgstreamer-1.0.so\nleak:libgobject-2.0.so\nleak:libnice.so\nleak:libcrypto.so\n";

// A helper that carried a DTLS session exits with GLib's and OpenSSL's process-lifetime allocations in place; in the
// sanitizer build the leak checker would turn its clean exit into status 1. Writes the suppressions that keep those
// out of its report into `dir`; the LSAN_OPTIONS value that uses them.
inline std::string webrtc_helper_lsan_options(const std::filesystem::path& dir) {
    const auto suppressions = dir / "lsan-suppressions";
    write_file(suppressions, std::string(kGStreamerLeaks) + "leak:remote_desktop/webrtc.cpp\n");
    return "suppressions=" + suppressions.string();
}

// `s` as a JSON string, quotes included.
inline std::string json_text(std::string_view s) {
    std::string out;
    wire::write_string(out, s);
    return out;
}

// An offer as a browser makes it for a receive-only H.264 video: enough for a helper to answer.
inline std::string webrtc_offer() {
    return "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
           "a=msid-semantic: WMS\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\nc=IN IP4 0.0.0.0\r\n"
           "a=rtcp:9 IN IP4 0.0.0.0\r\na=ice-ufrag:Qw3r\r\na=ice-pwd:4XlH5mbzyZWSDtOhnsKJ8bYc\r\n"
           "a=ice-options:trickle\r\n"
           "a=fingerprint:sha-256 6B:8B:5D:EA:59:04:20:23:29:C8:87:1C:CC:87:32:BE:DD:8C:66:A5:8E:50:55:EA:8C:D3:B6:"
           "5C:09:5E:D6:BC\r\n"
           "a=setup:actpass\r\na=mid:0\r\na=recvonly\r\na=rtcp-mux\r\na=rtcp-rsize\r\na=rtpmap:102 H264/90000\r\n"
           "a=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\n"
           "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";
}

// The server's close of `id`, as an operator closes it.
inline std::string close_request(const std::string& id) {
    return R"({"type":"remote_desktop_close","session_id":")" + id + R"(","reason":"operator_closed"})";
}

class RemoteHelperDaemon : public DaemonFixture {
protected:
    // A helper's start, its first pictures and a WebRTC answer on a loaded machine.
    static constexpr auto kSessionWait = 60s;
    // Well past the daemon's 5 s kill of a closed helper.
    static constexpr auto kHelperEndWait = 20s;

    // `log` is the agent's TARQ_LOG. With `console_account` (a local account of uid 501 or above) and the tests run
    // as root, the helpers run as that account, as on a Mac; otherwise as the test's own user.
    // With `relayed_uplink`, the daemon reaches the server through `relay`, which takes its bytes at full speed
    // until a test slows it down.
    explicit RemoteHelperDaemon(const std::string& log = "info,tarq_agent::remote_helper=debug",
                                std::string console_account = "", bool relayed_uplink = false)
        : log_env{"TARQ_LOG", log},
          console_account_(::geteuid() == 0 ? std::move(console_account) : ""),
          relayed_uplink_(relayed_uplink) {}

    void SetUp() override {
        DaemonFixture::SetUp();
        sandbox.fake_tool("sw_vers", "echo 14.4.1");
        std::filesystem::create_directories(sandbox.rooted("/tmp"));  // the helpers' sockets and log
        if (!console_account_.empty()) {
            // The helpers, running as the console user, reach the executable's tools and their folder.
            for (const auto& d : {sandbox.dir(), sandbox.root(), sandbox.tools()})
                std::filesystem::permissions(d, std::filesystem::perms(0755));
            std::filesystem::permissions(sandbox.rooted("/tmp"), std::filesystem::perms(01777));
        }
        ASSERT_EQ(std::system(("bash '" + std::string(TARQ_SOURCE_DIR) + "/scripts/console-user-tools' '" +
                               sandbox.tools().string() + "'" + (console_account_.empty() ? "" : " " + console_account_))
                                  .c_str()),
                  0);
        // As connect_agent, with room for the desktop-helper probe of the greeting on a loaded machine.
        const RunOptions options{.program = testing::agent_binary_for_console_user(sandbox.dir())};
        if (relayed_uplink_) {
            relay.emplace(server.port(), kFullSpeed);
            ASSERT_TRUE(launch_agent_at(relay->url(), options));
        } else {
            ASSERT_TRUE(launch_agent(server, options));
        }
        peer = greeted_session(server, *agent, kSessionWait);
        ASSERT_TRUE(peer);
    }

    // The process ids of the remote helpers launched so far, in launch order.
    std::vector<pid_t> helper_pids() const {
        std::vector<pid_t> out;
        std::istringstream in(read_file(pids_file));
        long pid = 0;
        for (std::string role; in >> pid >> role;)
            if (role == "remote-helper") out.push_back(static_cast<pid_t>(pid));
        return out;
    }

    template <class F>
    static bool eventually(F done, std::chrono::milliseconds limit) {
        return testing::poll_until(std::move(done), limit, 20ms);
    }

    // The kinds of the frames the server got for `session`, in arrival order.
    std::vector<std::string> kinds_of(const std::string& session) const {
        std::vector<std::string> out;
        for (const auto& f : peer->frames()) {
            auto v = frame_json(f);
            const auto* id = v.is_object() ? v.find("session_id") : nullptr;
            if (id && id->is_string() && id->as_string() == session) out.push_back(f.type());
        }
        return out;
    }
    size_t count_kind(const std::string& session, const std::string& kind) const {
        auto kinds = kinds_of(session);
        return static_cast<size_t>(std::count(kinds.begin(), kinds.end(), kind));
    }

    // Messages reach the server in the order the daemon queues them: once the roots asked for now are back, so is
    // everything queued before.
    void barrier() {
        const size_t roots = count_kind("barrier", "remote_fs_roots_result");
        peer->send_text(R"({"type":"remote_files_request","session_id":"barrier"})");
        ASSERT_TRUE(eventually([&] { return count_kind("barrier", "remote_fs_roots_result") > roots; }, kSessionWait))
            << trace();
    }

    std::string trace() const {
        std::string kinds;
        for (const auto& f : peer->frames()) kinds.append(" ").append(f.type());
        return fmt::format("\n--- frames:{}\n--- agent:\n{}\n--- helper log:\n{}", kinds, agent->output(),
                           read_file(sandbox.rooted(paths::kHelperLog)));
    }

    std::filesystem::path pids_file = sandbox.dir() / "helper-pids";
    ScopedEnv pids_env{"TARQ_HELPER_PIDS", pids_file.string()};
    ScopedEnv size_env{platform::macos::kStandInDisplaySizeEnv.data(), "320x180"};
    // As `make run` has it: WebRTC on loopback only, with no STUN server.
    ScopedEnv stun_env{"TARQ_WEBRTC_STUN_HOST", "none"};
    ScopedEnv ice_env{"TARQ_WEBRTC_ICE_ADDRESSES", "127.0.0.1"};
    ScopedEnv log_env;
    const std::string console_account_;
    const bool relayed_uplink_;
    static constexpr size_t kFullSpeed = size_t{1} << 30;
    ScopedEnv colour_env{"NO_COLOR", "1"};
    WsServer server;
    std::optional<ThrottleRelay> relay;
    std::shared_ptr<WsPeer> peer;
};

}  // namespace tarq::testing
