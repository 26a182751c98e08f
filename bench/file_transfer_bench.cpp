// File transfer speed, each beside a plain baseline:
// - download: MiB/s of file data through download_file_task, the outbound queue and pump to a WebSocket reader on
//   127.0.0.1, against a plain Beast write loop that sends the same chunk messages (base64 and JSON included);
// - upload: MiB/s of file data through begin/write/finish (decode, write, rename) against a plain write loop;
// - archive: a 10,000-file tree zipped in memory against `zip -r` of the same tree (when /usr/bin/zip exists).
// Each run reports "ratio_to_plain" (or "ratio_to_zip_cli").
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
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include "common/base64.hpp"
#include "common/bounded_queue.hpp"
#include "net/ws_client.hpp"
#include "operations/file_transfer.hpp"
#include "session/context.hpp"
#include "session/outbound.hpp"
#include "common/runtime.hpp"
#include "testing/sandbox.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
namespace ft = tarq::file_transfer;
using tcp = asio::ip::tcp;
using tarq::AgentMessage;

// Exactly 1,024 chunks of 49,152 bytes, so there is no short last chunk.
constexpr size_t kDownloadBytes = 48ull << 20;  // under the 50 MiB download limit
constexpr size_t kUploadBytes = 64ull << 20;
constexpr int kTreeDirs = 100, kFilesPerDir = 100;

// Left by the baselines for the runs after them: the first two in MiB/s, g_zip_cli in milliseconds
// per archive. 0 means that the baseline has not run, for example because a filter left it out,
// and then no ratio is reported. The library may call a benchmark several times; the last call's
// figure stays.
double g_plain_download = 0, g_plain_upload = 0, g_zip_cli = 0;

// Repeatable content that differs from chunk to chunk: i * 131 alone repeats every 256 bytes, and
// i / 977 shifts it by one every 977. So s[1] is 131, s[2] is 262 & 0xFF = 6, and the second chunk
// of 49,152 bytes starts with 50 where the first starts with 0.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    return s;
}

// A directory for the benchmark's files, removed at exit.
const fs::path& work_dir() {
    static const fs::path dir = [] {
        std::string templ = (fs::temp_directory_path() / "tarq-ft-bench-XXXXXX").string();
        // mkdtemp replaces the six X in `templ` itself, so `templ` holds the real name afterwards.
        if (::mkdtemp(templ.data()) == nullptr) std::abort();
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(work_dir(), ec);
        });
        return fs::path(templ);
    }();
    return dir;
}

tarq::runtime::Runtime& rt() {
    // Built at the first call and kept, so repeated calls of a benchmark do not set up a new
    // runtime.
    static auto runtime = std::move(tarq::runtime::Runtime::build(2)).value();
    return *runtime;
}

// Accepts one WebSocket connection on 127.0.0.1 and reads frames until it ends, counting them.
class Sink {
public:
    // port() is valid and a client can connect as soon as the constructor returns: acceptor_ is
    // bound and listening before the thread starts, and an early connection waits in the backlog.
    Sink() : thread_([this] { serve(); }) {}
    // If no client ever came, the thread is still blocked in accept(). A throwaway connection
    // releases it, and its closing at the end of the block makes the WebSocket handshake fail, so
    // serve() returns. With a real client, join() waits until that connection ends, so the
    // client's side must be closed first.
    ~Sink() {
        if (!accepted_.load()) {
            beast::error_code ec;
            tcp::socket knock(io_);
            knock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port()), ec);
        }
        thread_.join();
    }
    uint16_t port() const { return acceptor_.local_endpoint().port(); }
    // Waits for a total since the connection opened, not for n more frames, so callers pass a
    // counter that they keep across iterations. False means that the connection ended short of n.
    bool wait_total(uint64_t n) {
        std::unique_lock lock(mutex_);
        // The target is stored before received_ is checked, while serve() adds to received_ before
        // it loads the target. At least one side therefore sees the other's value, and the last
        // frame cannot pass unnoticed.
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
            // The lock is taken for the frame that reaches the target, not for each frame, which
            // keeps counting cheap. Taking it also means that a waiter is either already asleep in
            // wait() or has yet to check the count, so the notification is not lost.
            if (received_.fetch_add(1) + 1 == target_.load()) {
                std::lock_guard lock(mutex_);
                cv_.notify_all();
            }
        }
        // Reached after a failed handshake as well as after a failed read, so a waiter wakes up
        // with false instead of waiting for frames that cannot come.
        std::lock_guard lock(mutex_);
        ended_ = true;
        cv_.notify_all();
    }

    asio::io_context io_;
    tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    std::atomic<uint64_t> received_{0}, target_{0};
    std::atomic<bool> accepted_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    bool ended_ = false;
    // Declared last, so that the members which serve() uses are built before the thread starts.
    std::thread thread_;
};

// Written at the first call. The benchmarks call it once before their timed loop, so that making
// the file is not timed.
const std::string& download_file() {
    static const std::string path = [] {
        std::string p = (work_dir() / "download.bin").string();
        tarq::testing::write_file(p, pattern(kDownloadBytes));
        return p;
    }();
    return path;
}

// The whole file, read as the daemon reads it: one buffer of its size.
std::string read_whole(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string out(static_cast<size_t>(fs::file_size(path)), '\0');
    size_t at = 0;
    // read() may return less than asked, so the loop goes on from `at`. An error or an early end
    // of the file stops it, and the resize below keeps just what was read.
    while (at < out.size()) {
        ssize_t n = ::read(fd, out.data() + at, out.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
    }
    ::close(fd);
    out.resize(at);
    return out;
}

// Start, the chunks, end and result.
constexpr uint64_t kDownloadFrames = (kDownloadBytes + 49'151) / 49'152 + 3;

// Works from the time that the caller has summed over its iterations, reports the rate as a
// counter and returns it for the ratios.
double mib_per_s(benchmark::State& state, uint64_t bytes, std::chrono::steady_clock::duration elapsed) {
    double rate = static_cast<double>(bytes) / (1 << 20) / std::chrono::duration<double>(elapsed).count();
    state.counters["MiB_per_s"] = rate;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    return rate;
}

// The baseline: read the file, then for each chunk encode, serialize and write it with a synchronous Beast write.
void BM_DownloadPlainBeastLoop(benchmark::State& state) {
    Sink sink;
    asio::io_context io;
    websocket::stream<beast::tcp_stream> ws(io);
    ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), sink.port()));
    ws.handshake("127.0.0.1", "/");
    ws.text(true);
    download_file();
    uint64_t frames = 0, bytes = 0;
    std::chrono::steady_clock::duration elapsed{};
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        std::string content = read_whole(download_file());
        uint32_t seq = 0;
        for (size_t at = 0; at < content.size(); at += 49'152, ++seq) {
            AgentMessage chunk{AgentMessage::FileDownloadChunk{
                "device-bench", "s1", "6f1c2a9e-0000-4000-8000-000000000001", seq,
                tarq::base64::encode(std::string_view(content).substr(at, 49'152)), tarq::Envelope{}}};
            std::string text;
            (void)chunk.serialize(text);
            ws.write(asio::buffer(text));
            ++frames;
        }
        // The clock stops when the reader has the frames, not when the last write returns and data
        // may still sit in socket buffers. BM_DownloadThroughSession measures to the same point,
        // so the two rates can be compared.
        if (!sink.wait_total(frames)) {
            state.SkipWithError("the reader went away");
            break;
        }
        elapsed += std::chrono::steady_clock::now() - t0;
        bytes += content.size();
    }
    // Closes the TCP connection without a WebSocket closing handshake. The sink's read then fails,
    // its thread ends and ~Sink can join it.
    ws.next_layer().close();
    g_plain_download = mib_per_s(state, bytes, elapsed);
}

// Gives null when the address does not parse or the connection fails; the caller turns that into a
// skipped benchmark.
asio::awaitable<std::shared_ptr<tarq::ws::Connection>> open(uint16_t port) {
    auto request = tarq::ws::parse_request("ws://127.0.0.1:" + std::to_string(port) + "/");
    if (!request.ok()) co_return nullptr;
    auto conn = co_await tarq::ws::connect(*request);
    co_return conn.ok() ? std::move(conn).value() : nullptr;
}

// The daemon's road: the download task sends into the outbound queue; the pump writes to the socket.
void BM_DownloadThroughSession(benchmark::State& state) {
    Sink sink;
    auto strand = asio::make_strand(rt().executor());
    auto socket = asio::co_spawn(strand, open(sink.port()), asio::use_future).get();
    if (!socket) {
        state.SkipWithError("could not connect to the reader");
        return;
    }
    download_file();
    auto [tx, rx] = tarq::run::make_outbound_queue();
    // The pump shares the socket's strand and runs beside the download tasks, over all iterations.
    // Its future is kept so that the end of the benchmark can wait for it.
    auto pump = asio::co_spawn(strand,
                               tarq::run::outbound_pump(std::move(rx), socket,
                                                        std::make_shared<tarq::run::HelperRegistry>(),
                                                        std::make_shared<tarq::run::Undelivered>(nullptr)),
                               asio::use_future);
    uint64_t frames = 0, bytes = 0;
    std::chrono::steady_clock::duration elapsed{};
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto task = ft::download_file_task("device-bench", "s1", ft::new_uuid_v4(), download_file(), false, tx);
        asio::co_spawn(rt().executor(), std::move(task), asio::use_future).get();
        // 1,024 chunks and 3 other frames make 1,027 per download. The number must match what the
        // task sends: a smaller one would stop the clock early, and a larger one would wait for
        // frames that do not come.
        frames += kDownloadFrames;
        if (!sink.wait_total(frames)) {
            // The library requires leaving the loop after SkipWithError. The break comes before
            // time and bytes are added, so the failed iteration does not enter the rate.
            state.SkipWithError("the reader went away");
            break;
        }
        elapsed += std::chrono::steady_clock::now() - t0;
        bytes += kDownloadBytes;
    }
    // The order matters: giving up the sender lets the pump run out of messages, it then has up to
    // 5 seconds to finish, and only after that is the socket closed. The closing ends the sink's
    // read, which ~Sink needs to join its thread.
    tx.reset();
    pump.wait_for(std::chrono::seconds(5));
    socket->close();
    double rate = mib_per_s(state, bytes, elapsed);
    if (g_plain_download > 0) state.counters["ratio_to_plain"] = rate / g_plain_download;
}

// Encoded once and kept, so that the sender's share of the base64 work is not timed as part of an
// upload.
const std::vector<std::string>& upload_chunks() {
    static const std::vector<std::string> chunks = [] {
        std::string content = pattern(kUploadBytes);
        std::vector<std::string> out;
        for (size_t at = 0; at < content.size(); at += ft::kMaxChunkBytes)
            out.push_back(tarq::base64::encode(std::string_view(content).substr(at, ft::kMaxChunkBytes)));
        return out;
    }();
    return chunks;
}

// The baseline: the same bytes written in chunks of the same size to a new file, closed and renamed.
void BM_UploadPlainWriteLoop(benchmark::State& state) {
    const std::string content = pattern(kUploadBytes);
    // Argument 0 writes the raw bytes; argument 1 decodes the base64 chunks first, which shows
    // what decoding adds. Only the raw figure becomes the baseline for BM_UploadChunked.
    const bool decode = state.range(0) != 0;
    upload_chunks();
    const std::string temp = (work_dir() / "plain.part").string(), target = (work_dir() / "plain.bin").string();
    uint64_t bytes = 0;
    std::chrono::steady_clock::duration elapsed{};
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        // O_EXCL refuses a file that exists. It works in each iteration because the rename below
        // moves the temporary file away, over the target of the iteration before.
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (decode) {
            for (const auto& c : upload_chunks()) {
                auto data = tarq::base64::decode(c);
                (void)tarq::fs_util::write_all(fd, *data);
            }
        } else {
            for (size_t at = 0; at < content.size(); at += ft::kMaxChunkBytes)
                (void)tarq::fs_util::write_all(fd, std::string_view(content).substr(at, ft::kMaxChunkBytes));
        }
        ::close(fd);
        ::rename(temp.c_str(), target.c_str());
        elapsed += std::chrono::steady_clock::now() - t0;
        bytes += content.size();
    }
    double rate = mib_per_s(state, bytes, elapsed);
    if (!decode) g_plain_upload = rate;
}

// One whole upload: begin gives the state, each chunk is awaited before the next is started, seq
// counts from 0, and finish takes the state over. The first error ends the upload and is returned.
asio::awaitable<tarq::Status> upload_once(std::string dir) {
    auto begun = ft::begin_file_transfer(dir, "upload.bin", ft::new_uuid_v4(), kUploadBytes);
    auto upload = co_await std::move(begun);
    if (!upload.ok()) co_return std::move(upload).error();
    uint32_t seq = 0;
    for (const auto& c : upload_chunks()) {
        auto writing = ft::write_transfer_chunk(*upload, seq++, c);
        auto written = co_await std::move(writing);
        if (!written.ok()) co_return written;
    }
    auto finishing = ft::finish_file_transfer(std::move(upload).value(), true);
    auto finished = co_await std::move(finishing);
    if (!finished.ok()) co_return std::move(finished).error();
    co_return tarq::Status{};
}

// The chunked upload's own steps, one awaited chunk at a time, as the dispatcher runs them.
void BM_UploadChunked(benchmark::State& state) {
    upload_chunks();
    uint64_t bytes = 0;
    std::chrono::steady_clock::duration elapsed{};
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto status = rt().block_on(upload_once(work_dir().string()));
        if (!status.ok()) {
            state.SkipWithError(status.error().chain_text().c_str());
            break;
        }
        elapsed += std::chrono::steady_clock::now() - t0;
        bytes += kUploadBytes;
    }
    double rate = mib_per_s(state, bytes, elapsed);
    if (g_plain_upload > 0) state.counters["ratio_to_plain"] = rate / g_plain_upload;
}

// 100 folders of 100 files each, 200 to 4,000 bytes of text-like content.
const std::string& tree() {
    static const std::string root = [] {
        fs::path r = work_dir() / "tree";
        std::string line = "the quick brown fox jumps over the lazy dog 0123456789\n";
        for (int d = 0; d < kTreeDirs; ++d) {
            fs::path dir = r / ("dir" + std::to_string(d));
            fs::create_directories(dir);
            for (int f = 0; f < kFilesPerDir; ++f) {
                std::string body;
                // Gives 4 to 73 lines, depending only on d and f, so each run zips the same tree.
                // dir0/file0.txt has 4 lines of 56 bytes, 224 in all.
                for (int k = 0; k < 4 + (d * 7 + f * 13) % 70; ++k) body += std::to_string(k) + line;
                tarq::testing::write_file(dir / ("file" + std::to_string(f) + ".txt"), body);
            }
        }
        return r.string();
    }();
    return root;
}

void BM_ZipCli(benchmark::State& state) {
    if (::access("/usr/bin/zip", X_OK) != 0) {
        state.SkipWithError("/usr/bin/zip is not installed");
        return;
    }
    // Placed beside the tree, not in it, so that the archive does not take itself in.
    const std::string out = (work_dir() / "cli.zip").string();
    const std::string cmd = "cd " + tree() + " && /usr/bin/zip -q -r -6 " + out + " . >/dev/null 2>&1";
    std::chrono::steady_clock::duration elapsed{};
    int64_t runs = 0;
    for (auto _ : state) {
        // zip -r updates an archive that already exists, so the old one is removed first, before
        // the clock starts.
        fs::remove(out);
        auto t0 = std::chrono::steady_clock::now();
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("zip -r failed");
            break;
        }
        elapsed += std::chrono::steady_clock::now() - t0;
        ++runs;
    }
    if (runs > 0) {
        g_zip_cli = std::chrono::duration<double, std::milli>(elapsed).count() / static_cast<double>(runs);
        state.counters["ms_per_archive"] = g_zip_cli;
        state.counters["archive_bytes"] = static_cast<double>(fs::file_size(out));
    }
}

void BM_ZipDirectory(benchmark::State& state) {
    // Builds the tree ahead of the loop; otherwise the first iteration could include writing
    // 10,000 files.
    tree();
    std::chrono::steady_clock::duration elapsed{};
    int64_t runs = 0;
    size_t size = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto archive = ft::zip_directory(tree());
        if (!archive.ok()) {
            state.SkipWithError(archive.error().chain_text().c_str());
            break;
        }
        elapsed += std::chrono::steady_clock::now() - t0;
        size = archive->bytes.size();
        ++runs;
    }
    if (runs > 0) {
        double ms = std::chrono::duration<double, std::milli>(elapsed).count() / static_cast<double>(runs);
        state.counters["ms_per_archive"] = ms;
        state.counters["archive_bytes"] = static_cast<double>(size);
        // This divides times, so below 1 is faster than zip: 300 ms against 400 ms gives 0.75.
        // ratio_to_plain divides rates, and there above 1 is faster.
        if (g_zip_cli > 0) state.counters["ratio_to_zip_cli"] = ms / g_zip_cli;
    }
}

}  // namespace

// Each baseline first: the runs after it read its figure.
BENCHMARK(BM_DownloadPlainBeastLoop)->UseRealTime()->Unit(benchmark::kMillisecond);
// Real time is used because much of the work runs on other threads, or in a child process for zip,
// while the benchmark's own thread waits; its CPU time would miss that work.
BENCHMARK(BM_DownloadThroughSession)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadPlainWriteLoop)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadChunked)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZipCli)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZipDirectory)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
