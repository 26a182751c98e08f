// The daemon's memory over a long stretch of work: `tarq-agent run` against a WebSocket server on 127.0.0.1 goes
// through rounds of the same work (single-message and chunked uploads up to 20 MiB, each downloaded back; folder
// archives; scripts; terminals; relayed, WebCodecs and WebRTC remote desktop sessions in the started helper, with a
// helper-served download; reconnects), every byte compared. It prints the daemon's resident memory, descriptors,
// threads and helper processes while it works, then rests and prints the same at the end, with the goals.
// Runs under a temporary TARQ_ROOT and TARQ_TOOL_DIR and stops by itself (a few minutes with the defaults).
//
//   memory_soak [rounds] [rest_seconds]     (defaults 3 and 60; rounds 1..20, rest 5..600)
//   TARQ_SOAK_AGENT=PATH memory_soak        (another build of tarq-agent, for before-and-after figures)
#include <fmt/core.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/base64.hpp"
#include "config/config.hpp"
#include "tarq/wire/json.hpp"
#include "testing/agent_process.hpp"
#include "testing/processes.hpp"
#include "testing/sandbox.hpp"
#include "testing/ws_server.hpp"
#include "testing/enrolled_config.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tarq;
namespace fs = std::filesystem;

constexpr auto kWait = 60s;                 // one reply; generous for a loaded machine
constexpr auto kWholeRunLimit = 40min;      // the soak ends itself past this, whatever it is doing
constexpr size_t kChunkBytes = 49'152;      // a chunked upload's piece
constexpr size_t kBig = 20ull << 20;

// A pattern that shows misplaced or repeated pieces.
std::string pattern(size_t n, unsigned salt) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977 + salt) & 0xFF);
    return s;
}

std::string q(std::string_view s) {
    std::string out;
    wire::write_string(out, s);
    return out;
}

// --- The daemon's figures, from /proc ------------------------------------------------------------------------------

long long status_kb(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0) return std::atoll(line.c_str() + name.size() + 1);
    return -1;
}

long long count_fds(pid_t pid) {
    DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr) return -1;
    long long n = 0;
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
    return n;
}

struct Sample {
    double t = 0;  // seconds since the daemon started
    std::string phase;
    long long rss_kb = 0, hwm_kb = 0, fds = 0, threads = 0, helpers = 0;
};

Sample sample_of(pid_t pid, double t, std::string phase) {
    return Sample{t, std::move(phase), status_kb(pid, "VmRSS"), status_kb(pid, "VmHWM"), count_fds(pid),
                  status_kb(pid, "Threads"), testing::count_live_descendants(pid)};
}

double mib(long long kb) { return static_cast<double>(kb) / 1024.0; }

void print_sample(const Sample& s) {
    fmt::print("t={:6.1f}s  {:<22} rss {:7.1f} MiB  peak {:7.1f} MiB  fds {:3}  threads {:3}  helpers {}\n", s.t,
               s.phase, mib(s.rss_kb), mib(s.hwm_kb), s.fds, s.threads, s.helpers);
    std::fflush(stdout);
}

// Samples the daemon every half second on a thread of its own; prints one line every few seconds.
class Sampler {
public:
    Sampler(pid_t pid, std::chrono::steady_clock::time_point t0) : pid_(pid), t0_(t0), thread_([this] { run(); }) {}
    ~Sampler() {
        stop_ = true;
        thread_.join();
    }
    void phase(std::string name) {
        std::lock_guard lock(mutex_);
        phase_ = std::move(name);
        phase_peak_kb_ = 0;
    }
    Sample now() {
        std::lock_guard lock(mutex_);
        return sample_of(pid_, seconds(), phase_);
    }
    // The largest resident size seen since the phase began.
    long long phase_peak_kb() {
        std::lock_guard lock(mutex_);
        return phase_peak_kb_;
    }

private:
    double seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
    }
    void run() {
        int tick = 0;
        while (!stop_) {
            {
                std::lock_guard lock(mutex_);
                Sample s = sample_of(pid_, seconds(), phase_);
                phase_peak_kb_ = std::max(phase_peak_kb_, s.rss_kb);
                if (tick++ % 10 == 0) print_sample(s);
            }
            std::this_thread::sleep_for(500ms);
        }
    }
    pid_t pid_;
    std::chrono::steady_clock::time_point t0_;
    std::mutex mutex_;
    std::string phase_ = "start";
    long long phase_peak_kb_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// --- The server's side ---------------------------------------------------------------------------------------------

struct SoakFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Server {
public:
    Server() : ws_(nullptr, options()) {}
    std::string url() const { return ws_.url(); }

    // Waits for connection `i` and the daemon's greeting on it.
    void attach(size_t i) {
        if (!ws_.wait_connections(i + 1, kWait)) throw SoakFailure("the daemon did not connect");
        peer_ = ws_.connection(i);
        next("patch_scan");
    }
    size_t connections() const { return ws_.connection_count(); }
    testing::WsPeer& peer() { return *peer_; }
    void send(const std::string& text) { peer_->send_text(text); }

    // The next message of `type`; the others before it are passed over.
    wire::Value next(const std::string& type) {
        auto frame = peer_->next_of_type(type, kWait);
        if (!frame) throw SoakFailure("no " + type + " came");
        auto v = wire::parse(frame->data);
        if (!v.ok()) throw SoakFailure("a " + type + " that is not JSON");
        return std::move(v).value();
    }
    // The next message of one of `types` whose "session_id" is `session`.
    wire::Value next_for(const std::string& session, const std::vector<std::string>& types) {
        auto deadline = std::chrono::steady_clock::now() + kWait;
        while (std::chrono::steady_clock::now() < deadline) {
            auto frame = peer_->next_frame(1s);
            if (!frame) continue;
            if (std::find(types.begin(), types.end(), frame->type()) == types.end()) continue;
            auto v = wire::parse(frame->data);
            if (v.ok() && str(*v, "session_id") == session) return std::move(v).value();
        }
        throw SoakFailure("nothing for session " + session);
    }

    // The script's messages name no session: they are told apart by their step id.
    wire::Value next_for_step(const std::string& step) {
        auto deadline = std::chrono::steady_clock::now() + kWait;
        while (std::chrono::steady_clock::now() < deadline) {
            auto frame = peer_->next_frame(1s);
            if (!frame || (frame->type() != "script_output" && frame->type() != "script_result")) continue;
            auto v = wire::parse(frame->data);
            if (v.ok() && str(*v, "step_id") == step) return std::move(v).value();
        }
        throw SoakFailure("nothing for script " + step);
    }

    static std::string str(const wire::Value& v, std::string_view key) {
        const auto* m = v.is_object() ? v.find(key) : nullptr;
        return m && m->is_string() ? m->as_string() : std::string();
    }
    static bool flag(const wire::Value& v, std::string_view key) {
        const auto* m = v.is_object() ? v.find(key) : nullptr;
        return m && m->kind() == wire::Value::Kind::boolean && m->as_bool();
    }
    static std::string bytes(const wire::Value& v, std::string_view key) {
        auto d = base64::decode(str(v, key));
        if (!d.ok()) throw SoakFailure("bad base64 in " + std::string(key));
        return std::move(d).value();
    }

private:
    static testing::WsServer::Options options() {
        testing::WsServer::Options o;
        o.forget_taken_frames = true;  // pictures stream for minutes
        return o;
    }
    testing::WsServer ws_;
    std::shared_ptr<testing::WsPeer> peer_;
};

void expect(bool ok, const std::string& what) {
    if (!ok) throw SoakFailure(what);
}

// --- The work ------------------------------------------------------------------------------------------------------

struct Counts {
    int uploads = 0, downloads = 0, archives = 0, scripts = 0, terminals = 0, desktops = 0, reconnects = 0;
    uint64_t bytes_compared = 0;
};

class Work {
public:
    Work(Server& server, fs::path data) : s_(server), data_(std::move(data)) {}
    Counts counts;

    // The file downloaded back through the stream, compared with `want` (and the whole-message copy up to 4 MiB).
    void download_back(const fs::path& path, const std::string& want) {
        s_.send(R"({"type":"file_download_request","session_id":"s1","remote_path":)" + q(path.string()) +
                R"(,"as_archive":false})");
        std::string got = stream();
        expect(got == want, "download of " + path.string() + " differs");
        auto whole = s_.next("file_download_result");
        if (want.size() <= (4u << 20)) expect(Server::bytes(whole, "data_base64") == want, "whole download differs");
        ++counts.downloads;
        counts.bytes_compared += want.size();
    }

    void single_upload(size_t size, unsigned salt) {
        const std::string content = pattern(size, salt);
        const fs::path dir = data_ / "single";
        fs::create_directories(dir);
        const std::string name = "up-" + std::to_string(size) + ".bin";
        s_.send(R"({"type":"file_transfer_request","session_id":"s1","name":)" + q(name) + ",\"data_base64\":" +
                q(base64::encode(content)) + ",\"remote_dest_dir\":" + q(dir.string()) + "}");
        auto r = s_.next("file_transfer_result");
        expect(Server::flag(r, "success"), "single upload failed: " + Server::str(r, "message"));
        expect(testing::read_file(dir / name) == content, "single upload landed different bytes");
        ++counts.uploads;
        download_back(dir / name, content);
    }

    void chunked_upload(size_t size, unsigned salt) {
        const std::string content = pattern(size, salt);
        const fs::path dir = data_ / "chunked";
        fs::create_directories(dir);
        const std::string id = fmt::format("6f1c2a9e-0000-4000-8000-{:012x}", ++transfer_);
        const std::string name = "ch-" + std::to_string(size) + ".bin";
        s_.send(R"({"type":"file_transfer_start","session_id":"s1","transfer_id":)" + q(id) + ",\"name\":" + q(name) +
                ",\"total_bytes\":" + std::to_string(size) + ",\"remote_dest_dir\":" + q(dir.string()) + "}");
        uint32_t seq = 0;
        for (size_t at = 0; at < size; at += kChunkBytes, ++seq)
            s_.send(R"({"type":"file_transfer_chunk","session_id":"s1","transfer_id":)" + q(id) + ",\"seq\":" +
                    std::to_string(seq) + ",\"data_base64\":" +
                    q(base64::encode(std::string_view(content).substr(at, kChunkBytes))) + "}");
        s_.send(R"({"type":"file_transfer_end","session_id":"s1","transfer_id":)" + q(id) +
                R"(,"success":true,"message":"done"})");
        auto r = s_.next("file_transfer_result");
        expect(Server::flag(r, "success"), "chunked upload failed: " + Server::str(r, "message"));
        expect(testing::read_file(dir / name) == content, "chunked upload landed different bytes");
        ++counts.uploads;
        download_back(dir / name, content);
    }

    // A folder of many small files and one large one, downloaded as a zip and read back entry by entry.
    void archive(unsigned salt) {
        const fs::path tree = data_ / ("tree-" + std::to_string(salt));
        std::map<std::string, std::string> want;
        for (int d = 0; d < 10; ++d)
            for (int f = 0; f < 30; ++f)
                want[fmt::format("d{}/f{}.txt", d, f)] =
                    pattern(200 + static_cast<size_t>((d * 37 + f * 101) % 6000), salt + f);
        want["big.bin"] = pattern(3u << 20, salt);
        for (const auto& [rel, body] : want) testing::write_file(tree / rel, body);
        s_.send(R"({"type":"file_download_request","session_id":"s1","remote_path":)" + q(tree.string()) +
                R"(,"as_archive":true})");
        std::string zip_bytes = stream();
        (void)s_.next("file_download_result");
        expect(zip_entries(zip_bytes) == want, "archive of " + tree.string() + " differs");
        ++counts.archives;
        for (const auto& [rel, body] : want) counts.bytes_compared += body.size();
        fs::remove_all(tree);
    }

    void script(int n) {
        const std::string step = "step-" + std::to_string(n);
        const std::string line = "soak line " + std::to_string(n);
        s_.send(R"({"type":"run_script","step_id":)" + q(step) + R"(,"interpreter":"bash","script":)" +
                q("for i in $(seq 1 200); do echo \"" + line + " $i\"; done\nexit 3\n") + R"(,"timeout_secs":30})");
        std::string out;
        for (;;) {
            auto m = s_.next_for_step(step);
            if (Server::str(m, "type") == "script_result") {
                const auto* code = m.find("exit_code");
                const bool three = code && ((code->kind() == wire::Value::Kind::u64 && code->as_u64() == 3) ||
                                            (code->kind() == wire::Value::Kind::i64 && code->as_i64() == 3));
                expect(three, "script " + step + " did not exit 3");
                break;
            }
            if (Server::str(m, "stream") == "stdout") out += Server::str(m, "chunk");
        }
        std::string want;
        for (int i = 1; i <= 200; ++i) want += line + " " + std::to_string(i) + "\n";
        expect(out.find(want) != std::string::npos, "script " + step + " printed other text: " + out.substr(0, 200));
        ++counts.scripts;
    }

    void terminal(int n) {
        const std::string id = "term-" + std::to_string(n);
        s_.send(R"({"type":"terminal_request","session_id":)" + q(id) + R"(,"operator_name":"op"})");
        const std::string marker = "marker-" + std::to_string(n * 7919);
        s_.send(R"({"type":"terminal_input","session_id":)" + q(id) + R"(,"data_base64":)" +
                q(base64::encode("echo " + marker.substr(0, 7) + "''" + marker.substr(7) + "\n")) + "}");
        std::string screen;
        while (screen.find(marker) == std::string::npos) {
            auto m = s_.next_for(id, {"terminal_output", "terminal_closed"});
            expect(Server::str(m, "type") == "terminal_output", "terminal " + id + " closed early");
            screen += Server::bytes(m, "data_base64");
        }
        s_.send(R"({"type":"terminal_close","session_id":)" + q(id) + "}");
        (void)s_.next_for(id, {"terminal_closed"});
        ++counts.terminals;
    }

    // A session in the started helper: pictures (or an answer) come, then a helper-served upload and download of
    // files too large for the daemon's own one-message form, then the operator closes it.
    void desktop(const std::string& transport, int n, bool with_files) {
        const std::string id = transport + "-" + std::to_string(n);
        const std::string sizes = R"("target_width":640,"target_height":360,"target_fps":15)";
        if (transport == "relay") {
            s_.send(R"({"type":"remote_desktop_relay_request","session_id":)" + q(id) + "," + sizes +
                    R"(,"target_quality":70})");
            for (int i = 0; i < 10; ++i) (void)s_.next_for(id, {"remote_desktop_frame"});
        } else if (transport == "webcodecs") {
            s_.send(R"({"type":"remote_desktop_web_codecs_request","session_id":)" + q(id) + "," + sizes +
                    R"(,"codec":{"codec":"h264_software",)" + sizes + "}}");
            for (int i = 0; i < 10; ++i) (void)s_.next_for(id, {"remote_desktop_video_chunk"});
        } else {
            s_.send(R"({"type":"remote_desktop_request","session_id":)" + q(id) + R"(,"sdp":)" + q(kOffer) +
                    R"(,"codec":{"codec":"h264_software",)" + sizes + R"(},"ice_servers":[]})");
            auto m = s_.next_for(id, {"remote_desktop_answer", "remote_desktop_closed"});
            expect(Server::str(m, "type") == "remote_desktop_answer", "webrtc session " + id + " gave no answer");
        }
        if (with_files) {
            const std::string content = pattern(6u << 20, static_cast<unsigned>(n));
            const fs::path dir = data_ / "helper";
            fs::create_directories(dir);
            s_.send(R"({"type":"file_transfer_request","session_id":)" + q(id) +
                    R"(,"name":"via-helper.bin","data_base64":)" + q(base64::encode(content)) +
                    ",\"remote_dest_dir\":" + q(dir.string()) + "}");
            auto r = s_.next_for(id, {"file_transfer_result"});
            expect(Server::flag(r, "success"), "helper upload failed: " + Server::str(r, "message"));
            s_.send(R"({"type":"file_download_request","session_id":)" + q(id) + R"(,"remote_path":)" +
                    q((dir / "via-helper.bin").string()) + R"(,"as_archive":false})");
            auto d = s_.next_for(id, {"file_download_result"});
            expect(Server::flag(d, "success"), "helper download failed: " + Server::str(d, "message"));
            expect(Server::bytes(d, "data_base64") == content, "helper download differs");
            counts.uploads++;
            counts.downloads++;
            counts.bytes_compared += content.size();
        }
        s_.send(R"({"type":"remote_desktop_close","session_id":)" + q(id) + R"(,"reason":"operator_closed"})");
        (void)s_.next_for(id, {"remote_desktop_closed"});
        ++counts.desktops;
    }

    // The server ends the connection (cleanly, or by dropping it) and the daemon comes back.
    void reconnect(bool drop) {
        size_t before = s_.connections();
        if (drop)
            s_.peer().drop();
        else
            s_.peer().close();
        s_.attach(before);
        ++counts.reconnects;
    }

private:
    // The bytes of the next download stream: start, chunks in order, a successful end.
    std::string stream() {
        auto start = s_.next("file_download_start");
        const auto* total = start.find("total_bytes");
        const uint64_t n = total && total->kind() == wire::Value::Kind::u64 ? total->as_u64() : 0;
        std::string got;
        got.reserve(n);
        while (got.size() < n) got += Server::bytes(s_.next("file_download_chunk"), "data_base64");
        auto end = s_.next("file_download_end");
        expect(Server::flag(end, "success"), "download failed: " + Server::str(end, "message"));
        return got;
    }

    static std::map<std::string, std::string> zip_entries(const std::string& bytes) {
        std::map<std::string, std::string> out;
        zip_error_t error;
        zip_error_init(&error);
        zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
        zip_t* archive = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
        if (archive == nullptr) {
            if (src) zip_source_free(src);
            zip_error_fini(&error);
            throw SoakFailure("the archive does not open");
        }
        for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
            zip_stat_t st;
            if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
            std::string name = st.name;
            if (name.ends_with("/")) continue;
            std::string body(st.size, '\0');
            zip_file_t* f = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
            zip_int64_t got = f ? zip_fread(f, body.data(), body.size()) : -1;
            if (f) zip_fclose(f);
            if (got != static_cast<zip_int64_t>(st.size)) throw SoakFailure("archive entry " + name + " is short");
            out.emplace(std::move(name), std::move(body));
        }
        zip_discard(archive);
        zip_error_fini(&error);
        return out;
    }

    static constexpr const char* kOffer =
        "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
        "a=msid-semantic: WMS\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\nc=IN IP4 0.0.0.0\r\n"
        "a=rtcp:9 IN IP4 0.0.0.0\r\na=ice-ufrag:soak\r\na=ice-pwd:soaksoaksoaksoaksoaksoak\r\n"
        "a=ice-options:trickle\r\na=fingerprint:sha-256 "
        "7A:9C:B1:3E:4D:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9\r\n"
        "a=setup:actpass\r\na=mid:0\r\na=recvonly\r\na=rtcp-mux\r\na=rtpmap:102 H264/90000\r\n"
        "a=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\n"
        "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";

    Server& s_;
    fs::path data_;
    uint64_t transfer_ = 0;
};

}  // namespace

namespace {

// One round: the same work each time, so rounds can be compared.
void round(Work& w, Sampler& sampler, int r, long long& big_peak_kb) {
    sampler.phase("round " + std::to_string(r) + " uploads");
    for (size_t size : {size_t{1} << 10, size_t{256} << 10, size_t{4} << 20}) w.single_upload(size, r);
    w.chunked_upload(size_t{1} << 20, r);
    sampler.phase("round " + std::to_string(r) + " 20 MiB");
    w.single_upload(kBig, r);
    w.chunked_upload(kBig, r + 1);
    w.single_upload(kBig, r + 2);
    big_peak_kb = std::max(big_peak_kb, sampler.phase_peak_kb());
    sampler.phase("round " + std::to_string(r) + " archives");
    for (int i = 0; i < 3; ++i) w.archive(static_cast<unsigned>(r * 10 + i));
    w.reconnect(false);
    sampler.phase("round " + std::to_string(r) + " scripts");
    for (int i = 0; i < 5; ++i) w.script(r * 100 + i);
    sampler.phase("round " + std::to_string(r) + " terminals");
    for (int i = 0; i < 4; ++i) w.terminal(r * 100 + i);
    sampler.phase("round " + std::to_string(r) + " desktops");
    int n = r * 100;
    for (const char* transport : {"relay", "webcodecs", "webrtc"}) {
        w.desktop(transport, n++, true);
        w.desktop(transport, n++, false);
    }
    w.reconnect(true);
}

void settle(Sampler& sampler, std::string phase, std::chrono::seconds how_long) {
    sampler.phase(std::move(phase));
    std::this_thread::sleep_for(how_long);
}

int soak(int rounds, int rest_secs) {
    // Orphans of a killed daemon come to us and are ended with the sandbox.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    testing::Sandbox sandbox;
    const fs::path home = sandbox.dir() / "home", tmp = sandbox.dir() / "tmp", data = sandbox.dir() / "data";
    for (const auto& d : {home / "Desktop", tmp, data, sandbox.rooted("/tmp")}) fs::create_directories(d);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ::setenv("SHELL", "/bin/bash", 1);
    ::setenv("TARQ_LOG", "info", 1);
    ::setenv("NO_COLOR", "1", 1);
    ::setenv("TARQ_STANDIN_DISPLAY_SIZE", "640x360", 1);
    ::setenv("TARQ_WEBRTC_STUN_HOST", "none", 1);
    ::setenv("TARQ_WEBRTC_ICE_ADDRESSES", "127.0.0.1", 1);
    sandbox.fake_tool("sw_vers", "echo 14.4.1");
    const std::string tools = "bash '" TARQ_SOURCE_DIR "/scripts/console-user-tools' '" + sandbox.tools().string() + "'";
    if (std::system(tools.c_str()) != 0) {
        fmt::print(stderr, "writing the console-user tools failed\n");
        return 1;
    }

    Server server;
    AgentConfig config = testing::enrolled_config(server.url(), "device-soak");
    const fs::path config_path = sandbox.dir() / "agent.toml";
    if (auto saved = save_agent_config(config, config_path); !saved.ok()) {
        fmt::print(stderr, "writing the configuration: {}\n", saved.error().chain_text());
        return 1;
    }
    const auto t0 = std::chrono::steady_clock::now();
    const char* other = std::getenv("TARQ_SOAK_AGENT");
    const fs::path program = other && *other ? fs::path(other) : fs::path(TARQ_BIN_DIR) / "tarq-agent";
    testing::AgentProcess agent(program, {"run", "--config", config_path.string()}, sandbox.dir() / "agent.out");
    // A watchdog: whatever happens, the run ends.
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        while (!done && std::chrono::steady_clock::now() - t0 < kWholeRunLimit) std::this_thread::sleep_for(200ms);
        if (!done) {
            fmt::print(stderr, "the soak ran past its limit; ending it\n");
            std::_Exit(3);
        }
    });

    int status = 0;
    std::vector<Sample> after_round;
    Sample idle, rested;
    long long big_peak_kb = 0;
    Counts counts;
    {
        Sampler sampler(agent.pid(), t0);
        try {
            server.attach(0);
            settle(sampler, "idle", 10s);
            idle = sampler.now();
            Work work(server, data);
            for (int r = 1; r <= rounds; ++r) {
                round(work, sampler, r, big_peak_kb);
                settle(sampler, "round " + std::to_string(r) + " settles", 5s);
                after_round.push_back(sampler.now());
                print_sample(after_round.back());
            }
            counts = work.counts;
            settle(sampler, "rest", std::chrono::seconds(rest_secs));
            rested = sampler.now();
            print_sample(rested);
        } catch (const SoakFailure& failure) {
            fmt::print(stderr, "soak failed: {}\nthe daemon's last output:\n{}\n", failure.what(),
                       agent.output().substr(agent.output().size() > 6000 ? agent.output().size() - 6000 : 0));
            status = 1;
        }
    }
    done = true;
    watchdog.join();
    if (status != 0) return status;
    if (!agent.running()) {
        fmt::print(stderr, "the daemon ended during the soak\n");
        return 1;
    }

    fmt::print("\nwork: {} uploads, {} downloads, {} archives, {} scripts, {} terminals, {} desktop sessions, "
               "{} reconnects; {:.1f} MiB compared\n",
               counts.uploads, counts.downloads, counts.archives, counts.scripts, counts.terminals, counts.desktops,
               counts.reconnects, static_cast<double>(counts.bytes_compared) / (1 << 20));
    fmt::print("{:<26} {:>10} {:>6} {:>8} {:>8}\n", "", "rss MiB", "fds", "threads", "helpers");
    auto row = [](const std::string& name, const Sample& s) {
        fmt::print("{:<26} {:>10.1f} {:>6} {:>8} {:>8}\n", name, mib(s.rss_kb), s.fds, s.threads, s.helpers);
    };
    row("idle", idle);
    for (size_t i = 0; i < after_round.size(); ++i) row("after round " + std::to_string(i + 1), after_round[i]);
    row(fmt::format("{} s after the work", rest_secs), rested);
    fmt::print("peak rss during 20 MiB transfers {:.1f} MiB; peak of the run {:.1f} MiB\n", mib(big_peak_kb),
               mib(rested.hwm_kb));

    const double first = static_cast<double>(after_round.front().rss_kb);
    const double last = static_cast<double>(after_round.back().rss_kb);
    auto goal = [](const std::string& text, bool met) { fmt::print("goal {:<58} {}\n", text, met ? "met" : "missed"); };
    goal("peak during 20 MiB transfers <= 150 MiB", big_peak_kb <= 150 * 1024);
    goal("rss after the rest <= 2x idle", rested.rss_kb <= 2 * idle.rss_kb);
    goal("rss after the last round within 10% of the first", last <= first * 1.10);
    goal("descriptors, threads, helpers back to idle",
         rested.fds <= idle.fds && rested.threads <= idle.threads && rested.helpers <= idle.helpers);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape): a failure ends the soak with its report
    auto number = [&](int i, int fallback, int lo, int hi) {
        if (argc <= i) return fallback;
        char* end = nullptr;
        long v = std::strtol(argv[i], &end, 10);
        if (*end != '\0' || v < lo || v > hi) {
            fmt::print(stderr, "usage: memory_soak [rounds 1..20] [rest_seconds 5..600]\n");
            std::exit(2);
        }
        return static_cast<int>(v);
    };
    const int rounds = number(1, 3, 1, 20);
    const int rest = number(2, 60, 5, 600);
    return soak(rounds, rest);
}
