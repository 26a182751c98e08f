// The daemon behind a slow uplink: `tarq-agent run` reaches a WebSocket server on 127.0.0.1 through a relay that
// reads the daemon's side at a set rate (a home uplink), downloads a large file through it, then streams a relayed
// remote desktop session through it for a while; the same again at full speed. It prints, for both, the download's
// time and whether every byte came on one connection, the session's pictures and reconnects, and the daemon's peak
// resident memory, with the goals. Runs under a temporary TARQ_ROOT and TARQ_TOOL_DIR and stops by itself.
//
//   slow_uplink_bench [rate_kib] [download_mib] [session_seconds]   (defaults 100, 50 and 300: about 20 minutes)
//   TARQ_BENCH_AGENT=PATH slow_uplink_bench                         (another build of tarq-agent)
#include <fmt/core.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

#include "common/base64.hpp"
#include "config/config.hpp"
#include "tarq/wire/json.hpp"
#include "bench/bench_support.hpp"
#include "testing/agent_process.hpp"
#include "testing/sandbox.hpp"
#include "testing/scoped_env.hpp"
#include "testing/throttle_relay.hpp"
#include "testing/ws_server.hpp"

namespace {

using namespace tarq::bench;

using namespace std::chrono_literals;
using namespace tarq;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kFullSpeed = size_t{1} << 30;  // the relay's rate for the run at full speed, bytes a second
constexpr auto kIdleReply = 120s;               // the longest quiet spell a reply may take on the slow uplink
constexpr long long kPeakGoalKb = 150 * 1024;

struct Figures {
    double download_s = 0;
    bool download_equal = false;
    double session_s = 0;
    uint64_t pictures = 0, picture_bytes = 0;
    size_t connections = 0;
    long long peak_kb = 0;
};

// The next message of `type`, the others passed over; `seen` counts every frame taken.
wire::Value next_of(testing::WsPeer& peer, const std::string& type) {
    auto frame = peer.next_of_type(type, std::chrono::duration_cast<std::chrono::milliseconds>(kIdleReply));
    if (!frame) throw BenchFailure("no " + type + " came");
    auto v = wire::parse(frame->data);
    if (!v.ok()) throw BenchFailure("a " + type + " that is not JSON");
    return std::move(v).value();
}

Figures run(const fs::path& program, size_t rate, size_t download_bytes, std::chrono::seconds session_time) {
    testing::Sandbox sandbox;
    const fs::path home = sandbox.dir() / "home", tmp = sandbox.dir() / "tmp";
    for (const auto& d : {home, tmp, sandbox.rooted("/tmp")}) fs::create_directories(d);
    testing::ScopedEnv home_env("HOME", home.string());
    testing::ScopedEnv tmp_env("TMPDIR", tmp.string());
    sandbox.fake_tool("sw_vers", "echo 14.4.1");
    const std::string tools = "bash '" TARQ_SOURCE_DIR "/scripts/console-user-tools' '" + sandbox.tools().string() + "'";
    if (std::system(tools.c_str()) != 0) throw BenchFailure("writing the console-user tools failed");

    testing::WsServer::Options options;
    options.forget_taken_frames = true;  // pictures stream for minutes
    testing::WsServer server(nullptr, options);
    testing::ThrottleRelay relay(server.port(), rate);
    AgentConfig config;
    config.server_url = relay.url();
    config.device_id = "device-uplink";
    config.device_token = SecretString("token-123");
    config.agent_version = "0.1.0";
    const fs::path config_path = sandbox.dir() / "agent.toml";
    if (auto saved = save_agent_config(config, config_path); !saved.ok())
        throw BenchFailure("writing the configuration: " + saved.error().chain_text());
    testing::AgentProcess agent(program, {"run", "--config", config_path.string()}, sandbox.dir() / "agent.out");
    Figures f;
    try {
        if (!server.wait_connections(1, 60s)) throw BenchFailure("the daemon did not connect");
        auto peer = server.connection(0);
        (void)next_of(*peer, "patch_scan");

        const std::string content = pattern(download_bytes);
        const fs::path file = sandbox.dir() / "payload.bin";
        testing::write_file(file, content);
        const auto t0 = Clock::now();
        peer->send_text(R"({"type":"file_download_request","session_id":"s1","remote_path":)" + json_string(file.string()) +
                        R"(,"as_archive":false})");
        (void)next_of(*peer, "file_download_start");
        std::string got;
        got.reserve(content.size());
        while (got.size() < content.size()) {
            auto chunk = base64::decode(str(next_of(*peer, "file_download_chunk"), "data_base64"));
            if (!chunk.ok()) throw BenchFailure("a download chunk that is not base64");
            got += *chunk;
        }
        auto end = next_of(*peer, "file_download_end");
        (void)next_of(*peer, "file_download_result");
        f.download_s = std::chrono::duration<double>(Clock::now() - t0).count();
        f.download_equal = got == content && flag(end, "success");

        peer->send_text(R"({"type":"remote_desktop_relay_request","session_id":"desk-1","target_width":640,)"
                        R"("target_height":360,"target_fps":15,"target_quality":70})");
        const auto t1 = Clock::now();
        while (Clock::now() - t1 < session_time) {
            auto frame = peer->next_frame(std::chrono::duration_cast<std::chrono::milliseconds>(kIdleReply));
            if (!frame) throw BenchFailure("the session's pictures stopped");
            if (frame->type() == "remote_desktop_closed") throw BenchFailure("the session closed on its own");
            if (frame->type() != "remote_desktop_frame") continue;
            ++f.pictures;
            f.picture_bytes += frame->data.size();
        }
        f.session_s = std::chrono::duration<double>(Clock::now() - t1).count();
        peer->send_text(R"({"type":"remote_desktop_close","session_id":"desk-1","reason":"operator_closed"})");
        (void)next_of(*peer, "remote_desktop_closed");
        f.connections = server.connection_count();
        f.peak_kb = status_kib(agent.pid(), "VmHWM");
    } catch (const BenchFailure& failure) {
        const auto out = agent.output();
        fmt::print(stderr, "{}\nthe daemon's last output:\n{}\n", failure.what(),
                   out.substr(out.size() > 6000 ? out.size() - 6000 : 0));
        throw;
    }
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view usage = "slow_uplink_bench [rate_kib 10..100000] [download_mib 1..512] [session_seconds 5..3600]";
    auto number = [&](int i, long fallback, long lo, long hi) {
        return bench::argument(argc, argv, i, fallback, lo, hi, usage);
    };
    const size_t rate = static_cast<size_t>(number(1, 100, 10, 100000)) * 1024;
    const size_t download = static_cast<size_t>(number(2, 50, 1, 512)) << 20;
    const std::chrono::seconds session(number(3, 300, 5, 3600));
    // Orphans of the daemon (its helpers) come to us and end with the sandbox.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    ::setenv("SHELL", "/bin/bash", 1);
    ::setenv("TARQ_LOG", "info", 1);
    ::setenv("NO_COLOR", "1", 1);
    ::setenv("TARQ_STANDIN_DISPLAY_SIZE", "640x360", 1);
    const char* other = std::getenv("TARQ_BENCH_AGENT");
    const fs::path program = other && *other ? fs::path(other) : fs::path(TARQ_BIN_DIR) / "tarq-agent";

    Figures slow, fast;
    try {
        fmt::print("through a reader of {} KiB/s ...\n", rate / 1024);
        std::fflush(stdout);
        slow = run(program, rate, download, session);
        fmt::print("at full speed ...\n");
        std::fflush(stdout);
        fast = run(program, kFullSpeed, download, session);
    } catch (const BenchFailure&) {
        return 1;
    }
    const std::string slow_name = fmt::format("{} KiB/s", rate / 1024);
    fmt::print("\n{:<34} {:>14} {:>14}\n", "", slow_name, "full speed");
    fmt::print("{:<34} {:>14.1f} {:>14.1f}\n", fmt::format("{} MiB download, s", download >> 20), slow.download_s,
               fast.download_s);
    fmt::print("{:<34} {:>14} {:>14}\n", "every byte equal", slow.download_equal ? "yes" : "no",
               fast.download_equal ? "yes" : "no");
    fmt::print("{:<34} {:>14.0f} {:>14.0f}\n", "relayed session, s", slow.session_s, fast.session_s);
    fmt::print("{:<34} {:>14} {:>14}\n", "pictures", slow.pictures, fast.pictures);
    fmt::print("{:<34} {:>14.1f} {:>14.1f}\n", "pictures a second", slow.pictures / slow.session_s,
               fast.pictures / fast.session_s);
    fmt::print("{:<34} {:>14.1f} {:>14.1f}\n", "picture KiB a second", slow.picture_bytes / 1024.0 / slow.session_s,
               fast.picture_bytes / 1024.0 / fast.session_s);
    fmt::print("{:<34} {:>14} {:>14}\n", "connections", slow.connections, fast.connections);
    fmt::print("{:<34} {:>14.1f} {:>14.1f}\n", "daemon peak RSS, MiB", slow.peak_kb / 1024.0, fast.peak_kb / 1024.0);
    auto goal = [](const std::string& text, bool met) { fmt::print("goal {:<60} {}\n", text, met ? "met" : "missed"); };
    goal("the download completes on one connection, every byte equal", slow.download_equal && slow.connections == 1);
    goal("the relayed session streams without a reconnect", slow.connections == 1 && slow.pictures > 0);
    goal("the daemon's peak RSS stays under 150 MiB", slow.peak_kb > 0 && slow.peak_kb < kPeakGoalKb);
    return 0;
}
