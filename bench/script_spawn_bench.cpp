// The daemon's CPU, threads and memory over bursts of script runs: RUNS `echo` scripts ordered at once through a
// WebSocket server on 127.0.0.1, the daemon's own CPU time (user and system, not its children's) from /proc over the
// whole batch divided by the runs, the most threads it had while the batch ran, and its resident memory REST seconds
// after each batch against its memory at rest before the first. Goals: under 5 ms a run, every output and every
// result arriving exactly once, at most 128 threads, the memory after each batch at most twice that at rest. Each
// round is a fresh batch on the same daemon; CPU and time are the medians of the rounds, threads and memory the worst.
//
//   script_spawn_bench [RUNS [ROUNDS [REST [HOLD]]]]        this build's tarq-agent (1000 runs, 3 rounds, 15 s, 0 s)
//   TARQ_BENCH_AGENT=PATH script_spawn_bench [...]           this build's and PATH's, side by side
//
// HOLD seconds: each script sleeps that long before it prints, so that the whole batch is alive at once.
//
// Each daemon runs under a temporary TARQ_ROOT, TARQ_TOOL_DIR, HOME and TMPDIR and is killed at the end.
#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "config/config.hpp"
#include "tarq/server_message.hpp"
#include "tarq/wire/json.hpp"
#include "bench/bench_support.hpp"
#include "testing/agent_process.hpp"
#include "testing/sandbox.hpp"
#include "testing/scoped_env.hpp"
#include "testing/ws_server.hpp"
#include "testing/enrolled_config.hpp"

namespace {


using namespace std::chrono_literals;
using namespace tarq;
using bench::BenchFailure;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kGoalMs = 5.0;
constexpr long long kGoalThreads = 128;
constexpr double kGoalMemoryRatio = 2.0;
// How often the daemon's thread count is read while a batch runs.
constexpr auto kThreadSampling = 5ms;
// Far more than a batch needs on a loaded machine; a batch that takes longer has lost runs.
constexpr auto kBatchDeadline = 300s;
// After the last result: time for a duplicate output or result to show.
constexpr auto kDuplicateWatch = 1s;

[[noreturn]] void fail(const std::string& what, const testing::AgentProcess* agent = nullptr) {
    fmt::print(stderr, "script_spawn_bench: {}\n", what);
    if (agent != nullptr) fmt::print(stderr, "--- daemon output:\n{}\n", agent->output());
    throw BenchFailure(what);
}

// The process's own CPU time (its threads, not its reaped children), in milliseconds.
double cpu_ms(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The most threads `pid` has had since the watch began, read from /proc on a thread of the watch's own.
class ThreadPeak {
public:
    explicit ThreadPeak(pid_t pid) : pid_(pid), thread_([this] { watch(); }) {}
    ~ThreadPeak() {
        stop_ = true;
        thread_.join();
    }
    ThreadPeak(const ThreadPeak&) = delete;
    ThreadPeak& operator=(const ThreadPeak&) = delete;
    long long peak() const { return peak_.load(); }

private:
    void watch() {
        while (!stop_) {
            peak_.store(std::max(peak_.load(), bench::status_kib(pid_, "Threads")));
            std::this_thread::sleep_for(kThreadSampling);
        }
    }
    pid_t pid_;
    std::atomic<bool> stop_{false};
    std::atomic<long long> peak_{0};
    std::thread thread_;
};

wire::Value json(const testing::WsFrame& f) {
    auto v = wire::parse(f.data);
    return v.ok() ? std::move(v).value() : wire::Value();
}

struct Batch {
    double cpu_ms_per_run = 0;
    double seconds = 0;
    long long peak_threads = 0;
    long long rss_after_kib = 0;  // REST seconds after the last result
    bool outputs_once = true;  // each run's one output, its own text, once
    bool results_once = true;  // each run's result, exit code 0, once
};

// One daemon of `program` for all the rounds.
class Daemon {
public:
    Daemon(const fs::path& program, std::chrono::seconds rest, std::chrono::seconds hold) : rest_(rest), hold_(hold) {
        AgentConfig config = testing::enrolled_config(server_.url(), "device-bench");
        const auto path = sandbox_.dir() / "tarq" / "agent.toml";
        if (!save_agent_config(config, path).ok()) fail("cannot write the configuration");
        agent_ = std::make_unique<testing::AgentProcess>(program, std::vector<std::string>{"run", "--config", path.string()},
                                                         sandbox_.dir() / "agent.out");
        if (!server_.wait_connections(1, 30s)) fail("the daemon did not connect", agent_.get());
        peer_ = server_.connection(0);
        // The start-up work (greeting, inventory, patch scan) is over before the batch is measured.
        if (!peer_->next_of_type("patch_scan", 60s)) fail("no patch scan from the daemon", agent_.get());
        std::this_thread::sleep_for(1s);
        while (peer_->next_frame(100ms)) {
        }
        if (rest_.count() > 0) {
            std::this_thread::sleep_for(rest_);
            rss_at_rest_kib_ = bench::status_kib(agent_->pid(), "VmRSS");
        }
    }
    long long rss_at_rest_kib() const { return rss_at_rest_kib_; }

    // Each run's script: it prints its line after `hold` seconds, so that a batch's runs are alive together.
    std::string script(int i) const {
        return hold_.count() > 0 ? fmt::format("sleep {}\necho out-{}\n", hold_.count(), i) : fmt::format("echo out-{}\n", i);
    }

    Batch run(int round, int runs) {
        auto step = [&](int i) { return fmt::format("spawn-{}-{}", round, i); };
        const double cpu_before = cpu_ms(agent_->pid());
        auto threads = std::make_unique<ThreadPeak>(agent_->pid());
        const auto start = Clock::now();
        for (int i = 0; i < runs; ++i)
            peer_->send_text(ServerMessage{ServerMessage::RunScript{step(i), "sh", script(i), 60,
                                                                    false, false}}
                                 .to_json());
        std::map<std::string, std::vector<std::string>> outputs;
        std::map<std::string, std::vector<int64_t>> results;
        size_t result_count = 0;
        auto take = [&](const testing::WsFrame& frame) {
            const auto type = frame.type();
            if (type != "script_output" && type != "script_result") return;
            auto v = json(frame);
            const auto* id = v.find("step_id");
            if (id == nullptr || !id->is_string()) return;
            if (type == "script_output") {
                const auto* chunk = v.find("chunk");
                outputs[id->as_string()].push_back(chunk && chunk->is_string() ? chunk->as_string() : "");
            } else {
                const auto* code = v.find("exit_code");
                int64_t exit_code = -1;
                if (code && code->kind() == wire::Value::Kind::u64) exit_code = static_cast<int64_t>(code->as_u64());
                if (code && code->kind() == wire::Value::Kind::i64) exit_code = code->as_i64();
                results[id->as_string()].push_back(exit_code);
                ++result_count;
            }
        };
        const auto deadline = start + kBatchDeadline;
        while (result_count < static_cast<size_t>(runs)) {
            auto frame = peer_->next_frame(1s);
            if (frame) take(*frame);
            if (Clock::now() > deadline)
                fail(fmt::format("{} of {} results after {} s", result_count, runs, kBatchDeadline.count()),
                     agent_.get());
        }
        Batch batch;
        batch.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        batch.cpu_ms_per_run = (cpu_ms(agent_->pid()) - cpu_before) / runs;
        batch.peak_threads = threads->peak();
        threads.reset();
        for (auto end = Clock::now() + kDuplicateWatch; Clock::now() < end;)
            if (auto frame = peer_->next_frame(100ms)) take(*frame);
        for (int i = 0; i < runs; ++i) {
            const auto& out = outputs[step(i)];
            const auto& res = results[step(i)];
            batch.outputs_once = batch.outputs_once && out.size() == 1 && out[0] == fmt::format("out-{}\n", i);
            batch.results_once = batch.results_once && res.size() == 1 && res[0] == 0;
        }
        batch.outputs_once = batch.outputs_once && outputs.size() == static_cast<size_t>(runs);
        batch.results_once = batch.results_once && results.size() == static_cast<size_t>(runs);
        if (rest_.count() > 0) {
            std::this_thread::sleep_for(rest_ - kDuplicateWatch);
            batch.rss_after_kib = bench::status_kib(agent_->pid(), "VmRSS");
        }
        return batch;
    }

private:
    static fs::path made(const fs::path& dir) {
        fs::create_directories(dir);
        return dir;
    }
    testing::Sandbox sandbox_;
    // Until the daemon is gone: the next one's sandbox is made in the temporary directory of before.
    testing::ScopedEnv home_{"HOME", made(sandbox_.dir() / "home").string()};
    testing::ScopedEnv tmp_{"TMPDIR", made(sandbox_.dir() / "tmp").string()};
    testing::WsServer server_;
    std::unique_ptr<testing::AgentProcess> agent_;
    std::shared_ptr<testing::WsPeer> peer_;
    std::chrono::seconds rest_;
    std::chrono::seconds hold_;
    long long rss_at_rest_kib_ = 0;
};

double mib(long long kib) { return static_cast<double>(kib) / 1024.0; }

struct Figures {
    std::string name;
    long long rss_at_rest_kib = 0;
    std::vector<Batch> rounds;
    double median_cpu() const {
        std::vector<double> v;
        for (const auto& b : rounds) v.push_back(b.cpu_ms_per_run);
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
    }
    double median_seconds() const {
        std::vector<double> v;
        for (const auto& b : rounds) v.push_back(b.seconds);
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
    }
    long long most(long long Batch::*figure) const {
        long long m = 0;
        for (const auto& b : rounds) m = std::max(m, b.*figure);
        return m;
    }
    double memory_ratio() const {
        return rss_at_rest_kib > 0 ? static_cast<double>(most(&Batch::rss_after_kib)) / static_cast<double>(rss_at_rest_kib)
                                   : 0;
    }
    bool all(bool Batch::*flag) const {
        return std::all_of(rounds.begin(), rounds.end(), [&](const Batch& b) { return b.*flag; });
    }
};

Figures measure(const std::string& name, const fs::path& program, int runs, int rounds, std::chrono::seconds rest,
                std::chrono::seconds hold) {
    fmt::print("{}: {}\n", name, program.string());
    std::fflush(stdout);
    Daemon daemon(program, rest, hold);
    Figures figures{name, daemon.rss_at_rest_kib(), {}};
    if (rest.count() > 0) fmt::print("  at rest: {:.1f} MiB\n", mib(figures.rss_at_rest_kib));
    for (int r = 0; r < rounds; ++r) {
        figures.rounds.push_back(daemon.run(r, runs));
        const auto& b = figures.rounds.back();
        fmt::print("  round {}: {:.2f} ms of daemon CPU a run, {:.1f} s for {} runs, {} threads at most", r + 1,
                   b.cpu_ms_per_run, b.seconds, runs, b.peak_threads);
        if (rest.count() > 0) fmt::print(", {:.1f} MiB {} s after", mib(b.rss_after_kib), rest.count());
        fmt::print("\n");
        std::fflush(stdout);
    }
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view usage = "script_spawn_bench [runs 1..10000] [rounds 1..20] [rest_seconds 0..600] [hold_seconds 0..60]";
    auto number = [&](int i, long fallback, long lo, long hi) {
        return bench::argument(argc, argv, i, fallback, lo, hi, usage);
    };
    const int runs = static_cast<int>(number(1, 1000, 1, 10000));
    const int rounds = static_cast<int>(number(2, 3, 1, 20));
    // Far enough past the kept results' age and the pool's idle threads for what a burst left to be let go.
    const auto rest = std::chrono::seconds(number(3, 15, 0, 600));
    const auto hold = std::chrono::seconds(number(4, 0, 0, 60));
    ::setenv("NO_COLOR", "1", 1);
    std::vector<std::pair<std::string, fs::path>> builds = {{"this build", fs::path(TARQ_BIN_DIR) / "tarq-agent"}};
    if (const char* other = std::getenv("TARQ_BENCH_AGENT"); other && *other)
        builds.emplace_back("TARQ_BENCH_AGENT", fs::path(other));

    std::vector<Figures> figures;
    try {
        for (const auto& [name, program] : builds) figures.push_back(measure(name, program, runs, rounds, rest, hold));
    } catch (const BenchFailure&) {
        return 1;
    }
    fmt::print("\n{:<40}", fmt::format("{} echo runs ordered at once", runs));
    for (const auto& f : figures) fmt::print(" {:>18}", f.name);
    fmt::print("\n{:<40}", "daemon CPU a run, ms (median)");
    for (const auto& f : figures) fmt::print(" {:>18.2f}", f.median_cpu());
    fmt::print("\n{:<40}", "wall time of the batch, s (median)");
    for (const auto& f : figures) fmt::print(" {:>18.1f}", f.median_seconds());
    fmt::print("\n{:<40}", "threads during a batch (most)");
    for (const auto& f : figures) fmt::print(" {:>18}", f.most(&Batch::peak_threads));
    if (rest.count() > 0) {
        fmt::print("\n{:<40}", "memory at rest, MiB");
        for (const auto& f : figures) fmt::print(" {:>18.1f}", mib(f.rss_at_rest_kib));
        fmt::print("\n{:<40}", fmt::format("memory {} s after a batch, MiB (most)", rest.count()));
        for (const auto& f : figures) fmt::print(" {:>18.1f}", mib(f.most(&Batch::rss_after_kib)));
        fmt::print("\n{:<40}", "  against memory at rest");
        for (const auto& f : figures) fmt::print(" {:>17.2f}x", f.memory_ratio());
    }
    fmt::print("\n{:<40}", "every output exactly once");
    for (const auto& f : figures) fmt::print(" {:>18}", f.all(&Batch::outputs_once) ? "yes" : "no");
    fmt::print("\n{:<40}", "every result exactly once, exit code 0");
    for (const auto& f : figures) fmt::print(" {:>18}", f.all(&Batch::results_once) ? "yes" : "no");
    fmt::print("\n");
    const auto& mine = figures.front();
    const bool met = mine.median_cpu() < kGoalMs && mine.all(&Batch::outputs_once) && mine.all(&Batch::results_once);
    fmt::print("goal {:<60} {}\n", fmt::format("this build: under {} ms of daemon CPU a run, each once", kGoalMs),
               met ? "met" : "missed");
    fmt::print("goal {:<60} {}\n", fmt::format("this build: at most {} threads during a batch", kGoalThreads),
               mine.most(&Batch::peak_threads) <= kGoalThreads ? "met" : "missed");
    if (rest.count() > 0)
        fmt::print("goal {:<60} {}\n",
                   fmt::format("this build: {} s after each batch, at most {}x the memory at rest", rest.count(),
                               kGoalMemoryRatio),
                   mine.memory_ratio() <= kGoalMemoryRatio ? "met" : "missed");
    return 0;
}
