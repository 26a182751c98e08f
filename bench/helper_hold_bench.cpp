// What the console user's remote helpers can make the root daemon hold. `tarq-agent run` as root against a WebSocket
// server on 127.0.0.1, its helpers run as nobody through the console-user stand-ins, as `make run` starts them; the
// console user stops a helper (SIGSTOP) or takes a copy of its connection and writes to it. It prints:
//   stopped:    heartbeats (one a second asked for) while a helper is stopped and the operator pastes, types and
//               uploads into its session, when a script's result came, and how the session ended;
//   pictures:   the daemon's peak memory while a helper's connection carries 20 picture lines of 60 MiB and the
//               server reads slowly (a throttling relay), and how the session ended;
//   clipboards: the same with 20 clipboard lines of 60 MiB, a kind that may be that long;
//   held:       the daemon's memory and descriptors, and the helpers left, before and after three sessions whose
//               stopped helpers' connections are held by the console user with a 60 MiB line that never ends;
//   download:   an 8 MiB download inside a relayed session while the server reads 100 KiB/s, a probe script every
//               3 s: how long it took, the longest stop of the session's pictures meanwhile, the probes' answers;
//   watch:      one helper (watch3: three), each sending three 60 MiB clipboards while the server reads 512 KiB/s:
//               heartbeats of the 20 s that follow (one every 2 s asked for), probe scripts (one every 2 s) answered
//               more than 2 s late, the daemon's peak memory and its memory 10 s after, how the sessions ended.
// Plain program, run as root; stops by itself in about ten minutes. Not a test: the figures are for a note.
//
//   helper_hold_bench [rate_kib]                (the server's reading rate for pictures/clipboards, default 1024)
//   helper_hold_bench --vs OTHER_TARQ_AGENT     (each scenario with this build, then with another)
//   helper_hold_bench --only download,watch     (some of the scenarios: stopped, long, clipboards, held, download,
//                                                watch, watch3)
//   TARQ_BENCH_AGENT=PATH helper_hold_bench     (another build of tarq-agent in place of this one)
#include <fmt/core.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/bench_support.hpp"
#include "config/config.hpp"
#include "tarq/wire/json.hpp"
#include "testing/agent_process.hpp"
#include "testing/connection_holder.hpp"
#include "testing/local_user.hpp"
#include "testing/processes.hpp"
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

constexpr size_t kFullSpeed = size_t{1} << 30;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

size_t descriptors(pid_t pid) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// One daemon, its server (behind a relay reading at `rate`) and the console user's processes.
class Run {
public:
    Run(const fs::path& program, size_t rate)
        : home_env_("HOME", (sandbox_.dir() / "home").string()), tmp_env_("TMPDIR", (sandbox_.dir() / "tmp").string()),
          pids_env_("TARQ_HELPER_PIDS", (sandbox_.dir() / "helper-pids").string()) {
        for (const auto& d : {sandbox_.dir() / "home", sandbox_.dir() / "tmp", sandbox_.rooted("/tmp")})
            fs::create_directories(d);
        for (const auto& d : {sandbox_.dir(), sandbox_.root(), sandbox_.tools()}) fs::permissions(d, fs::perms(0755));
        fs::permissions(sandbox_.rooted("/tmp"), fs::perms(01777));
        fs::create_directory(held_dir());
        fs::permissions(held_dir(), fs::perms(0777));
        testing::write_file(holder(), testing::kConnectionHolder);
        fs::permissions(holder(), fs::perms(0755));
        testing::write_file(sandbox_.dir() / "helper-pids", "");
        sandbox_.fake_tool("sw_vers", "echo 14.4.1");
        const std::string tools = "bash '" TARQ_SOURCE_DIR "/scripts/console-user-tools' '" +
                                  sandbox_.tools().string() + "' nobody";
        if (std::system(tools.c_str()) != 0) throw BenchFailure("writing the console-user tools failed");
        relay_.emplace(server_.port(), rate);
        AgentConfig config = testing::enrolled_config(relay_->url(), "device-hold");
        const fs::path config_path = sandbox_.dir() / "agent.toml";
        if (auto saved = save_agent_config(config, config_path); !saved.ok())
            throw BenchFailure("writing the configuration: " + saved.error().chain_text());
        agent_.emplace(program, std::vector<std::string>{"run", "--config", config_path.string()},
                       sandbox_.dir() / "agent.out");
        if (!server_.wait_connections(1, 60s)) fail("the daemon did not connect");
        peer_ = server_.connection(0);
        if (!peer_->next_of_type("patch_scan", 60s)) fail("no patch_scan came");
    }
    ~Run() {
        for (pid_t p : holders_) {
            ::kill(p, SIGKILL);
            ::waitpid(p, nullptr, 0);
        }
        for (pid_t p : helpers()) {
            ::kill(p, SIGCONT);
            ::kill(p, SIGKILL);
        }
        agent_.reset();
        relay_.reset();
    }

    [[noreturn]] void fail(const std::string& why) const {
        const auto out = agent_ ? agent_->output() : std::string();
        fmt::print(stderr, "{}\nthe daemon's last output:\n{}\n", why, out.substr(out.size() > 6000 ? out.size() - 6000 : 0));
        throw BenchFailure(why);
    }

    testing::WsPeer& peer() { return *peer_; }
    pid_t daemon() const { return agent_->pid(); }
    void set_rate(size_t bytes_per_second) { relay_->set_rate(bytes_per_second); }

    // A file of `size` bytes the console user can read.
    fs::path readable_file(const std::string& name, size_t size) const {
        std::string content(size, '\0');
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
        fs::path path = sandbox_.dir() / name;
        testing::write_file(path, content);
        fs::permissions(path, fs::perms(0644));
        return path;
    }

    // A probe script: sent now, its answer found later by its step id.
    void probe(const std::string& step) {
        probes_.emplace_back(step, Clock::now());
        peer_->send_text(R"({"type":"run_script","step_id":")" + step +
                         R"(","interpreter":"bash","script":"true\n","timeout_secs":30,"run_as_user":false})");
    }
    // How many probes were answered later than `late` (or not at all), and the slowest answer (s; -1: one is
    // missing).
    std::pair<size_t, double> probes_late(std::chrono::milliseconds late) const {
        size_t n = 0;
        double slowest = 0;
        for (const auto& [step, sent] : probes_) {
            std::optional<Clock::time_point> at;
            for (const auto& f : peer_->frames())
                if (f.type() == "script_result" && str(parsed(f), "step_id") == step) at = f.at;
            if (!at || *at - sent > late) ++n;
            slowest = !at || slowest < 0 ? -1 : std::max(slowest, std::chrono::duration<double>(*at - sent).count());
        }
        return {n, slowest};
    }
    size_t probes() const { return probes_.size(); }
    // The longest time without a picture of `session` between two points in time, and when it began (s from
    // `from`).
    std::pair<double, double> longest_stop(const std::string& session, Clock::time_point from,
                                           Clock::time_point to) const {
        // From the session's last picture before `from`, where it had one: a stop is the time between pictures.
        auto last = from;
        for (const auto& f : peer_->frames())
            if (f.type() == "remote_desktop_frame" && f.at <= from && str(parsed(f), "session_id") == session)
                last = f.at;
        Clock::duration gap{};
        Clock::time_point began = last;
        auto see = [&](Clock::time_point at) {
            if (at - last > gap) {
                gap = at - last;
                began = last;
            }
            last = at;
        };
        for (const auto& f : peer_->frames()) {
            if (f.type() != "remote_desktop_frame" || f.at < from || f.at > to) continue;
            if (str(parsed(f), "session_id") != session) continue;
            see(f.at);
        }
        see(to);
        return {std::chrono::duration<double>(gap).count(), std::chrono::duration<double>(began - from).count()};
    }

    std::vector<pid_t> helpers() const {
        std::vector<pid_t> out;
        std::istringstream in(testing::read_file(sandbox_.dir() / "helper-pids"));
        long pid = 0;
        for (std::string role; in >> pid >> role;)
            if (role == "remote-helper") out.push_back(static_cast<pid_t>(pid));
        return out;
    }
    size_t helpers_alive() const {
        size_t n = 0;
        for (pid_t p : helpers()) n += testing::process_gone(p) ? 0 : 1;
        return n;
    }

    // A relayed session at its first picture; its helper.
    pid_t start_session(const std::string& id) {
        const size_t before = helpers().size();
        peer_->send_text(R"({"type":"remote_desktop_relay_request","session_id":")" + id +
                         R"(","target_width":320,"target_height":180,"target_fps":15,"display_id":null,)"
                         R"("target_quality":80})");
        const auto end = Clock::now() + 60s;
        while (Clock::now() < end) {
            if (count(id, "remote_desktop_frame") > 0 && helpers().size() > before) return helpers().back();
            std::this_thread::sleep_for(20ms);
        }
        fail("session " + id + " did not start");
    }

    void stop(pid_t helper) {
        ::kill(helper, SIGSTOP);
        for (int i = 0; i < 500 && testing::process_state(helper) != 'T'; ++i) std::this_thread::sleep_for(10ms);
    }

    // The console user's holder of `helper`'s connection, once it has its copy.
    void hold(pid_t helper, const std::string& mode, const std::string& session, int lines = 1) {
        const fs::path ready = held_dir() / session;
        const pid_t p = testing::spawn_as(testing::local_user_uid(),
                                          {"/usr/bin/python3", holder().string(), std::to_string(helper), mode,
                                           session, ready.string(), std::to_string(lines)});
        if (p <= 0) fail("the holder did not start");
        holders_.push_back(p);
        std::error_code ec;
        for (int i = 0; i < 2000 && !fs::exists(ready, ec); ++i) std::this_thread::sleep_for(10ms);
        if (!fs::exists(ready, ec)) fail("the holder took no copy of the connection");
    }

    size_t count(const std::string& session, const std::string& kind) const {
        size_t n = 0;
        for (const auto& f : peer_->frames()) {
            if (f.type() != kind) continue;
            if (session.empty() || str(parsed(f), "session_id") == session) ++n;
        }
        return n;
    }
    size_t count_between(const std::string& kind, Clock::time_point from, Clock::time_point to) const {
        size_t n = 0;
        for (const auto& f : peer_->frames()) n += f.type() == kind && f.at >= from && f.at <= to ? 1 : 0;
        return n;
    }
    std::optional<testing::WsFrame> first(const std::string& kind, const std::string& session = "") const {
        for (const auto& f : peer_->frames())
            if (f.type() == kind && (session.empty() || str(parsed(f), "session_id") == session)) return f;
        return std::nullopt;
    }
    // Waits up to `limit` for the close of `session`.
    std::optional<testing::WsFrame> wait_close(const std::string& session, std::chrono::milliseconds limit) const {
        const auto end = Clock::now() + limit;
        for (;;) {
            if (auto f = first("remote_desktop_closed", session)) return f;
            if (Clock::now() >= end) return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
    }
    static wire::Value parsed(const testing::WsFrame& f) {
        auto v = wire::parse(f.data);
        return v.ok() ? std::move(v).value() : wire::Value{};
    }
    static std::string ending(const std::optional<testing::WsFrame>& closed) {
        if (!closed) return "not closed";
        auto v = parsed(*closed);
        return str(v, "reason") + ": " + str(v, "detail");
    }

private:
    fs::path held_dir() const { return sandbox_.dir() / "held"; }
    fs::path holder() const { return sandbox_.dir() / "holder"; }

    testing::Sandbox sandbox_;
    testing::ScopedEnv home_env_, tmp_env_, pids_env_;
    testing::WsServer server_;
    std::optional<testing::ThrottleRelay> relay_;
    std::optional<testing::AgentProcess> agent_;
    std::shared_ptr<testing::WsPeer> peer_;
    std::vector<pid_t> holders_;
    std::vector<std::pair<std::string, Clock::time_point>> probes_;
};

void stopped(const fs::path& program) {
    Run run(program, kFullSpeed);
    run.peer().send_text(R"({"type":"config","heartbeat_interval_secs":1})");
    const pid_t helper = run.start_session("rd-stop");
    run.stop(helper);
    const auto t0 = Clock::now();
    const std::string clipboard(8 << 20, 'c');
    for (int i = 0; i < 2; ++i)
        run.peer().send_text(R"({"type":"input","session_id":"rd-stop","event":{"kind":"clipboard_set","text":")" +
                             clipboard + R"("}})");
    for (int i = 0; i < 40; ++i)
        run.peer().send_text(R"({"type":"input","session_id":"rd-stop","event":{"kind":"key","code":"printable",)"
                             R"("down":)" + std::string(i % 2 ? "false" : "true") + R"(,"text":"q"}})");
    run.peer().send_text(R"({"type":"file_transfer_request","session_id":"rd-stop","name":"up.bin","data_base64":")" +
                         std::string(4 << 20, 'A') + R"("})");
    run.peer().send_text(R"({"type":"run_script","step_id":"while-stopped","interpreter":"bash",)"
                         R"("script":"echo ran\n","timeout_secs":30,"run_as_user":false})");
    const auto window = 30s;
    auto closed = run.wait_close("rd-stop", window);
    const auto t1 = Clock::now();
    auto result = run.first("script_result");
    const double span = std::chrono::duration<double>(t1 - t0).count();
    fmt::print("stopped: {} heartbeats in the {:.1f} s the helper was stopped and its session open (one a second "
               "asked for)\n",
               run.count_between("heartbeat", t0, t1), span);
    fmt::print("stopped: script result {}\n",
               result ? fmt::format("after {:.2f} s", std::chrono::duration<double>(result->at - t0).count())
                      : std::string("none"));
    fmt::print("stopped: session {} after {:.1f} s\n", Run::ending(closed), span);
}

void long_lines(const fs::path& program, size_t rate, const std::string& mode) {
    Run run(program, rate);
    const pid_t helper = run.start_session("rd-long");
    const long long before = status_kib(run.daemon(), "VmHWM");
    run.stop(helper);
    const auto t0 = Clock::now();
    run.hold(helper, mode, "rd-long", 20);
    auto closed = run.wait_close("rd-long", 90s);
    const double at = seconds_since(t0);
    if (closed) std::this_thread::sleep_for(2s);  // what the daemon still does after the end
    const long long peak = status_kib(run.daemon(), "VmHWM");
    fmt::print("{}: 20 lines of 60 MiB, the server reading {} KiB/s: daemon peak RSS {:.1f} MiB (before {:.1f} MiB); "
               "{} of them reached the server; session {} after {:.1f} s\n",
               mode, rate / 1024, peak / 1024.0, before / 1024.0,
               run.count("rd-long", mode == "clipboards" ? "remote_clipboard" : "remote_desktop_frame") -
                   (mode == "clipboards" ? 0 : 1),
               Run::ending(closed), at);
}

void held(const fs::path& program) {
    Run run(program, kFullSpeed);
    const long long rss0 = status_kib(run.daemon(), "VmRSS");
    const size_t fds0 = descriptors(run.daemon());
    const auto t0 = Clock::now();
    for (const char* id : {"rd-held-1", "rd-held-2", "rd-held-3"}) {
        const pid_t helper = run.start_session(id);
        run.stop(helper);
        run.hold(helper, "unfinished", id);
    }
    auto report = [&](const char* when) {
        size_t closed = 0;
        for (const char* id : {"rd-held-1", "rd-held-2", "rd-held-3"}) closed += run.first("remote_desktop_closed", id) ? 1 : 0;
        fmt::print("held: {:<28} RSS {:7.1f} MiB (peak {:7.1f} MiB), {:3} descriptors, {} helpers alive, {} of 3 "
                   "sessions closed ({:.0f} s)\n",
                   when, status_kib(run.daemon(), "VmRSS") / 1024.0, status_kib(run.daemon(), "VmHWM") / 1024.0,
                   descriptors(run.daemon()), run.helpers_alive(), closed, seconds_since(t0));
    };
    fmt::print("held: {:<28} RSS {:7.1f} MiB, {:3} descriptors\n", "before the sessions", rss0 / 1024.0, fds0);
    std::this_thread::sleep_for(3s);
    report("three held sessions");
    std::this_thread::sleep_for(45s);
    report("45 s later");
    for (const char* id : {"rd-held-1", "rd-held-2", "rd-held-3"})
        fmt::print("held: {} {}\n", id, Run::ending(run.first("remote_desktop_closed", id)));
}

void in_session_download(const fs::path& program) {
    Run run(program, kFullSpeed);
    run.peer().send_text(R"({"type":"config","heartbeat_interval_secs":5})");
    run.start_session("rd-dl");
    const fs::path file = run.readable_file("in-session.bin", 8u << 20);
    run.set_rate(100 * 1024);
    const auto t0 = Clock::now();
    run.peer().send_text(R"({"type":"file_download_request","session_id":"rd-dl","remote_path":")" + file.string() +
                         R"(","as_archive":false})");
    // The download is over once its whole content has come: its end (streamed), or its one result (whole).
    auto done = [&]() -> std::optional<Clock::time_point> {
        if (auto end = run.first("file_download_end", "rd-dl")) return end->at;
        if (auto r = run.first("file_download_result", "rd-dl"); r && !str(Run::parsed(*r), "data_base64").empty())
            return r->at;
        return std::nullopt;
    };
    int n = 0;
    std::optional<Clock::time_point> end;
    while (!(end = done()) && Clock::now() - t0 < 300s) {
        run.probe("dl-probe-" + std::to_string(n++));
        for (int i = 0; i < 30 && !(end = done()); ++i) std::this_thread::sleep_for(100ms);
        if (end) break;
    }
    const auto t1 = end.value_or(Clock::now());
    const double span = std::chrono::duration<double>(t1 - t0).count();
    const auto [late, slowest] = run.probes_late(3s);
    const auto [stop, stop_at] = run.longest_stop("rd-dl", t0, t1);
    fmt::print("download: 8 MiB inside a relayed session at 100 KiB/s: {} after {:.1f} s; pictures stopped at most "
               "{:.1f} s (from {:.1f} s on); {} of {} probe scripts answered after more than 3 s (slowest {}); {} "
               "heartbeats (one every 5 s asked for)\n",
               end ? "came" : "had not come", span, stop, stop_at, late, run.probes(),
               slowest < 0 ? std::string("never answered") : fmt::format("{:.1f} s", slowest),
               run.count_between("heartbeat", t0, t1));
}

void watch(const fs::path& program, size_t helpers) {
    Run run(program, kFullSpeed);
    run.peer().send_text(R"({"type":"config","heartbeat_interval_secs":2})");
    std::vector<std::pair<std::string, pid_t>> sessions;
    for (size_t i = 0; i < helpers; ++i) {
        const std::string id = "rd-watch-" + std::to_string(i);
        sessions.emplace_back(id, run.start_session(id));
    }
    const long long before = status_kib(run.daemon(), "VmRSS");
    run.set_rate(512 * 1024);
    for (const auto& [id, helper] : sessions) {
        run.stop(helper);
        run.hold(helper, "clipboards", id, 3);
    }
    const auto t0 = Clock::now();
    for (int i = 0; i < 10; ++i) {
        run.probe("watch-probe-" + std::to_string(i));
        std::this_thread::sleep_for(2s);
    }
    const auto t1 = Clock::now();
    std::this_thread::sleep_for(3s);  // the last probes' answers
    const auto [late, slowest] = run.probes_late(2s);
    const long long peak = status_kib(run.daemon(), "VmHWM");
    std::this_thread::sleep_for(7s);
    fmt::print("watch: {} helper{} sending three 60 MiB clipboards each at 512 KiB/s: {} heartbeats in 20 s (10 "
               "asked for); {} of 10 probes answered after more than 2 s (slowest {}); daemon RSS {:.1f} MiB before, "
               "peak {:.1f} MiB, {:.1f} MiB 10 s after\n",
               helpers, helpers == 1 ? "" : "s", run.count_between("heartbeat", t0, t1), late,
               slowest < 0 ? std::string("never answered") : fmt::format("{:.1f} s", slowest), before / 1024.0,
               peak / 1024.0, status_kib(run.daemon(), "VmRSS") / 1024.0);
    for (const auto& [id, helper] : sessions) fmt::print("watch: {} {}\n", id, Run::ending(run.first("remote_desktop_closed", id)));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view usage =
        "helper_hold_bench [--vs OTHER_TARQ_AGENT] [--only stopped,long,clipboards,held,download,watch] "
        "[rate_kib 16..1048576]";
    std::optional<fs::path> other;
    std::string only;
    std::vector<char*> args{argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--vs" && i + 1 < argc) {
            other = fs::path(argv[++i]);
        } else if (a == "--only" && i + 1 < argc) {
            only = std::string(",") + argv[++i] + ",";
        } else {
            args.push_back(argv[i]);
        }
    }
    const int n = static_cast<int>(args.size());
    const size_t rate = static_cast<size_t>(bench::argument(n, args.data(), 1, 1024, 16, 1 << 20, usage)) * 1024;
    if (::geteuid() != 0) {
        fmt::print(stderr, "run as root: the helpers run as another account (nobody)\n");
        return 2;
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);  // the daemon's orphans (its helpers) end with the run
    ::setenv("SHELL", "/bin/bash", 1);
    ::setenv("TARQ_LOG", "info", 1);
    ::setenv("NO_COLOR", "1", 1);
    ::setenv("TARQ_STANDIN_DISPLAY_SIZE", "320x180", 1);
    ::setenv("TARQ_WEBRTC_STUN_HOST", "none", 1);
    ::setenv("TARQ_WEBRTC_ICE_ADDRESSES", "127.0.0.1", 1);
    const char* env_other = std::getenv("TARQ_BENCH_AGENT");
    const fs::path program = env_other && *env_other ? fs::path(env_other) : fs::path(TARQ_BIN_DIR) / "tarq-agent";
    std::vector<std::pair<std::string, fs::path>> builds{{"this build", program}};
    if (other) builds.emplace_back("--vs build", *other);
    for (const auto& [name, path] : builds) fmt::print("{}: {}\n", name, path.string());
    const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> scenarios{
        {"stopped", [](const fs::path& p) { stopped(p); }},
        {"long", [rate](const fs::path& p) { long_lines(p, rate, "long"); }},
        {"clipboards", [rate](const fs::path& p) { long_lines(p, rate, "clipboards"); }},
        {"held", [](const fs::path& p) { held(p); }},
        {"download", [](const fs::path& p) { in_session_download(p); }},
        {"watch", [](const fs::path& p) { watch(p, 1); }},
        {"watch3", [](const fs::path& p) { watch(p, 3); }},
    };
    try {
        for (const auto& [scenario, run] : scenarios) {
            if (!only.empty() && only.find("," + scenario + ",") == std::string::npos) continue;
            for (const auto& [name, path] : builds) {
                fmt::print("[{}] ", name);
                std::fflush(stdout);
                run(path);
                std::fflush(stdout);
            }
        }
    } catch (const BenchFailure&) {
        return 1;
    }
    return 0;
}
