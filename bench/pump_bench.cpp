// Messages per second through the outbound queue and pump to a WebSocket reader on 127.0.0.1, beside a plain
// Beast write loop sending the same frames on the same kind of connection. The pump should reach at least 0.8 of
// the plain loop; each pump run reports its "ratio_to_plain".
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/bounded_queue.hpp"
#include "session/context.hpp"
#include "session/outbound.hpp"
#include "net/ws_client.hpp"
#include "testing/runner.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using tarq::AgentMessage;

constexpr int64_t kMessagesPerIteration = 20000;

// The plain loop's rate, measured first, that the pump runs are compared with.
double g_plain_rate = 0;

AgentMessage telemetry() {
    return AgentMessage{AgentMessage::Telemetry{"device-4f1c2a9e-bench", {}, tarq::Envelope{}}};
}

std::string telemetry_text() {
    std::string text;
    (void)telemetry().serialize(text);
    return text;
}

// Accepts one WebSocket connection on 127.0.0.1 and reads frames until it ends, counting them.
class Sink {
public:
    Sink() : thread_([this] { serve(); }) {}
    // The client closes its end first; one that never came is stood in for, so that the accept returns.
    ~Sink() {
        if (!accepted_.load()) {
            beast::error_code ec;
            tcp::socket knock(io_);
            knock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port()), ec);
        }
        thread_.join();
    }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    uint16_t port() const { return acceptor_.local_endpoint().port(); }

    // Waits until `n` frames in all have arrived (false if the connection ended first).
    bool wait_total(uint64_t n) {
        std::unique_lock lock(mutex_);
        target_.store(n);
        cv_.wait(lock, [&] { return received_.load() >= n || ended_; });
        return received_.load() >= n;
    }

private:
    void serve() {
        tcp::socket socket(io_);
        acceptor_.accept(socket);
        accepted_.store(true);
        websocket::stream<tcp::socket> ws(std::move(socket));
        beast::error_code ec;
        ws.accept(ec);
        beast::flat_buffer buffer;
        while (!ec) {
            ws.read(buffer, ec);
            if (ec) break;
            buffer.consume(buffer.size());
            // Wakes the waiter only when its count is reached, so the reader's own cost stays small.
            if (received_.fetch_add(1) + 1 == target_.load()) {
                std::lock_guard lock(mutex_);
                cv_.notify_all();
            }
        }
        std::lock_guard lock(mutex_);
        ended_ = true;
        cv_.notify_all();
    }

    asio::io_context io_;
    tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    std::atomic<uint64_t> received_{0};
    std::atomic<uint64_t> target_{0};
    std::atomic<bool> accepted_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    bool ended_ = false;
    std::thread thread_;
};

// The daemon's runtime on two workers, as in the session tests.
using tarq::testing::Runner;

asio::awaitable<std::shared_ptr<tarq::ws::Connection>> open(uint16_t port) {
    auto request = tarq::ws::parse_request("ws://127.0.0.1:" + std::to_string(port) + "/");
    if (!request.ok()) co_return nullptr;
    auto conn = co_await tarq::ws::connect(*request);
    co_return conn.ok() ? std::move(conn).value() : nullptr;
}

// Sets the counters; returns the rate.
double report(benchmark::State& state, int64_t total, std::chrono::steady_clock::duration elapsed, bool compare) {
    double rate = static_cast<double>(total) / std::chrono::duration<double>(elapsed).count();
    state.counters["msgs_per_s"] = rate;
    state.SetItemsProcessed(total);
    if (compare && g_plain_rate > 0) state.counters["ratio_to_plain"] = rate / g_plain_rate;
    return rate;
}

// The baseline: one thread writing each frame with a synchronous Beast write.
void BM_PlainBeastWrite(benchmark::State& state) {
    Sink sink;
    asio::io_context io;
    websocket::stream<beast::tcp_stream> ws(io);
    ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), sink.port()));
    ws.handshake("127.0.0.1", "/");
    ws.text(true);
    const std::string text = telemetry_text();
    int64_t total = 0;
    std::chrono::steady_clock::duration elapsed{};
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (int64_t i = 0; i < kMessagesPerIteration; ++i) ws.write(asio::buffer(text));
        total += kMessagesPerIteration;
        if (!sink.wait_total(static_cast<uint64_t>(total))) {
            state.SkipWithError("the reader went away");
            break;
        }
        elapsed += std::chrono::steady_clock::now() - t0;
    }
    ws.next_layer().close();
    g_plain_rate = report(state, total, elapsed, false);
}

asio::awaitable<void> write_loop(std::shared_ptr<tarq::ws::Connection> socket, std::string text, int64_t count) {
    for (int64_t i = 0; i < count; ++i) {
        if (!(co_await socket->write_text(text)).ok()) co_return;
    }
}

// The daemon's own connection written in an awaited loop with no queue: shows how much of the gap between the
// pump and the plain loop is the asynchronous write and how much the queue's hand-over.
void BM_ConnectionWriteLoop(benchmark::State& state) {
    Sink sink;
    Runner runner;
    auto strand = asio::make_strand(runner.executor());
    auto socket = asio::co_spawn(strand, open(sink.port()), asio::use_future).get();
    if (!socket) {
        state.SkipWithError("could not connect to the reader");
        return;
    }
    const std::string text = telemetry_text();
    int64_t total = 0;
    std::chrono::steady_clock::duration elapsed{};
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto loop = write_loop(socket, text, kMessagesPerIteration);
        asio::co_spawn(strand, std::move(loop), asio::use_future).get();
        total += kMessagesPerIteration;
        if (!sink.wait_total(static_cast<uint64_t>(total))) {
            state.SkipWithError("the reader went away");
            break;
        }
        elapsed += std::chrono::steady_clock::now() - t0;
    }
    socket->close();
    report(state, total, elapsed, true);
}

// Producers as plain threads (blocking send) or as tasks on the runtime (awaited send).
enum class Producers { threads, tasks };

asio::awaitable<void> produce_task(tarq::run::OutboundSender tx, int64_t count) {
    for (int64_t i = 0; i < count; ++i) {
        auto sent = co_await tx.send(telemetry());
        if (!sent.ok()) co_return;
    }
}

void pump_bench(benchmark::State& state, Producers kind) {
    const auto producers = static_cast<int>(state.range(0));
    Sink sink;
    Runner runner;
    auto strand = asio::make_strand(runner.executor());
    auto socket = asio::co_spawn(strand, open(sink.port()), asio::use_future).get();
    if (!socket) {
        state.SkipWithError("could not connect to the reader");
        return;
    }
    auto [tx, rx] = tarq::run::make_outbound_queue();
    auto pump = asio::co_spawn(strand,
                               tarq::run::outbound_pump(std::move(rx), socket,
                                                        std::make_shared<tarq::run::HelperRegistry>(),
                                                        std::make_shared<tarq::run::Undelivered>(nullptr)),
                               asio::use_future);
    const int64_t each = kMessagesPerIteration / producers;
    int64_t total = 0;
    std::chrono::steady_clock::duration elapsed{};
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (kind == Producers::threads) {
            std::vector<std::thread> threads;
            for (int p = 0; p < producers; ++p) {
                threads.emplace_back([sender = tx, each]() mutable {
                    for (int64_t i = 0; i < each; ++i) {
                        if (!sender.send_blocking(telemetry()).ok()) return;
                    }
                });
            }
            for (auto& t : threads) t.join();
        } else {
            std::vector<std::future<void>> tasks;
            for (int p = 0; p < producers; ++p) {
                auto task = produce_task(tx, each);
                tasks.push_back(runner.start(std::move(task)));
            }
            for (auto& t : tasks) t.get();
        }
        total += each * producers;
        if (!sink.wait_total(static_cast<uint64_t>(total))) {
            state.SkipWithError("the reader went away");
            break;
        }
        elapsed += std::chrono::steady_clock::now() - t0;
    }
    tx.reset();  // every sender gone and the queue drained: the pump ends
    pump.wait_for(5s);
    socket->close();
    report(state, total, elapsed, true);
}

void BM_PumpThreadProducers(benchmark::State& state) { pump_bench(state, Producers::threads); }
void BM_PumpTaskProducers(benchmark::State& state) { pump_bench(state, Producers::tasks); }

}  // namespace

// The baseline first: the pump runs read its rate.
BENCHMARK(BM_PlainBeastWrite)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectionWriteLoop)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PumpThreadProducers)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PumpTaskProducers)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
