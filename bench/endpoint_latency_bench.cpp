// Latency of the endpoint operations that stream, through the built daemon and a WebSocket server on 127.0.0.1:
//   ScriptOutputLatency: a line printed by a running script to its `script_output` frame at the server (goal: under
//     50 ms). The script stamps each line with the wall clock; the iteration time is the mean over its lines.
//   TerminalEchoRoundTrip: a key sent as `terminal_input` to the first `terminal_output` frame that echoes it, from
//     bash on a pseudo-terminal (goal: under 20 ms).
// The daemon runs under a temporary TARQ_ROOT, TARQ_TOOL_DIR, HOME and TMPDIR and is killed at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "common/base64.hpp"
#include "config/config.hpp"
#include "tarq/server_message.hpp"
#include "tarq/wire/json.hpp"
#include "testing/agent_process.hpp"
#include "testing/sandbox.hpp"
#include "testing/ws_server.hpp"
#include "testing/enrolled_config.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tarq;
using Clock = std::chrono::steady_clock;

wire::Value json(const testing::WsFrame& f) {
    auto v = wire::parse(f.data);
    return v.ok() ? *v : wire::Value();
}

// One daemon for the whole run.
struct Daemon {
    Daemon() {
        std::filesystem::create_directories(sandbox.dir() / "home");
        std::filesystem::create_directories(sandbox.dir() / "tmp");
        ::setenv("HOME", (sandbox.dir() / "home").c_str(), 1);
        ::setenv("TMPDIR", (sandbox.dir() / "tmp").c_str(), 1);
        ::setenv("SHELL", "/bin/bash", 1);
        AgentConfig config = testing::enrolled_config(server.url(), "device-bench");
        auto path = sandbox.dir() / "tarq" / "agent.toml";
        if (!save_agent_config(config, path).ok()) std::abort();
        agent = std::make_unique<testing::AgentProcess>(std::filesystem::path(TARQ_BIN_DIR) / "tarq-agent",
                                                        std::vector<std::string>{"run", "--config", path.string()},
                                                        sandbox.dir() / "agent.out");
        if (!server.wait_connections(1, 10s)) std::abort();
        peer = server.connection(0);
        if (!peer->next_of_type("patch_scan", 10s)) std::abort();
    }
    void send(const ServerMessage& m) { peer->send_text(m.to_json()); }

    testing::Sandbox sandbox;
    testing::WsServer server;
    std::unique_ptr<testing::AgentProcess> agent;
    std::shared_ptr<testing::WsPeer> peer;
};

Daemon& daemon_once() {
    static Daemon d;
    return d;
}

void ScriptOutputLatency(benchmark::State& state) {
    auto& d = daemon_once();
    int run = 0;
    double total_ms = 0;
    size_t lines = 0;
    for (auto _ : state) {
        std::string step = "bench-" + std::to_string(run++);
        d.send(ServerMessage{ServerMessage::RunScript{
            step, "bash", "for i in $(seq 10); do date +%s%N; sleep 0.01; done\n", 10, false, false}});
        double sum = 0;
        int n = 0;
        for (;;) {
            auto frame = d.peer->next_frame(10s);
            if (!frame) {
                state.SkipWithError("no script result");
                return;
            }
            auto type = frame->type();
            if (type == "script_result") break;
            if (type != "script_output") continue;
            auto v = json(*frame);
            auto printed = std::chrono::system_clock::time_point(
                std::chrono::nanoseconds(std::stoll(v.find("chunk")->as_string())));
            auto arrived = std::chrono::system_clock::now() - (Clock::now() - frame->at);
            sum += std::chrono::duration<double>(arrived - printed).count();
            ++n;
        }
        state.SetIterationTime(n > 0 ? sum / n : 0);
        total_ms += sum * 1000;
        lines += static_cast<size_t>(n);
    }
    state.counters["mean_ms"] = lines > 0 ? total_ms / static_cast<double>(lines) : 0;
}
BENCHMARK(ScriptOutputLatency)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void TerminalEchoRoundTrip(benchmark::State& state) {
    auto& d = daemon_once();
    d.send(ServerMessage{ServerMessage::TerminalRequest{"bench-term", std::nullopt, std::nullopt}});
    d.send(ServerMessage{ServerMessage::TerminalInput{"bench-term", base64::encode("echo ready\n")}});
    std::this_thread::sleep_for(500ms);  // the shell's start-up output passes
    while (d.peer->next_frame(50ms)) {
    }
    int key = 0;
    for (auto _ : state) {
        char c = static_cast<char>('a' + key++ % 26);
        auto sent = Clock::now();
        d.send(ServerMessage{ServerMessage::TerminalInput{"bench-term", base64::encode(std::string(1, c))}});
        for (;;) {
            auto frame = d.peer->next_frame(5s);
            if (!frame) {
                state.SkipWithError("no echo");
                return;
            }
            if (frame->type() != "terminal_output") continue;
            auto bytes = base64::decode(json(*frame).find("data_base64")->as_string());
            if (!bytes.ok() || bytes->find(c) == std::string::npos) continue;
            state.SetIterationTime(std::chrono::duration<double>(frame->at - sent).count());
            break;
        }
        if (key % 26 == 0)
            d.send(ServerMessage{ServerMessage::TerminalInput{"bench-term", base64::encode("\x15")}});  // kill line
    }
    d.send(ServerMessage{ServerMessage::TerminalClose{"bench-term"}});
    d.peer->next_of_type("terminal_closed", 5s);
}
BENCHMARK(TerminalEchoRoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
