// The daemon behind a slow uplink: `tarq-agent run` reaches a WebSocket server on 127.0.0.1 through a relay that
// reads the daemon's side at a set rate (a home uplink), with its helpers started as the console user. For this
// build and, with --vs, another build of tarq-agent beside it, each scenario in a fresh daemon:
//
//   relay 100 KiB/s      a relayed 1280 x 720 session at 30 fps: each picture's lag (its arrival minus its own
//                        envelope time), pictures a second, the helper's CPU per second, then the operator's close:
//                        how long until the session's close comes, with which reason, and how many pictures ahead
//   webcodecs 100 KiB/s  the same with WebCodecs video chunks
//   relay 1 MiB/s        the same relayed session through a faster uplink
//   download 100 KiB/s   a large download, and meanwhile every few seconds a terminal's answer to a typed command
//                        and a script's result, each timed; the download's time, whether every byte came on one
//                        connection
//   20 x 45 MiB          twenty downloads of a 45 MiB file through a session's helper (streamed; from an earlier
//                        build, 60 MiB result lines) while the server reads at 4 MiB/s: the daemon's peak memory
//                        once two have arrived
//   mixed 100 KiB/s      two relayed 1280 x 720 sessions, a WebCodecs session, a download, a terminal typed into and
//                        a script every 3 s at once: each session's lag and share of the link beside the download's,
//                        then each session's close, timed
//   listing 100 KiB/s    a listing of 30,000 entries (one message of some 4 MB) while the server pings every second:
//                        how many pings were answered while it was being written, and the longest wait for a pong
//   in-session download  an 8 MiB download inside a relayed session at 100 KiB/s: the longest gap between pictures,
//                        and a script's result every 3 s, timed
//   reset path           200 scripts finish while the path carries nothing for 20 s, then the old connection is
//                        reset: how many results reach the server, and how many twice
//
// and the daemon's peak resident memory in each, with the goals. Runs under a temporary TARQ_ROOT and TARQ_TOOL_DIR
// and stops by itself.
//
//   slow_uplink_bench [--vs OTHER_TARQ_AGENT] [--only GROUP,...] [session_seconds 10..3600] [download_mib 1..512]
//
// (120 and 20; the mixed run takes half the session seconds.) The groups: sessions, typing, large, mixed, listing,
// in-session, reset.
#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/base64.hpp"
#include "config/config.hpp"
#include "tarq/wire/json.hpp"
#include "tarq/wire/timestamp.hpp"
#include "bench/bench_support.hpp"
#include "testing/agent_process.hpp"
#include "testing/sandbox.hpp"
#include "testing/scoped_env.hpp"
#include "testing/throttle_relay.hpp"
#include "testing/ws_server.hpp"
#include "testing/enrolled_config.hpp"

namespace {

using namespace tarq::bench;

using namespace std::chrono_literals;
using namespace tarq;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kSlow = 100 * 1024;
constexpr size_t kMedium = 1024 * 1024;
constexpr size_t kSlowReader = 4 * 1024 * 1024;  // the server that reads the large results slowly
constexpr auto kIdleReply = 180s;  // the longest quiet spell a reply may take on the slow uplink
constexpr auto kProbeEvery = 5s;   // between two typed commands (and two scripts) during the download
constexpr long long kPeakGoalKb = 150 * 1024;
constexpr size_t kLargeFile = 45u << 20;  // its base64 fills a 60 MiB helper line
constexpr int kLargeResults = 20;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const size_t at = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[at];
}

wire::Value parsed(const testing::WsFrame& frame) {
    auto v = wire::parse(frame.data);
    if (!v.ok()) throw BenchFailure("a " + frame.type() + " that is not JSON");
    return std::move(v).value();
}

// The lag of a message that arrived now: now minus its envelope's time, in seconds.
double lag_of(const wire::Value& message) {
    const auto* envelope = message.find("envelope");
    if (!envelope || !envelope->is_object()) throw BenchFailure("a message without an envelope");
    auto ts = wire::parse_rfc3339(str(*envelope, "ts"));
    if (!ts.ok()) throw BenchFailure("an envelope time that does not read");
    return std::chrono::duration<double>(std::chrono::system_clock::now() - ts->time_point()).count();
}

// CPU seconds (user and system) of process `pid` so far; -1 when it is gone.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One fresh daemon behind a relay of `rate`, its helpers run as the console user on a 1280 x 720 stand-in display.
// `raw`: the server records the daemon's frames as they come on the wire and answers no ping (see WsServer).
// `client_buffer`: the relay's receive buffer for the daemon's side (see ThrottleRelay).
class Daemon {
public:
    Daemon(const fs::path& program, size_t rate, bool raw = false, int client_buffer = 16 * 1024) {
        const fs::path home = sandbox_.dir() / "home", tmp = sandbox_.dir() / "tmp";
        for (const auto& d : {home, tmp, sandbox_.rooted("/tmp")}) fs::create_directories(d);
        home_.emplace("HOME", home.string());
        tmp_.emplace("TMPDIR", tmp.string());
        pids_.emplace("TARQ_HELPER_PIDS", (sandbox_.dir() / "helper-pids").string());
        sandbox_.fake_tool("sw_vers", "echo 14.4.1");
        const std::string tools =
            "bash '" TARQ_SOURCE_DIR "/scripts/console-user-tools' '" + sandbox_.tools().string() + "'";
        if (std::system(tools.c_str()) != 0) throw BenchFailure("writing the console-user tools failed");

        testing::WsServer::Options options;
        options.forget_taken_frames = true;  // pictures stream for minutes
        options.raw_frames = raw;
        server_ = std::make_unique<testing::WsServer>(nullptr, options);
        relay_ = std::make_unique<testing::ThrottleRelay>(server_->port(), rate, client_buffer);
        AgentConfig config = testing::enrolled_config(relay_->url(), "device-uplink");
        const fs::path config_path = sandbox_.dir() / "agent.toml";
        if (auto saved = save_agent_config(config, config_path); !saved.ok())
            throw BenchFailure("writing the configuration: " + saved.error().chain_text());
        agent_ = std::make_unique<testing::AgentProcess>(program, std::vector<std::string>{"run", "--config",
                                                                                          config_path.string()},
                                                         sandbox_.dir() / "agent.out");
        if (!server_->wait_connections(1, 60s)) fail("the daemon did not connect");
        peer_ = server_->connection(0);
        (void)next_of("patch_scan");
    }

    testing::WsPeer& peer() { return *peer_; }
    testing::ThrottleRelay& relay() { return *relay_; }
    testing::WsServer& server() { return *server_; }
    pid_t pid() const { return agent_->pid(); }
    const fs::path& dir() const { return sandbox_.dir(); }
    std::string output() const { return agent_->output(); }
    size_t connections() const { return server_->connection_count(); }
    long long peak_kb() const { return status_kib(agent_->pid(), "VmHWM"); }

    // The process id of the helper started last, none before one was.
    std::optional<pid_t> helper_pid() const {
        std::ifstream in(sandbox_.dir() / "helper-pids");
        std::string line;
        std::optional<pid_t> last;
        while (std::getline(in, line))
            if (line.find("remote-helper") != std::string::npos) last = static_cast<pid_t>(std::stol(line));
        return last;
    }

    testing::WsFrame next_frame() {
        auto frame = peer_->next_frame(std::chrono::duration_cast<std::chrono::milliseconds>(kIdleReply));
        if (!frame) fail("the server heard nothing for " + std::to_string(kIdleReply.count()) + " s");
        return std::move(*frame);
    }

    wire::Value next_of(const std::string& type) {
        for (;;) {
            auto frame = next_frame();
            if (frame.type() == type) return parsed(frame);
        }
    }

    [[noreturn]] void fail(const std::string& why) const {
        const auto out = agent_->output();
        const auto helper = testing::read_file(sandbox_.rooted("/tmp/tarq-helper.log"));
        fmt::print(stderr, "{}\nthe daemon's last output:\n{}\nthe helpers' last output:\n{}\n", why,
                   out.substr(out.size() > 4000 ? out.size() - 4000 : 0),
                   helper.substr(helper.size() > 4000 ? helper.size() - 4000 : 0));
        throw BenchFailure(why);
    }

private:
    testing::Sandbox sandbox_;
    std::optional<testing::ScopedEnv> home_, tmp_, pids_;
    std::unique_ptr<testing::WsServer> server_;
    std::unique_ptr<testing::ThrottleRelay> relay_;
    std::unique_ptr<testing::AgentProcess> agent_;
    std::shared_ptr<testing::WsPeer> peer_;
};

struct SessionFigures {
    double lag_p50 = -1, lag_p90 = -1, lag_max = -1;
    double pictures_per_s = 0, kib_per_s = 0, helper_cpu = -1;
    double close_s = -1;
    std::string close_reason;
    size_t ahead_of_close = 0;
    size_t connections = 0;
    long long peak_kb = -1;
};

SessionFigures session(const fs::path& program, size_t rate, bool webcodecs, std::chrono::seconds length) {
    Daemon d(program, rate);
    const std::string sizes = R"("session_id":"desk-1","target_width":1280,"target_height":720,"target_fps":30)";
    const std::string picture = webcodecs ? "remote_desktop_video_chunk" : "remote_desktop_frame";
    d.peer().send_text(webcodecs ? R"({"type":"remote_desktop_web_codecs_request",)" + sizes +
                                       R"(,"codec":{"codec":"h264_software","target_width":1280,)"
                                       R"("target_height":720,"target_fps":30}})"
                                 : R"({"type":"remote_desktop_relay_request",)" + sizes + R"(,"target_quality":70})");
    SessionFigures f;
    std::vector<double> lags;
    uint64_t bytes = 0;
    (void)d.next_of(picture);
    const auto t0 = Clock::now();
    const std::optional<pid_t> helper = d.helper_pid();
    const double cpu0 = helper ? cpu_seconds(*helper) : -1;
    while (Clock::now() - t0 < length) {
        auto frame = d.next_frame();
        if (frame.type() == "remote_desktop_closed") d.fail("the session closed on its own: " + frame.data);
        if (frame.type() != picture) continue;
        lags.push_back(lag_of(parsed(frame)));
        bytes += frame.data.size();
    }
    const double elapsed = seconds(Clock::now() - t0);
    if (helper && cpu0 >= 0) f.helper_cpu = (cpu_seconds(*helper) - cpu0) / elapsed;
    f.pictures_per_s = static_cast<double>(lags.size()) / elapsed;
    f.kib_per_s = static_cast<double>(bytes) / 1024.0 / elapsed;
    f.lag_p50 = percentile(lags, 0.5);
    f.lag_p90 = percentile(lags, 0.9);
    f.lag_max = percentile(lags, 1.0);

    const auto asked = Clock::now();
    d.peer().send_text(R"({"type":"remote_desktop_close","session_id":"desk-1","reason":"operator_closed"})");
    for (;;) {
        auto frame = d.next_frame();
        if (frame.type() == picture) ++f.ahead_of_close;
        if (frame.type() != "remote_desktop_closed") continue;
        f.close_s = seconds(Clock::now() - asked);
        f.close_reason = str(parsed(frame), "reason");
        break;
    }
    f.connections = d.connections();
    f.peak_kb = d.peak_kb();
    return f;
}

struct InteractiveFigures {
    double echo_p50 = -1, echo_max = -1, result_p50 = -1, result_max = -1;
    size_t probes = 0;
    double download_s = 0;
    bool download_equal = false;
    size_t connections = 0;
    long long peak_kb = -1;
};

// A download through the slow uplink, and while it runs, every kProbeEvery a typed command (timed to its output)
// and then a script (timed to its result).
InteractiveFigures interactive(const fs::path& program, size_t download_bytes) {
    Daemon d(program, kSlow);
    InteractiveFigures f;
    d.peer().send_text(R"({"type":"terminal_request","session_id":"term-1","operator_name":"op"})");
    const std::string content = pattern(download_bytes);
    const fs::path file = d.dir() / "payload.bin";
    testing::write_file(file, content);
    const auto t0 = Clock::now();
    d.peer().send_text(R"({"type":"file_download_request","session_id":"s1","remote_path":)" +
                       json_string(file.string()) + R"(,"as_archive":false})");
    std::string got, screen;
    got.reserve(content.size());
    std::vector<double> echoes, results;
    enum class Waiting { nothing, echo, result } waiting = Waiting::nothing;
    Clock::time_point asked{}, next_probe = Clock::now() + kProbeEvery;
    std::string marker;
    int probe = 0;
    bool ended = false;
    while (!ended || waiting != Waiting::nothing) {
        if (waiting == Waiting::nothing && !ended && Clock::now() >= next_probe) {
            marker = "mark" + std::to_string(++probe) + "-done";
            screen.clear();
            // Quoted in the middle, so that only the command's output shows the marker whole.
            d.peer().send_text(R"({"type":"terminal_input","session_id":"term-1","data_base64":")" +
                               base64::encode("echo " + marker.substr(0, 4) + "''" + marker.substr(4) + "\n") +
                               R"("})");
            asked = Clock::now();
            waiting = Waiting::echo;
        }
        auto frame = d.next_frame();
        const std::string type = frame.type();
        if (type == "file_download_chunk") {
            auto chunk = base64::decode(str(parsed(frame), "data_base64"));
            if (!chunk.ok()) d.fail("a download chunk that is not base64");
            got += *chunk;
        } else if (type == "file_download_end") {
            f.download_s = seconds(Clock::now() - t0);
            f.download_equal = got == content && flag(parsed(frame), "success");
            ended = true;
        } else if (type == "terminal_output" && waiting == Waiting::echo) {
            auto bytes = base64::decode(str(parsed(frame), "data_base64"));
            if (bytes.ok()) screen += *bytes;
            if (screen.find(marker) != std::string::npos) {
                echoes.push_back(seconds(Clock::now() - asked));
                d.peer().send_text(R"({"type":"run_script","step_id":")" + marker +
                                   R"(","interpreter":"bash","script":"echo done","timeout_secs":60})");
                asked = Clock::now();
                waiting = Waiting::result;
            }
        } else if (type == "script_result" && waiting == Waiting::result && str(parsed(frame), "step_id") == marker) {
            results.push_back(seconds(Clock::now() - asked));
            waiting = Waiting::nothing;
            next_probe = Clock::now() + kProbeEvery;
        }
    }
    f.probes = results.size();
    f.echo_p50 = percentile(echoes, 0.5);
    f.echo_max = percentile(echoes, 1.0);
    f.result_p50 = percentile(results, 0.5);
    f.result_max = percentile(results, 1.0);
    f.connections = d.connections();
    f.peak_kb = d.peak_kb();
    return f;
}

struct LargeFigures {
    size_t arrived = 0;
    double seconds_taken = 0;
    long long peak_kb = -1;
};

// Twenty downloads of 45 MiB through a relayed session's helper (streamed; from an earlier build, each result a 60 MiB
// line) while the server reads at 4 MiB/s: the daemon's peak memory once two have arrived whole.
LargeFigures large_results(const fs::path& program) {
    Daemon d(program, kSlowReader);
    d.peer().send_text(R"({"type":"remote_desktop_relay_request","session_id":"desk-1","target_width":320,)"
                       R"("target_height":180,"target_fps":5,"target_quality":70})");
    (void)d.next_of("remote_desktop_frame");
    const fs::path file = d.dir() / "large.bin";
    testing::write_file(file, pattern(kLargeFile));
    const auto t0 = Clock::now();
    for (int i = 0; i < kLargeResults; ++i)
        d.peer().send_text(R"({"type":"file_download_request","session_id":"desk-1","remote_path":)" +
                           json_string(file.string()) + R"(,"as_archive":false})");
    LargeFigures f;
    while (f.arrived < 2) {
        auto frame = d.next_frame();
        if (frame.type() == "file_download_end") {
            if (!flag(parsed(frame), "success")) d.fail("a download failed");
            ++f.arrived;
        }
        if (frame.type() != "file_download_result") continue;
        const size_t carried = str(parsed(frame), "data_base64").size();
        if (carried == 0) continue;  // the stream carried it
        if (carried != 4 * ((kLargeFile + 2) / 3)) d.fail("a result not whole");
        ++f.arrived;
    }
    f.seconds_taken = seconds(Clock::now() - t0);
    f.peak_kb = d.peak_kb();
    return f;
}

constexpr auto kMixedProbeEvery = 3s;

struct MixedSession {
    std::vector<double> lags;
    uint64_t bytes = 0;
    double close_s = -1;
};

struct MixedFigures {
    std::map<std::string, MixedSession> sessions;  // desk-1 and desk-2 relayed, desk-3 WebCodecs
    uint64_t download_bytes = 0;
    double seconds = 0;
    std::vector<double> echoes, results;
    long long peak_kb = -1;
};

// Two relayed sessions, a WebCodecs session, a download, a terminal and a script every 3 s through 100 KiB/s;
// then each session closed in turn.
MixedFigures mixed(const fs::path& program, std::chrono::seconds length) {
    Daemon d(program, kSlow);
    const std::string sizes = R"(,"target_width":1280,"target_height":720,"target_fps":30)";
    for (const char* id : {"desk-1", "desk-2"})
        d.peer().send_text(R"({"type":"remote_desktop_relay_request","session_id":")" + std::string(id) + "\"" +
                           sizes + R"(,"target_quality":70})");
    d.peer().send_text(R"({"type":"remote_desktop_web_codecs_request","session_id":"desk-3")" + sizes +
                       R"(,"codec":{"codec":"h264_software")" + sizes + "}}");
    d.peer().send_text(R"({"type":"terminal_request","session_id":"term-1","operator_name":"op"})");
    const fs::path file = d.dir() / "payload.bin";
    testing::write_file(file, pattern(40u << 20));  // under the download limit, more than the link carries
    d.peer().send_text(R"({"type":"file_download_request","session_id":"s1","remote_path":)" +
                       json_string(file.string()) + R"(,"as_archive":false})");
    MixedFigures f;
    auto picture_of = [](const testing::WsFrame& frame) {
        return frame.type() == "remote_desktop_frame" || frame.type() == "remote_desktop_video_chunk";
    };
    std::set<std::string> started;
    const auto asked_all = Clock::now();
    while (started.size() < 4) {
        if (Clock::now() - asked_all > kIdleReply) d.fail("the sessions and the download did not all start");
        auto frame = d.next_frame();
        if (picture_of(frame)) started.insert(str(parsed(frame), "session_id"));
        if (frame.type() == "file_download_chunk") started.insert("download");
    }
    const auto t0 = Clock::now();
    auto next_probe = t0;
    Clock::time_point asked{};  // the latest probe
    bool echo_waited = false, result_waited = false;
    std::string marker, screen;
    int probe = 0;
    while (Clock::now() - t0 < length) {
        if (Clock::now() >= next_probe) {
            marker = "mark" + std::to_string(++probe) + "-done";
            screen.clear();
            // Quoted in the middle, so that only the command's output shows the marker whole.
            d.peer().send_text(R"({"type":"terminal_input","session_id":"term-1","data_base64":")" +
                               base64::encode("echo " + marker.substr(0, 4) + "''" + marker.substr(4) + "\n") +
                               R"("})");
            d.peer().send_text(R"({"type":"run_script","step_id":")" + marker +
                               R"(","interpreter":"bash","script":"echo done","timeout_secs":60})");
            asked = Clock::now();
            echo_waited = result_waited = true;
            next_probe = Clock::now() + kMixedProbeEvery;
        }
        auto frame = d.next_frame();
        const std::string type = frame.type();
        if (picture_of(frame)) {
            auto v = parsed(frame);
            auto& session = f.sessions[str(v, "session_id")];
            session.lags.push_back(lag_of(v));
            session.bytes += frame.data.size();
        } else if (type == "file_download_chunk") {
            f.download_bytes += frame.data.size();
        } else if (type == "terminal_output" && echo_waited) {
            auto bytes = base64::decode(str(parsed(frame), "data_base64"));
            if (bytes.ok()) screen += *bytes;
            if (screen.find(marker) != std::string::npos) {
                f.echoes.push_back(seconds(Clock::now() - asked));
                echo_waited = false;
            }
        } else if (type == "script_result" && result_waited && str(parsed(frame), "step_id") == marker) {
            f.results.push_back(seconds(Clock::now() - asked));
            result_waited = false;
        } else if (type == "remote_desktop_closed") {
            d.fail("a session closed on its own: " + frame.data);
        }
    }
    f.seconds = seconds(Clock::now() - t0);
    for (const char* id : {"desk-1", "desk-2", "desk-3"}) {
        const auto closing = Clock::now();
        d.peer().send_text(R"({"type":"remote_desktop_close","session_id":")" + std::string(id) +
                           R"(","reason":"operator_closed"})");
        for (;;) {
            if (Clock::now() - closing > kIdleReply) d.fail(std::string("no close came for ") + id);
            auto frame = d.next_frame();
            if (frame.type() == "remote_desktop_closed" && str(parsed(frame), "session_id") == id) break;
        }
        f.sessions[id].close_s = seconds(Clock::now() - closing);
    }
    f.peak_kb = d.peak_kb();
    return f;
}

struct ListingFigures {
    double seconds = -1;
    size_t frames = 0, pings = 0, answered = 0;
    double longest_pong_wait = -1;
};

// A listing of 30,000 entries through 100 KiB/s while the server pings every second: the pings answered while the
// listing was on its way, and the longest wait for a pong.
ListingFigures listing(const fs::path& program) {
    Daemon d(program, kSlow, true);
    const fs::path folder = d.dir() / "many";
    fs::create_directories(folder);
    for (int i = 0; i < 30000; ++i) testing::write_file(folder / ("entry-" + std::to_string(i) + "-of-a-listing"), "");
    std::mutex mutex;
    std::deque<Clock::time_point> unanswered;
    std::atomic<bool> done{false};
    d.peer().send_text(R"({"type":"remote_fs_list","session_id":"files-1","path":)" + json_string(folder.string()) +
                       "}");
    std::thread pinger([&] {
        while (!done) {
            {
                std::lock_guard lock(mutex);
                unanswered.push_back(Clock::now());
            }
            d.peer().ping();
            std::this_thread::sleep_for(1s);
        }
    });
    ListingFigures f;
    std::optional<Clock::time_point> begun;
    bool ended = false;
    while (!ended) {
        auto frame = d.next_frame();
        if (frame.opcode == 10) {
            std::lock_guard lock(mutex);
            if (unanswered.empty()) continue;
            const double wait = seconds(frame.at - unanswered.front());
            unanswered.pop_front();
            if (begun) {
                ++f.answered;
                f.longest_pong_wait = std::max(f.longest_pong_wait, wait);
            }
            continue;
        }
        const bool first = frame.opcode == 1 && frame.data.starts_with(R"({"type":"remote_fs_list_result")");
        if (!begun && !first) continue;
        if (!begun) begun = frame.at;
        if (frame.opcode != 0 && frame.opcode != 1) continue;
        ++f.frames;
        ended = frame.fin;
        if (ended) f.seconds = seconds(frame.at - *begun);
    }
    done = true;
    pinger.join();
    // The pings sent while the listing was on its way, answered or not.
    f.pings = static_cast<size_t>(f.seconds) + 1;
    {
        std::lock_guard lock(mutex);
        if (!unanswered.empty())
            f.longest_pong_wait = std::max(f.longest_pong_wait, seconds(Clock::now() - unanswered.front()));
    }
    return f;
}

struct InSessionFigures {
    double download_s = -1, longest_gap = -1;
    std::vector<double> results;
    size_t heartbeats = 0;
};

// An 8 MiB download inside a relayed session (the helper's) through 100 KiB/s, a heartbeat every 5 s asked for, and a
// script every 3 s.
InSessionFigures in_session_download(const fs::path& program) {
    Daemon d(program, kSlow);
    d.peer().send_text(
        R"({"type":"welcome","device_id":"device-uplink","server_version":"1","server_time":"2026-01-01T00:00:00Z",)"
        R"("heartbeat_interval_secs":5})");
    d.peer().send_text(R"({"type":"remote_desktop_relay_request","session_id":"desk-1","target_width":1280,)"
                       R"("target_height":720,"target_fps":30,"target_quality":70})");
    (void)d.next_of("remote_desktop_frame");
    const fs::path file = d.dir() / "payload.bin";
    testing::write_file(file, pattern(8u << 20));
    d.peer().send_text(R"({"type":"file_download_request","session_id":"desk-1","remote_path":)" +
                       json_string(file.string()) + R"(,"as_archive":false})");
    InSessionFigures f;
    const auto t0 = Clock::now();
    auto last_picture = t0, next_probe = t0;
    Clock::time_point asked{};
    bool waited = false;
    std::string marker;
    int probe = 0;
    for (;;) {
        if (!waited && Clock::now() >= next_probe) {
            marker = "probe-" + std::to_string(++probe);
            d.peer().send_text(R"({"type":"run_script","step_id":")" + marker +
                               R"(","interpreter":"bash","script":"echo done","timeout_secs":60})");
            asked = Clock::now();
            waited = true;
        }
        auto frame = d.next_frame();
        const std::string type = frame.type();
        if (type == "remote_desktop_frame") {
            f.longest_gap = std::max(f.longest_gap, seconds(frame.at - last_picture));
            last_picture = frame.at;
        } else if (type == "heartbeat") {
            ++f.heartbeats;
        } else if (type == "script_result" && waited && str(parsed(frame), "step_id") == marker) {
            f.results.push_back(seconds(Clock::now() - asked));
            waited = false;
            next_probe = Clock::now() + kMixedProbeEvery;
        } else if (type == "file_download_result" || type == "file_download_end") {
            f.download_s = seconds(Clock::now() - t0);
            f.longest_gap = std::max(f.longest_gap, seconds(Clock::now() - last_picture));
            break;
        }
    }
    return f;
}

struct ResetFigures {
    size_t ran = 200, delivered = 0, twice = 0;
    double after_s = -1;  // from the reset until the last result arrived
};

// 200 scripts, each with a kilobyte of output, finish while the path carries nothing for 20 s; then the old
// connection is reset. The relay's side takes as little as it can unread, as a path that carries nothing
// acknowledges nothing.
ResetFigures reset_path(const fs::path& program) {
    Daemon d(program, 64u << 20, false, 1);
    const fs::path gate = d.dir() / "gate";
    ResetFigures f;
    for (size_t i = 0; i < f.ran; ++i)
        d.peer().send_text(R"({"type":"run_script","step_id":"reset-)" + std::to_string(i) +
                           R"(","interpreter":"bash","script":"while [ ! -e ')" + gate.string() +
                           R"(' ]; do sleep 0.25; done; printf '%01000d' 0","timeout_secs":300})");
    const auto started = Clock::now();
    while (testing::count_of(d.output(), "executing script step") < f.ran) {
        if (Clock::now() - started > 60s) d.fail("the scripts did not start");
        std::this_thread::sleep_for(50ms);
    }
    d.relay().stall();
    testing::write_file(gate, "");
    std::this_thread::sleep_for(20s);
    d.relay().reset();
    const auto reset_at = Clock::now();
    std::map<std::string, size_t> got;
    while (Clock::now() - reset_at < 120s) {
        got.clear();
        for (size_t c = 0; c < d.connections(); ++c)
            for (const auto& frame : d.server().connection(c)->frames())
                if (frame.type() == "script_result") ++got[str(parsed(frame), "step_id")];
        if (got.size() >= f.ran) break;
        std::this_thread::sleep_for(200ms);
    }
    f.after_s = seconds(Clock::now() - reset_at);
    f.delivered = got.size();
    for (const auto& [step, n] : got) f.twice += n > 1 ? n - 1 : 0;
    return f;
}

struct Figures {
    SessionFigures relay_slow, webcodecs_slow, relay_medium;
    InteractiveFigures typing;
    LargeFigures large;
    MixedFigures mixed;
    ListingFigures listing;
    InSessionFigures in_session;
    ResetFigures reset;
};

// Each group in turn, each build in turn within it, so that the builds meet the machine in the same state.
std::vector<Figures> run_all(const std::vector<std::pair<std::string, fs::path>>& builds,
                             const std::set<std::string>& groups, std::chrono::seconds length,
                             size_t download_bytes) {
    std::vector<Figures> f(builds.size());
    auto each = [&](const std::string& group, const char* what,
                    const std::function<void(const fs::path&, Figures&)>& run) {
        if (!groups.contains(group)) return;
        for (size_t b = 0; b < builds.size(); ++b) {
            fmt::print("  {} ({}) ...\n", what, builds[b].first);
            std::fflush(stdout);
            run(builds[b].second, f[b]);
        }
    };
    each("sessions", "relayed session at 100 KiB/s",
         [&](const fs::path& p, Figures& out) { out.relay_slow = session(p, kSlow, false, length); });
    each("sessions", "WebCodecs session at 100 KiB/s",
         [&](const fs::path& p, Figures& out) { out.webcodecs_slow = session(p, kSlow, true, length); });
    each("sessions", "relayed session at 1 MiB/s",
         [&](const fs::path& p, Figures& out) { out.relay_medium = session(p, kMedium, false, length); });
    each("typing", "terminal and scripts during a download at 100 KiB/s",
         [&](const fs::path& p, Figures& out) { out.typing = interactive(p, download_bytes); });
    each("large", "twenty 60 MiB helper results while the server reads at 4 MiB/s",
         [&](const fs::path& p, Figures& out) { out.large = large_results(p); });
    each("mixed", "three sessions, a download, a terminal and scripts at 100 KiB/s",
         [&](const fs::path& p, Figures& out) { out.mixed = mixed(p, length / 2); });
    each("listing", "a listing of 30,000 entries at 100 KiB/s",
         [&](const fs::path& p, Figures& out) { out.listing = listing(p); });
    each("in-session", "an 8 MiB download inside a relayed session at 100 KiB/s",
         [&](const fs::path& p, Figures& out) { out.in_session = in_session_download(p); });
    each("reset", "200 results across a 20 s outage and a reset",
         [&](const fs::path& p, Figures& out) { out.reset = reset_path(p); });
    return f;
}

// One row: its name, then each build's figure, then the goal.
void row(const std::string& name, const std::vector<std::string>& values, const std::string& goal) {
    fmt::print("{:<48}", name);
    for (const auto& v : values) fmt::print(" {:>13}", v);
    fmt::print("  {}\n", goal);
}

std::string num(double v, int digits = 1) { return v < 0 ? "-" : fmt::format("{:.{}f}", v, digits); }
std::string mib(long long kb) { return kb < 0 ? "-" : fmt::format("{:.1f}", static_cast<double>(kb) / 1024.0); }

void session_rows(const std::string& name, const std::vector<const SessionFigures*>& f, double lag_goal) {
    auto each = [&](auto get) {
        std::vector<std::string> out;
        for (const auto* s : f) out.push_back(get(*s));
        return out;
    };
    row(name + ": picture lag p50, s", each([](const auto& s) { return num(s.lag_p50); }), "");
    row(name + ": picture lag p90, s", each([](const auto& s) { return num(s.lag_p90); }),
        fmt::format("at most {:.0f}", lag_goal));
    row(name + ": picture lag max, s", each([](const auto& s) { return num(s.lag_max); }), "");
    row(name + ": pictures a second", each([](const auto& s) { return num(s.pictures_per_s); }), "");
    row(name + ": KiB a second of pictures", each([](const auto& s) { return num(s.kib_per_s, 0); }), "");
    row(name + ": helper CPU, s a second", each([](const auto& s) { return num(s.helper_cpu, 3); }), "");
    row(name + ": close answered after, s", each([](const auto& s) { return num(s.close_s); }), "within 3");
    row(name + ": close reason", each([](const auto& s) { return s.close_reason; }), "operator_closed");
    row(name + ": pictures ahead of the close", each([](const auto& s) { return std::to_string(s.ahead_of_close); }),
        "");
    row(name + ": daemon peak RSS, MiB", each([](const auto& s) { return mib(s.peak_kb); }), "under 150");
}

void mixed_rows(const std::vector<Figures>& figures) {
    auto each = [&](auto get) {
        std::vector<std::string> out;
        for (const auto& f : figures) out.push_back(get(f.mixed));
        return out;
    };
    for (const char* id : {"desk-1", "desk-2", "desk-3"}) {
        const std::string name =
            std::string("mixed: ") + id + (std::string(id) == "desk-3" ? " (WebCodecs)" : " (relayed)");
        auto of = [id](const MixedFigures& m) {
            auto it = m.sessions.find(id);
            return it == m.sessions.end() ? MixedSession{} : it->second;
        };
        row(name + " lag p50, s", each([&](const MixedFigures& m) { return num(percentile(of(m).lags, 0.5)); }), "");
        row(name + " lag p90, s", each([&](const MixedFigures& m) { return num(percentile(of(m).lags, 0.9)); }),
            "at most 3");
        row(name + " lag max, s", each([&](const MixedFigures& m) { return num(percentile(of(m).lags, 1.0)); }), "");
        row(name + " pictures a second", each([&](const MixedFigures& m) {
                return num(static_cast<double>(of(m).lags.size()) / m.seconds, 2);
            }), "");
        row(name + " KiB a second", each([&](const MixedFigures& m) {
                return num(static_cast<double>(of(m).bytes) / 1024.0 / m.seconds);
            }), "");
        if (std::string(id) != "desk-3")
            row(name + " bytes / download's", each([&](const MixedFigures& m) {
                    return m.download_bytes == 0 ? std::string("-")
                                                 : num(static_cast<double>(of(m).bytes) /
                                                           static_cast<double>(m.download_bytes), 2);
                }), "at least 0.6");
        row(name + " close answered after, s", each([&](const MixedFigures& m) { return num(of(m).close_s); }),
            "within 2");
    }
    row("mixed: download KiB a second", each([](const MixedFigures& m) {
            return num(static_cast<double>(m.download_bytes) / 1024.0 / m.seconds);
        }), "");
    row("mixed: terminal answer max, s", each([](const MixedFigures& m) { return num(percentile(m.echoes, 1.0), 2); }),
        "");
    row("mixed: script result max, s", each([](const MixedFigures& m) { return num(percentile(m.results, 1.0), 2); }),
        "");
    row("mixed: daemon peak RSS, MiB", each([](const MixedFigures& m) { return mib(m.peak_kb); }), "under 150");
}

void link_rows(const std::vector<Figures>& figures, const std::set<std::string>& groups) {
    auto each = [&](auto get) {
        std::vector<std::string> out;
        for (const auto& f : figures) out.push_back(get(f));
        return out;
    };
    if (groups.contains("listing")) {
        row("listing: written in, s", each([](const Figures& f) { return num(f.listing.seconds); }), "");
        row("listing: frames", each([](const Figures& f) { return std::to_string(f.listing.frames); }), "");
        row("listing: pings answered meanwhile", each([](const Figures& f) {
                return fmt::format("{} of {}", f.listing.answered, f.listing.pings);
            }), "");
        row("listing: longest wait for a pong, s",
            each([](const Figures& f) { return num(f.listing.longest_pong_wait); }), "");
    }
    if (groups.contains("in-session")) {
        row("in-session download: took, s", each([](const Figures& f) { return num(f.in_session.download_s); }), "");
        row("in-session download: longest picture gap, s",
            each([](const Figures& f) { return num(f.in_session.longest_gap); }), "at most 5");
        row("in-session download: script result max, s",
            each([](const Figures& f) { return num(percentile(f.in_session.results, 1.0)); }), "within 3");
        row("in-session download: heartbeats (5 s period)",
            each([](const Figures& f) { return std::to_string(f.in_session.heartbeats); }), "");
    }
    if (groups.contains("reset")) {
        row("reset path: results delivered", each([](const Figures& f) {
                return fmt::format("{} of {}", f.reset.delivered, f.reset.ran);
            }), "all");
        row("reset path: results sent twice", each([](const Figures& f) { return std::to_string(f.reset.twice); }),
            "0");
        row("reset path: last result after the reset, s", each([](const Figures& f) { return num(f.reset.after_s); }),
            "");
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view usage =
        "slow_uplink_bench [--vs OTHER_TARQ_AGENT] [--only GROUP,...] [session_seconds 10..3600] "
                                   "[download_mib 1..512]";
    std::optional<fs::path> other;
    std::set<std::string> groups{"sessions", "typing", "large", "mixed", "listing", "in-session", "reset"};
    std::vector<char*> args{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--vs" && i + 1 < argc) {
            other = fs::path(argv[++i]);
        } else if (std::string_view(argv[i]) == "--only" && i + 1 < argc) {
            groups.clear();
            std::istringstream names(argv[++i]);
            for (std::string name; std::getline(names, name, ',');) groups.insert(name);
        } else {
            args.push_back(argv[i]);
        }
    }
    const int n = static_cast<int>(args.size());
    const std::chrono::seconds length(bench::argument(n, args.data(), 1, 120, 10, 3600, usage));
    const size_t download = static_cast<size_t>(bench::argument(n, args.data(), 2, 20, 1, 512, usage)) << 20;
    // Orphans of the daemon (its helpers) come to us and end with the sandbox.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    ::setenv("SHELL", "/bin/bash", 1);
    ::setenv("TARQ_LOG", "info", 1);
    ::setenv("NO_COLOR", "1", 1);
    ::setenv("TARQ_STANDIN_DISPLAY_SIZE", "1280x720", 1);
    std::vector<std::pair<std::string, fs::path>> builds{{"this build", fs::path(TARQ_BIN_DIR) / "tarq-agent"}};
    if (other) builds.emplace_back("--vs build", *other);
    for (const auto& [name, program] : builds) fmt::print("{}: {}\n", name, program.string());

    std::vector<Figures> figures;
    try {
        figures = run_all(builds, groups, length, download);
    } catch (const BenchFailure&) {
        return 1;
    }
    std::vector<std::string> names;
    for (const auto& b : builds) names.push_back(b.first);
    fmt::print("\n");
    row(fmt::format("{} s sessions, {} MiB download", length.count(), download >> 20), names, "goal");
    auto pick = [&](auto member) {
        std::vector<const SessionFigures*> out;
        for (const auto& f : figures) out.push_back(&(f.*member));
        return out;
    };
    if (groups.contains("sessions")) {
        session_rows("relay 100 KiB/s", pick(&Figures::relay_slow), 3);
        session_rows("webcodecs 100 KiB/s", pick(&Figures::webcodecs_slow), 3);
        session_rows("relay 1 MiB/s", pick(&Figures::relay_medium), 1);
    }
    auto each = [&](auto get) {
        std::vector<std::string> out;
        for (const auto& f : figures) out.push_back(get(f));
        return out;
    };
    if (groups.contains("typing")) {
        row("download 100 KiB/s: terminal answer p50, s",
            each([](const Figures& f) { return num(f.typing.echo_p50, 2); }),
            "");
        row("download 100 KiB/s: terminal answer max, s",
            each([](const Figures& f) { return num(f.typing.echo_max, 2); }),
            "within 3");
        row("download 100 KiB/s: script result p50, s",
            each([](const Figures& f) { return num(f.typing.result_p50, 2); }),
            "");
        row("download 100 KiB/s: script result max, s",
            each([](const Figures& f) { return num(f.typing.result_max, 2); }),
            "within 3");
        row("download 100 KiB/s: commands and scripts timed", each([](const Figures& f) {
                return std::to_string(f.typing.probes);
            }), "");
        row("download 100 KiB/s: download, s", each([](const Figures& f) { return num(f.typing.download_s); }), "");
        row("download 100 KiB/s: every byte, one connection", each([](const Figures& f) {
                return std::string(f.typing.download_equal && f.typing.connections == 1 ? "yes" : "no");
            }), "yes");
        row("download 100 KiB/s: daemon peak RSS, MiB", each([](const Figures& f) { return mib(f.typing.peak_kb); }),
            "under 150");
    }
    if (groups.contains("large")) {
        row("20 x 45 MiB helper downloads: two arrived after, s", each([](const Figures& f) {
                return num(f.large.seconds_taken);
            }), "");
        row("20 x 45 MiB helper downloads: daemon peak RSS, MiB", each([](const Figures& f) { return mib(f.large.peak_kb); }),
            "under 150");
    }
    if (groups.contains("mixed")) mixed_rows(figures);
    link_rows(figures, groups);
    return 0;
}
