// The daemon's idle cost: `tarq-agent run` against a quiet server on 127.0.0.1, then its CPU time and resident
// memory over a window between two heartbeat ticks. Runs under a temporary TARQ_ROOT and TARQ_TOOL_DIR and stops by
// itself.
//
//   idle_footprint [window_seconds]     (default 5, at most 8)
#include <fmt/core.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "config/config.hpp"
#include "session/timers.hpp"
#include "testing/agent_process.hpp"
#include "testing/sandbox.hpp"
#include "testing/ws_server.hpp"
#include "testing/enrolled_config.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tarq;

// Heartbeats come every 10 s, so the window starts just after one and must end before the next.
constexpr uint64_t kMaxWindowSecs = run::kDefaultHeartbeatSecs - 2;

// A device id whose first heartbeat comes 3 s in and whose first telemetry comes well after the window.
std::string quiet_device_id(uint64_t window_secs) {
    for (int i = 0;; ++i) {
        std::string id = "device-" + std::to_string(i);
        auto d = run::first_delays(id);
        if (d.heartbeat == 3 && d.telemetry > d.heartbeat + window_secs + 5) return id;
    }
}

// utime + stime of the process, in clock ticks (fields 14 and 15 of /proc/PID/stat).
long long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // The command name may hold spaces; the fields after it start past its closing parenthesis.
    auto close = line.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) stime = std::stoll(field);
    }
    return utime + stime;
}

// A field of /proc/PID/status in kB (e.g. "VmRSS"), or -1.
long long status_kb(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name + ":", 0) == 0) return std::atoll(line.c_str() + name.size() + 1);
    }
    return -1;
}

int measure(uint64_t window_secs) {
    testing::Sandbox sandbox;
    testing::WsServer server;  // no script: it greets nothing and sends nothing
    std::filesystem::path config_path = sandbox.dir() / "tarq" / "agent.toml";
    AgentConfig config = testing::enrolled_config(server.url(), quiet_device_id(window_secs));
    if (auto saved = save_agent_config(config, config_path); !saved.ok()) {
        fmt::print(stderr, "writing the configuration: {}\n", saved.error().chain_text());
        return 1;
    }

    testing::AgentProcess agent(std::filesystem::path(TARQ_BIN_DIR) / "tarq-agent",
                                {"run", "--config", config_path.string()}, sandbox.dir() / "agent.out");
    if (!server.wait_connections(1, 10s) || !server.connection(0)->wait_frames(4, 10s)) {
        fmt::print(stderr, "the daemon did not greet the server; its output:\n{}\n", agent.output());
        return 1;
    }
    auto peer = server.connection(0);
    if (!peer->next_of_type("heartbeat", 10s)) {
        fmt::print(stderr, "no heartbeat came; the daemon's output:\n{}\n", agent.output());
        return 1;
    }
    std::this_thread::sleep_for(200ms);  // let the tick's own work settle
    size_t frames_before = peer->frames().size();

    const double ticks_per_s = static_cast<double>(::sysconf(_SC_CLK_TCK));
    long long cpu0 = cpu_ticks(agent.pid());
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(window_secs));
    long long cpu1 = cpu_ticks(agent.pid());
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    long long rss_kb = status_kb(agent.pid(), "VmRSS");
    long long hwm_kb = status_kb(agent.pid(), "VmHWM");
    size_t frames_during = peer->frames().size() - frames_before;
    if (cpu0 < 0 || cpu1 < 0 || rss_kb < 0 || !agent.running()) {
        fmt::print(stderr, "the daemon went away during the window; its output:\n{}\n", agent.output());
        return 1;
    }

    double cpu_ms = static_cast<double>(cpu1 - cpu0) * 1000.0 / ticks_per_s;
    fmt::print("window_s        {:.2f}\n", elapsed);
    fmt::print("frames_in_window {}\n", frames_during);
    fmt::print("cpu_ms          {:.1f}  (resolution {:.0f} ms)\n", cpu_ms, 1000.0 / ticks_per_s);
    fmt::print("cpu_percent     {:.3f}\n", cpu_ms / 10.0 / elapsed);
    fmt::print("rss_mib         {:.2f}\n", static_cast<double>(rss_kb) / 1024.0);
    fmt::print("rss_peak_mib    {:.2f}\n", static_cast<double>(hwm_kb) / 1024.0);
    bool ok = cpu1 == cpu0 && rss_kb < 20 * 1024;
    fmt::print("goal (no CPU between ticks, RSS < 20 MiB): {}\n", ok ? "met" : "missed");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t window = 5;
    if (argc > 1) {
        char* end = nullptr;
        window = std::strtoull(argv[1], &end, 10);
        if (*end != '\0' || window == 0 || window > kMaxWindowSecs) {
            fmt::print(stderr, "usage: idle_footprint [window_seconds 1..{}]\n", kMaxWindowSecs);
            return 2;
        }
    }
    return measure(window);
}
