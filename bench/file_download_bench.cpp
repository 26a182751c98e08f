// Downloads and listings through the built daemon: `tarq-agent run` against a WebSocket server on 127.0.0.1 is
// ordered many downloads of one large file at once (read as they come, then against a server that reads nothing),
// then listings of large folders, each in a fresh daemon. It
// prints the total time, whether every byte came in order, and the daemon's peak resident memory, with the goals;
// given another build, it runs that one too and prints both side by side. Runs under a temporary TARQ_ROOT and
// TARQ_TOOL_DIR and stops by itself.
//
//   file_download_bench [downloads] [file_mib] [entries]   (defaults 50, 20 and 100000)
//   TARQ_BENCH_AGENT=PATH file_download_bench             (also run another build of tarq-agent, side by side)
//   file_download_bench speed [mib] [upload|download]     (chunked uploads and downloads of `mib` MiB each way,
//                                                           default 1024, beside a plain loopback TCP copy: MiB/s
//                                                           and the daemon's CPU seconds per GiB)
#include <fmt/core.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>

#include "common/base64.hpp"
#include "config/config.hpp"
#include "tarq/wire/json.hpp"
#include "bench/bench_support.hpp"
#include "testing/agent_process.hpp"
#include "testing/sandbox.hpp"
#include "testing/scoped_env.hpp"
#include "testing/ws_server.hpp"
#include "testing/enrolled_config.hpp"

namespace {

using namespace tarq::bench;

using namespace std::chrono_literals;
using namespace tarq;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The limit starts afresh for each frame, so a run may last far longer than this as long as frames
// keep coming.
constexpr auto kIdleReply = 120s;  // the longest quiet spell a reply may take
constexpr auto kPausedFor = 5s;    // how long the downloads are left against a server that reads nothing
// 24 files of 50 MiB are 1,200 MiB of data against a peak goal of 150 MiB, so a daemon that held
// the files whole while it waits would miss the goal by far.
constexpr size_t kPausedDownloads = 24, kPausedBytes = 50u << 20;
// In KiB, the unit of VmHWM: 150 * 1024 is 153,600. The goal lines in main spell out 150 and 100
// MiB as text, so a change here needs the same change there.
constexpr long long kDownloadPeakGoalKib = 150 * 1024, kListingPeakGoalKib = 100 * 1024;

// One daemon of `program` connected to its own server, in a sandbox of its own.
class Daemon {
public:
    // Sets things up in the order that the daemon needs: folders, then a configuration that holds
    // the server's address, then the process, then its connection. It returns once a patch_scan
    // frame has come, so a measurement starts after that; whatever came before that frame is
    // dropped.
    explicit Daemon(const fs::path& program) : server_(nullptr, forgetting()) {
        for (const auto& d : {home_, tmp_, data()}) fs::create_directories(d);
        AgentConfig config = testing::enrolled_config(server_.url(), "device-downloads");
        const fs::path config_path = sandbox_.dir() / "agent.toml";
        // A failure here throws directly instead of through fail(), which reads the output of
        // agent_ and so needs the process to have been started.
        if (auto saved = save_agent_config(config, config_path); !saved.ok())
            throw BenchFailure("writing the configuration: " + saved.error().chain_text());
        agent_.emplace(program, std::vector<std::string>{"run", "--config", config_path.string()},
                       sandbox_.dir() / "agent.out");
        if (!server_.wait_connections(1, 60s)) fail("the daemon did not connect");
        peer_ = server_.connection(0);
        (void)next_of("patch_scan");
    }

    fs::path data() const { return sandbox_.dir() / "data"; }
    testing::WsPeer& peer() { return *peer_; }
    pid_t pid() const { return agent_->pid(); }
    // VmHWM is the kernel's high-water mark of resident memory, so it covers the daemon's startup
    // too and must be read while the process still runs. A fresh Daemon per measurement keeps one
    // run's peak out of the next.
    long long peak_kib() const { return status_kib(agent_->pid(), "VmHWM"); }

    // The next frame, whatever its type, as JSON.
    wire::Value next() {
        // Blocks until a frame comes. Silence beyond the limit and text that does not parse both
        // end the run through fail(), so callers get a parsed value and need no check of their
        // own.
        auto frame = peer_->next_frame(std::chrono::duration_cast<std::chrono::milliseconds>(kIdleReply));
        if (!frame) fail("the daemon went quiet");
        auto v = wire::parse(frame->data);
        if (!v.ok()) fail("a frame that is not JSON");
        return std::move(v).value();
    }
    // Drops each frame of another type on the way, so it suits a caller that waits for one answer.
    // run_downloads uses next() instead, since it must see the chunks as well as the results.
    wire::Value next_of(const std::string& type) {
        for (;;) {
            auto v = next();
            if (str(v, "type") == type) return v;
        }
    }

    // Prints the message and the tail of the daemon's output itself, because the handlers in main
    // and run_speed just return 1. The tail is at most 4,000 characters: from an output of 10,000
    // it starts at 6,000, and a shorter one is printed from 0.
    [[noreturn]] void fail(const std::string& what) const {
        const auto out = agent_->output();
        fmt::print(stderr, "{}\nthe daemon's last output:\n{}\n", what,
                   out.substr(out.size() > 4000 ? out.size() - 4000 : 0));
        throw BenchFailure(what);
    }

private:
    static testing::WsServer::Options forgetting() {
        testing::WsServer::Options options;
        options.forget_taken_frames = true;  // a gigabyte passes through
        options.whole_frames = true;         // a message in one frame, as servers send them
        return options;
    }

    // Members are built from top to bottom and destroyed in reverse, and the order matters: home_
    // and tmp_ need sandbox_, and both variables must be set before agent_ starts so that the
    // daemon can inherit them. At the end agent_ goes before server_, and sandbox_ goes last.
    testing::Sandbox sandbox_;
    fs::path home_ = sandbox_.dir() / "home", tmp_ = sandbox_.dir() / "tmp";
    testing::ScopedEnv home_env_{"HOME", home_.string()};
    testing::ScopedEnv tmp_env_{"TMPDIR", tmp_.string()};
    testing::WsServer server_;
    // Optional because the process can start only after the constructor has written the
    // configuration with the server's address.
    std::optional<testing::AgentProcess> agent_;
    std::shared_ptr<testing::WsPeer> peer_;
};

// The default values count as a failed run: equal starts false, and a peak of 0 misses the memory
// goal in main.
struct DownloadFigures {
    double seconds = 0;
    bool equal = false;
    long long peak_kib = 0;
};

// Orders the downloads at once over one connection and sorts the mixed frames by transfer_id. The
// time runs from the first request to the last result and includes this process's own decoding and
// comparing, so it serves to compare builds rather than to give the daemon's time alone.
DownloadFigures run_downloads(const fs::path& program, size_t downloads, size_t bytes) {
    Daemon daemon(program);
    const std::string content = pattern(bytes);
    const fs::path file = daemon.data() / "payload.bin";
    testing::write_file(file, content);
    const std::string request = R"({"type":"file_download_request","session_id":"s1","remote_path":)" +
                                json_string(file.string()) + R"(,"as_archive":false})";
    // State of one transfer: `at` is the offset in the content where its next chunk must fit, and
    // next_seq is the number which that chunk must carry.
    struct Received {
        size_t at = 0;
        uint64_t next_seq = 0;
        bool equal = true, ended = false;
    };
    std::map<std::string, Received> received;
    const auto t0 = Clock::now();
    for (size_t i = 0; i < downloads; ++i) daemon.peer().send_text(request);
    size_t results = 0;
    // Counts file_download_result frames whatever they report, so a result that tells of a failure
    // still ends the wait; the failure then shows up in `equal`.
    while (results < downloads) {
        auto v = daemon.next();
        const std::string type = str(v, "type");
        // Other traffic of the daemon may come in between. rfind with position 0 tests just the
        // start of the string: file_download_end gives 0 and goes on, patch_scan gives npos and is
        // skipped.
        if (type.rfind("file_download_", 0) != 0) continue;
        // The first frame with a new id makes its entry here, so the size of the map is the number
        // of transfers seen.
        Received& r = received[str(v, "transfer_id")];
        if (type == "file_download_chunk") {
            auto piece = base64::decode(str(v, "data_base64"));
            // The order of the tests matters: `piece` is read only after ok(), and after a first
            // mismatch nothing further is compared. That also keeps the offset in range. A chunk
            // that runs past the end of the content compares unequal, so compare() is not called
            // again with an offset beyond the end, which would throw.
            r.equal = r.equal && piece.ok() && u64(v, "seq") == r.next_seq++ &&
                      content.compare(r.at, piece->size(), *piece) == 0;
            if (piece.ok()) r.at += piece->size();
        } else if (type == "file_download_end") {
            r.ended = flag(v, "success");
        } else if (type == "file_download_result") {
            ++results;
        }
    }
    DownloadFigures f;
    f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // One id per download must have been seen: 49 ids for 50 downloads give false at once. Each
    // transfer then needs matching chunks, a successful end and the exact byte count, so one that
    // was cut short fails too.
    f.equal = received.size() == downloads;
    for (const auto& [id, r] : received) f.equal = f.equal && r.equal && r.ended && r.at == bytes;
    f.peak_kib = daemon.peak_kib();
    return f;
}

// The server stops reading, then orders the downloads: what the daemon holds once its queue and socket are full.
long long run_paused(const fs::path& program, size_t downloads, size_t bytes) {
    Daemon daemon(program);
    const fs::path file = daemon.data() / "payload.bin";
    testing::write_file(file, pattern(bytes));
    // Reading stops before the first request goes out, so the replies pile up on the daemon's side
    // from the start. No reply can be waited for after this, which is why the function sleeps for
    // a fixed time and then reads the peak.
    daemon.peer().stop_reading();
    const std::string request = R"({"type":"file_download_request","session_id":"s1","remote_path":)" +
                                json_string(file.string()) + R"(,"as_archive":false})";
    for (size_t i = 0; i < downloads; ++i) daemon.peer().send_text(request);
    std::this_thread::sleep_for(kPausedFor);
    return daemon.peak_kib();
}

struct ListingFigures {
    size_t entries = 0;
    double seconds = 0;
    bool listed = false;
    long long peak_kib = 0;
};

// Fills a folder with empty files and asks for its listing. The check covers the success flag and
// the number of entries, not their names.
ListingFigures run_listing(const fs::path& program, size_t entries) {
    Daemon daemon(program);
    const fs::path folder = daemon.data() / "wide";
    fs::create_directories(folder);
    // The files are created relative to this descriptor, so the kernel need not walk the full path
    // again for each of up to a million names.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) daemon.fail("opening the folder");
    for (size_t i = 0; i < entries; ++i) {
        // Six digits keep the names equally long over the whole range: the largest run, 1,000,000
        // entries, ends at report-999999.txt.
        const std::string name = fmt::format("report-{:06}.txt", i);
        const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) daemon.fail("making the folder's files");
        ::close(fd);
    }
    ::close(dir);
    // The clock starts once the folder is filled. It stops after the reply has been parsed as
    // JSON, so that parsing in this process is part of the time.
    const auto t0 = Clock::now();
    daemon.peer().send_text(R"({"type":"remote_fs_list","session_id":"s1","path":)" + json_string(folder.string()) + "}");
    auto reply = daemon.next_of("remote_fs_list_result");
    ListingFigures f;
    f.entries = entries;
    f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const auto* listed = reply.find("entries");
    f.listed = flag(reply, "success") && listed && listed->as_array().size() == entries;
    f.peak_kib = daemon.peak_kib();
    return f;
}

// --- Speed: chunked uploads and downloads through the daemon, beside a plain copy over loopback TCP ---------------

constexpr size_t kChunkBytes = 49'152;
// In chunks of 49,152 bytes this makes 2,731 messages: 2,730 full ones and a last one of 32,768
// bytes.
constexpr size_t kSpeedUploadBytes = 128u << 20;   // one chunked upload at its cap
constexpr size_t kSpeedDownloadBytes = 48u << 20;  // one download under its 50 MiB limit
// A full chunk is 65,536 base64 characters (49,152 / 3 * 4), so a little under 128 messages may
// wait.
constexpr size_t kSendAheadBytes = 8u << 20;       // what the server side lets wait in its writer
constexpr double kSpeedGoalMibPerS = 300, kCpuGoalSecondsPerGib = 3;

struct SpeedFigures {
    double mib_per_s = 0;
    double cpu_seconds_per_gib = 0;  // the daemon's, user and system
    bool equal = false;
};

// Example: 1,073,741,824 bytes in 4 s are 1,024 MiB / 4 s = 256 MiB/s.
double mib_per_s(size_t bytes, Clock::duration took) {
    return static_cast<double>(bytes) / (1 << 20) / std::chrono::duration<double>(took).count();
}

// `bytes` written in 64 KiB writes from one thread into a loopback TCP connection and read on another: what the
// machine's loopback carries, the ceiling of both ways.
double plain_tcp_copy(size_t bytes) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is 0, so the kernel picks a free one; getsockname writes it back into addr,
    // which the connect below uses.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw BenchFailure("a loopback listener");
    const int writer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // connect() returns although accept4() has not run yet, because the kernel completes the
    // handshake for a listening socket and keeps the connection in its backlog. So one thread can
    // make both ends, in this order.
    if (::connect(writer, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw BenchFailure("connecting");
    const int reader = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    size_t got = 0;
    // `got` is written by this thread and read by the function after join(), so it needs no lock.
    std::thread reading([&] {
        std::string buf(64u << 10, '\0');
        for (ssize_t n; got < bytes && (n = ::read(reader, buf.data(), buf.size())) > 0;) got += static_cast<size_t>(n);
    });
    const std::string piece = pattern(64u << 10);
    const auto t0 = Clock::now();
    for (size_t sent = 0; sent < bytes;) {
        // write() may take fewer bytes than offered, so `sent` moves by n. The next write starts
        // at the head of `piece` again, which is fine because the reader counts the bytes and does
        // not look at them.
        const ssize_t n = ::write(writer, piece.data(), std::min(piece.size(), bytes - sent));
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    // The time is taken after the join, so it ends when the last byte has been read, not when it
    // has been put into a socket buffer.
    reading.join();
    const auto took = Clock::now() - t0;
    ::close(writer);
    ::close(reader);
    if (got != bytes) throw BenchFailure("the loopback copy fell short");
    return mib_per_s(bytes, took);
}

// Chunked uploads of 128 MiB, one after another, until `bytes` have gone; the server sends as fast as the daemon
// takes them.
SpeedFigures run_upload_speed(const fs::path& program, size_t bytes) {
    Daemon daemon(program);
    const std::string content = pattern(kSpeedUploadBytes);
    // Encoded once, before the clock starts, so that this process's base64 work stays out of the
    // rate.
    std::vector<std::string> chunks;
    for (size_t at = 0; at < content.size(); at += kChunkBytes)
        chunks.push_back(base64::encode(std::string_view(content).substr(at, kChunkBytes)));
    // Whole uploads only: 1,024 MiB make 8, and 200 MiB make 1. The figures are therefore computed
    // from what was sent, not from `bytes`.
    const size_t uploads = std::max<size_t>(1, bytes / kSpeedUploadBytes);
    const std::string dir = json_string(daemon.data().string());
    // CPU time that the daemon has used so far; it is subtracted at the end so that startup does
    // not count.
    const double cpu0 = cpu_seconds(daemon.pid());
    const auto t0 = Clock::now();
    for (size_t u = 0; u < uploads; ++u) {
        const std::string id = json_string(fmt::format("6f1c2a9e-0000-4000-8000-{:012}", u));
        daemon.peer().send_text(R"({"type":"file_transfer_start","session_id":"s1","transfer_id":)" + id +
                                R"(,"name":"up.bin","total_bytes":)" + std::to_string(kSpeedUploadBytes) +
                                R"(,"remote_dest_dir":)" + dir + "}");
        const std::string head = R"({"type":"file_transfer_chunk","session_id":"s1","transfer_id":)" + id + R"(,"seq":)";
        // Each chunk waits until no more than 8 MiB are queued. Without this the loop could outrun
        // the socket and pile up about 171 MiB of base64 per upload in this process.
        for (size_t seq = 0; seq < chunks.size(); ++seq) {
            while (daemon.peer().queued_bytes() > kSendAheadBytes) std::this_thread::sleep_for(50us);
            std::string text;
            // The 32 spare characters cover what is added around the chunk: 16 for the data_base64
            // key with its punctuation, 2 at the end and at most 4 digits of seq. So the text is
            // allocated once.
            text.reserve(head.size() + chunks[seq].size() + 32);
            text += head;
            text += std::to_string(seq);
            text += R"(,"data_base64":")";
            text += chunks[seq];
            text += "\"}";
            daemon.peer().send_text(std::move(text));
        }
        daemon.peer().send_text(R"({"type":"file_transfer_end","session_id":"s1","transfer_id":)" + id +
                                R"(,"success":true,"message":"done"})");
    }
    SpeedFigures f;
    f.equal = true;
    // next_of must stay on the left of &&. On the right it would be skipped after a first failure,
    // the remaining results would not be waited for and the clock would stop too early.
    for (size_t u = 0; u < uploads; ++u) f.equal = flag(daemon.next_of("file_transfer_result"), "success") && f.equal;
    const auto took = Clock::now() - t0;
    const double cpu = cpu_seconds(daemon.pid()) - cpu0;
    const size_t sent = uploads * kSpeedUploadBytes;
    f.mib_per_s = mib_per_s(sent, took);
    f.cpu_seconds_per_gib = cpu / (static_cast<double>(sent) / (1u << 30));
    // Read back after the clock has stopped. Each upload carries the name up.bin, so one file is
    // compared with the content, not one per upload.
    std::ifstream in(daemon.data() / "up.bin", std::ios::binary);
    const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    f.equal = f.equal && saved == content;
    return f;
}

// Downloads of one 48 MiB file, one after another, until `bytes` have come; every chunk is decoded and compared.
SpeedFigures run_download_speed(const fs::path& program, size_t bytes) {
    Daemon daemon(program);
    const std::string content = pattern(kSpeedDownloadBytes);
    const fs::path file = daemon.data() / "payload.bin";
    testing::write_file(file, content);
    const std::string request = R"({"type":"file_download_request","session_id":"s1","remote_path":)" +
                                json_string(file.string()) + R"(,"as_archive":false})";
    // 1,024 MiB make 21 downloads, which is 1,008 MiB; the figures use that amount.
    const size_t downloads = std::max<size_t>(1, bytes / kSpeedDownloadBytes);
    SpeedFigures f;
    f.equal = true;
    const double cpu0 = cpu_seconds(daemon.pid());
    const auto t0 = Clock::now();
    // The next request goes out after the result of the one before, so a single offset is enough
    // here, without the map by transfer_id that run_downloads needs.
    for (size_t i = 0; i < downloads; ++i) {
        daemon.peer().send_text(request);
        size_t at = 0;
        for (;;) {
            auto v = daemon.next();
            const std::string type = str(v, "type");
            if (type == "file_download_result") break;
            if (type != "file_download_chunk") continue;
            auto piece = base64::decode(str(v, "data_base64"));
            f.equal = f.equal && piece.ok() && content.compare(at, piece->size(), *piece) == 0;
            if (piece.ok()) at += piece->size();
        }
        f.equal = f.equal && at == content.size();
    }
    const auto took = Clock::now() - t0;
    const double cpu = cpu_seconds(daemon.pid()) - cpu0;
    const size_t got = downloads * kSpeedDownloadBytes;
    f.mib_per_s = mib_per_s(got, took);
    f.cpu_seconds_per_gib = cpu / (static_cast<double>(got) / (1u << 30));
    return f;
}

struct SpeedBuild {
    std::string label;
    fs::path program;
    double tcp_mib_per_s = 0;
    SpeedFigures upload, download;
};

// `file_download_bench speed [mib]`: each build's uploads and downloads of `mib` MiB, each beside a plain loopback
// TCP copy of as many bytes made just before it.
int run_speed(std::vector<SpeedBuild> builds, size_t bytes, std::string_view ways) {
    try {
        for (auto& b : builds) {
            fmt::print("{} ({}): {} MiB each way ...\n", b.label, b.program.string(), bytes >> 20);
            // stdout is fully buffered when it goes to a pipe or a file, so without the flush the
            // progress line could appear long after the step it announces.
            std::fflush(stdout);
            b.tcp_mib_per_s = plain_tcp_copy(bytes);
            // A way that was not asked for keeps its zero figures; measured() below keeps them out
            // of the table and the goals.
            if (ways != "download") b.upload = run_upload_speed(b.program, bytes);
            if (ways != "upload") b.download = run_download_speed(b.program, bytes);
        }
    } catch (const BenchFailure&) {
        return 1;
    }
    fmt::print("\n{:<52}", "");
    for (const auto& b : builds) fmt::print(" {:>18}", b.label);
    fmt::print("\n");
    auto row = [&](const std::string& name, auto cell) {
        fmt::print("{:<52}", name);
        for (const auto& b : builds) fmt::print(" {:>18}", cell(b));
        fmt::print("\n");
    };
    row("plain loopback TCP copy, MiB/s", [](const SpeedBuild& b) { return fmt::format("{:.0f}", b.tcp_mib_per_s); });
    // Matches by ending: "chunked upload" ends with "upload", while "download" does not.
    const auto measured = [ways](const std::string& way) { return ways == "both" || way.ends_with(ways); };
    // `pick` is a pointer to a member, so one set of rows serves both ways: b.*pick is the upload
    // or the download figures of a build.
    for (const auto& [way, pick] :
         {std::pair{std::string("chunked upload"), &SpeedBuild::upload}, std::pair{std::string("download"), &SpeedBuild::download}}) {
        if (!measured(way)) continue;
        row(way + ", MiB/s", [pick](const SpeedBuild& b) { return fmt::format("{:.0f}", (b.*pick).mib_per_s); });
        row(way + ", ratio to the TCP copy",
            [pick](const SpeedBuild& b) { return fmt::format("{:.3f}", (b.*pick).mib_per_s / b.tcp_mib_per_s); });
        row(way + ", daemon CPU s per GiB",
            [pick](const SpeedBuild& b) { return fmt::format("{:.2f}", (b.*pick).cpu_seconds_per_gib); });
        row(way + ", every byte equal", [pick](const SpeedBuild& b) { return (b.*pick).equal ? "yes" : "no"; });
    }
    // The goals are judged for builds[0], which main fills with this build. A missed goal does not
    // change the exit code; 0 means that the runs were finished.
    const SpeedBuild& mine = builds[0];
    auto goal = [](const std::string& text, bool met) { fmt::print("goal {:<66} {}\n", text, met ? "met" : "missed"); };
    for (const auto& [way, f] : {std::pair{std::string("chunked upload"), mine.upload}, std::pair{std::string("download"), mine.download}}) {
        if (!measured(way)) continue;
        // Speed with wrong bytes does not count: the goal needs `equal` as well as the rate.
        goal(fmt::format("{}: at least {:.0f} MiB/s", way, kSpeedGoalMibPerS), f.equal && f.mib_per_s >= kSpeedGoalMibPerS);
        goal(fmt::format("{}: at most {:.0f} daemon CPU s per GiB", way, kCpuGoalSecondsPerGib),
             f.cpu_seconds_per_gib <= kCpuGoalSecondsPerGib);
    }
    return 0;
}

struct Build {
    std::string label;
    fs::path program;
    DownloadFigures downloads;
    long long paused_peak_kib = 0;
    std::vector<ListingFigures> listings;
};

}  // namespace

int main(int argc, char** argv) {
    // Tested before any number is read, since in the other mode the first argument is the number
    // of downloads.
    if (argc > 1 && std::string_view(argv[1]) == "speed") {
        const std::string_view usage = "file_download_bench speed [mib 128..16384] [upload|download]";
        // The lower bound of 128 MiB is the size of one upload, so the smallest run still sends a
        // whole one.
        const long mib = bench::argument(argc, argv, 2, 1024, 128, 16384, usage);
        const std::string_view ways = argc > 3 ? std::string_view(argv[3]) : std::string_view("both");
        if (ways != "both" && ways != "upload" && ways != "download") {
            fmt::print(stderr, "usage: {}\n", usage);
            return 2;
        }
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        ::setenv("TARQ_LOG", "info", 1);
        ::setenv("NO_COLOR", "1", 1);
        std::vector<SpeedBuild> builds{{"this build", fs::path(TARQ_BIN_DIR) / "tarq-agent", 0, {}, {}}};
        if (const char* other = std::getenv("TARQ_BENCH_AGENT"); other && *other)
            builds.push_back({"TARQ_BENCH_AGENT", fs::path(other), 0, {}, {}});
        return run_speed(std::move(builds), static_cast<size_t>(mib) << 20, ways);
    }
    const std::string_view usage = "file_download_bench [downloads 1..1000] [file_mib 1..50] [entries 1000..1000000]";
    auto number = [&](int i, long fallback, long lo, long hi) {
        return bench::argument(argc, argv, i, fallback, lo, hi, usage);
    };
    const size_t downloads = static_cast<size_t>(number(1, 50, 1, 1000));
    // From MiB to bytes: 20 << 20 is 20,971,520. The default 50 downloads then ask for 1,000 MiB
    // at once, far more than the memory goal allows the daemon to hold.
    const size_t bytes = static_cast<size_t>(number(2, 20, 1, 50)) << 20;
    const size_t entries = static_cast<size_t>(number(3, 100'000, 1000, 1'000'000));
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    ::setenv("TARQ_LOG", "info", 1);
    ::setenv("NO_COLOR", "1", 1);

    // builds[0] is the build that the goals are judged for and builds[1] the optional one to
    // compare with; the ratio further down relies on this order. An empty TARQ_BENCH_AGENT counts
    // as unset.
    std::vector<Build> builds{{"this build", fs::path(TARQ_BIN_DIR) / "tarq-agent", {}, 0, {}}};
    if (const char* other = std::getenv("TARQ_BENCH_AGENT"); other && *other)
        builds.push_back({"TARQ_BENCH_AGENT", fs::path(other), {}, 0, {}});
    try {
        for (auto& b : builds) {
            fmt::print("{} ({}): {} downloads of {} MiB ...\n", b.label, b.program.string(), downloads, bytes >> 20);
            std::fflush(stdout);
            b.downloads = run_downloads(b.program, downloads, bytes);
            fmt::print("{}: {} downloads of {} MiB while the server reads nothing ...\n", b.label, kPausedDownloads,
                       kPausedBytes >> 20);
            std::fflush(stdout);
            b.paused_peak_kib = run_paused(b.program, kPausedDownloads, kPausedBytes);
            // A quarter, a half and all of the entries: time and memory should grow in step with them.
            for (size_t n : {entries / 4, entries / 2, entries}) {
                fmt::print("{}: a listing of {} entries ...\n", b.label, n);
                std::fflush(stdout);
                // The sizes rise, 25,000, 50,000 and 100,000 by default, so the last entry is the
                // full listing that the goal reads with back().
                b.listings.push_back(run_listing(b.program, n));
            }
        }
    } catch (const BenchFailure&) {
        // One failure ends the run without a table: the rows below index the listings of each
        // build and need them to be complete.
        return 1;
    }

    fmt::print("\n{:<44}", "");
    for (const auto& b : builds) fmt::print(" {:>18}", b.label);
    fmt::print("\n");
    auto row = [&](const std::string& name, auto cell) {
        fmt::print("{:<44}", name);
        for (const auto& b : builds) fmt::print(" {:>18}", cell(b));
        fmt::print("\n");
    };
    const std::string load = fmt::format("{} downloads of {} MiB", downloads, bytes >> 20);
    row(load + ", total s", [](const Build& b) { return fmt::format("{:.2f}", b.downloads.seconds); });
    row(load + ", every byte equal", [](const Build& b) { return b.downloads.equal ? "yes" : "no"; });
    row(load + ", daemon peak RSS MiB", [](const Build& b) { return fmt::format("{:.1f}", b.downloads.peak_kib / 1024.0); });
    row(fmt::format("{} of {} MiB, server paused, peak RSS MiB", kPausedDownloads, kPausedBytes >> 20),
        [](const Build& b) { return fmt::format("{:.1f}", b.paused_peak_kib / 1024.0); });
    for (size_t i = 0; i < builds[0].listings.size(); ++i) {
        const std::string listing = fmt::format("listing of {} entries", builds[0].listings[i].entries);
        row(listing + ", s", [i](const Build& b) { return fmt::format("{:.3f}", b.listings[i].seconds); });
        row(listing + ", listed whole", [i](const Build& b) { return b.listings[i].listed ? "yes" : "no"; });
        row(listing + ", daemon peak RSS MiB",
            [i](const Build& b) { return fmt::format("{:.1f}", b.listings[i].peak_kib / 1024.0); });
    }
    const Build& mine = builds[0];
    auto goal = [](const std::string& text, bool met) { fmt::print("goal {:<66} {}\n", text, met ? "met" : "missed"); };
    goal(load + ": every byte equal", mine.downloads.equal);
    // A peak of 0 counts as missed, because a running process has some resident memory.
    goal(load + ": the daemon's peak RSS under 150 MiB",
         mine.downloads.peak_kib > 0 && mine.downloads.peak_kib < kDownloadPeakGoalKib);
    goal(fmt::format("{} of {} MiB against a paused server: peak RSS under 150 MiB", kPausedDownloads,
                     kPausedBytes >> 20),
         mine.paused_peak_kib > 0 && mine.paused_peak_kib < kDownloadPeakGoalKib);
    if (builds.size() > 1) {
        // Above 1 means that this build is slower: 11 s against 10 s gives 1.10 and meets the
        // goal, 13 s gives 1.30 and misses it. There is no lower bound, so a faster build meets it
        // too.
        const double ratio = mine.downloads.seconds / builds[1].downloads.seconds;
        goal(fmt::format("{}: total time within 20 % of the other build's (ratio {:.2f})", load, ratio),
             ratio <= 1.2);
    }
    const ListingFigures& full = mine.listings.back();
    goal(fmt::format("a listing of {} entries: peak RSS under 100 MiB", full.entries),
         full.listed && full.peak_kib > 0 && full.peak_kib < kListingPeakGoalKib);
    return 0;
}
