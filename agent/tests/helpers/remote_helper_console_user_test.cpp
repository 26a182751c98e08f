// What the console user can make the root daemon do through its own remote helpers, acting only as that account can:
// stopping its helper (`kill -STOP`), or holding a copy of the helper's connection and writing to it. The built daemon
// runs as root against a WebSocket server on 127.0.0.1, its helpers as another local account (nobody), as `make run`
// starts them. A stopped helper holds up nothing and is ended with its reason; a line longer than its kind can need,
// one begun and never finished, or a flood of lines that do not read ends the helper; an ended helper's connection
// is closed at once however many copies of it are held, and its session's end is reported once; and what a helper
// sends reaches the daemon's log at a bounded rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "remote_helper_fixture.hpp"
#include "testing/connection_holder.hpp"
#include "testing/local_user.hpp"
#include "testing/processes.hpp"
#include "testing/sanitizer.hpp"
#include "testing/wire_values.hpp"
#include "common/base64.hpp"

namespace tarq {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string console_relay_request(const std::string& id) {
    return R"({"type":"remote_desktop_relay_request","session_id":")" + id +
           R"(","target_width":320,"target_height":180,"target_fps":15,"display_id":null,"target_quality":80})";
}

std::string key_input(const std::string& id, bool down) {
    return R"({"type":"input","session_id":")" + id + R"(","event":{"kind":"key","code":"printable","down":)" +
           (down ? "true" : "false") + R"(,"text":"q"}})";
}

// The inodes of the TCP sockets whose local port is `port` (the daemon's end of a helper's connection is bound to its
// listener's port).
std::vector<std::string> sockets_on_port(uint16_t port) {
    std::vector<std::string> out;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream in(testing::read_file(table));
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const auto colon = local.rfind(':');
            if (colon == std::string::npos) continue;
            if (std::stoul(local.substr(colon + 1), nullptr, 16) == port && inode != "0") out.push_back(inode);
        }
    }
    return out;
}

// Whether process `pid` has a descriptor on one of those sockets.
bool holds_socket(pid_t pid, const std::vector<std::string>& inodes) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        auto target = fs::read_symlink(entry.path(), ec).string();
        for (const auto& inode : inodes)
            if (target == "socket:[" + inode + "]") return true;
    }
    return false;
}

// A figure of /proc/PID/status in KiB (VmHWM: the peak resident memory), -1 when it cannot be read.
long long status_kib(pid_t pid, const std::string& name) {
    const std::string status = testing::read_file("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find(name + ":");
    if (at == std::string::npos) return -1;
    return std::stoll(status.substr(at + name.size() + 1));
}

// The loopback port a helper was told to connect back to.
uint16_t connect_port(pid_t helper) {
    std::string args = testing::read_file("/proc/" + std::to_string(helper) + "/cmdline");
    std::replace(args.begin(), args.end(), '\0', ' ');
    const auto at = args.find("127.0.0.1:");
    return at == std::string::npos ? 0 : static_cast<uint16_t>(std::stoul(args.substr(at + 10)));
}

class ConsoleUserRemoteHelper : public testing::RemoteHelperDaemon {
protected:
    explicit ConsoleUserRemoteHelper(bool relayed_uplink = false)
        : RemoteHelperDaemon("info,tarq_agent::remote_helper=debug", "nobody", relayed_uplink) {}

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root, so that the helpers run as another account";
        RemoteHelperDaemon::SetUp();
        console_uid = testing::local_user_uid();
        testing::write_file(holder_script, testing::kConnectionHolder);
        fs::permissions(holder_script, fs::perms(0755));
        fs::create_directory(held_dir);
        fs::permissions(held_dir, fs::perms(0777));
    }

    void TearDown() override {
        for (pid_t p : holders) {
            ::kill(p, SIGKILL);
            ::waitpid(p, nullptr, 0);
        }
        RemoteHelperDaemon::TearDown();
    }

    // Starts a relayed session and waits for its first picture; its helper's process id.
    pid_t start_session(const std::string& id) {
        const size_t launched = helper_pids().size();
        peer->send_text(console_relay_request(id));
        EXPECT_TRUE(eventually([&] { return count_kind(id, "remote_desktop_frame") > 0; }, kSessionWait)) << trace();
        auto pids = helper_pids();
        EXPECT_EQ(pids.size(), launched + 1);
        return pids.empty() ? -1 : pids.back();
    }

    // What the console user does to its own process.
    void signal_as_user(pid_t pid, const char* signal) {
        const pid_t killer = testing::spawn_as(console_uid, {"/bin/kill", std::string("-") + signal, std::to_string(pid)});
        ASSERT_GT(killer, 0);
        int status = -1;
        ASSERT_EQ(::waitpid(killer, &status, 0), killer);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    void stop_as_user(pid_t pid) {
        signal_as_user(pid, "STOP");
        ASSERT_TRUE(eventually([&] { return testing::process_state(pid) == 'T'; }, 10s));
    }

    // A holder of `helper`'s connection (as the console user), once it has its copy.
    void hold(pid_t helper, const std::string& mode, const std::string& session, int count = 1) {
        const fs::path ready = held_dir / session;
        const pid_t holder = testing::spawn_as(
            console_uid, {"/usr/bin/python3", holder_script.string(), std::to_string(helper), mode, session,
                          ready.string(), std::to_string(count)});
        ASSERT_GT(holder, 0);
        holders.push_back(holder);
        std::error_code ec;
        ASSERT_TRUE(eventually([&] { return fs::exists(ready, ec); }, 20s)) << trace();
    }

    std::optional<wire::Value> close_of(const std::string& session) const {
        for (const auto& f : peer->frames()) {
            if (f.type() != "remote_desktop_closed") continue;
            auto v = testing::frame_json(f);
            const auto* id = v.find("session_id");
            if (id && id->is_string() && id->as_string() == session) return v;
        }
        return std::nullopt;
    }
    std::optional<wire::Value> wait_close(const std::string& session, std::chrono::milliseconds limit) {
        if (!eventually([&] { return close_of(session).has_value(); }, limit)) return std::nullopt;
        return close_of(session);
    }
    static std::string member(const wire::Value& v, const char* name) {
        const auto* m = v.find(name);
        return m && m->is_string() ? m->as_string() : "";
    }
    // The frames of `kind` for `session`, as JSON, in arrival order.
    std::vector<wire::Value> frames_of(const std::string& kind, const std::string& session) const {
        std::vector<wire::Value> out;
        for (const auto& f : peer->frames()) {
            if (f.type() != kind) continue;
            auto v = testing::frame_json(f);
            if (member(v, "session_id") == session) out.push_back(std::move(v));
        }
        return out;
    }
    // Frames of `kind` that came between two points in time.
    size_t frames_between(const std::string& kind, std::chrono::steady_clock::time_point from,
                          std::chrono::steady_clock::time_point to) const {
        size_t n = 0;
        for (const auto& f : peer->frames())
            if (f.type() == kind && f.at >= from && f.at <= to) ++n;
        return n;
    }

    uid_t console_uid = 0;
    fs::path holder_script = sandbox.dir() / "holder";
    fs::path held_dir = sandbox.dir() / "held";  // where a holder says it has its copy
    std::vector<pid_t> holders;
};

// The fault: the daemon awaited room in a stopped helper's channel inside its one message loop, and from then on
// handled no server message, sent no heartbeat and checked no link, until the user sent SIGCONT.
TEST_F(ConsoleUserRemoteHelper, AStoppedHelperHoldsUpNothingAndIsEndedWithItsReason) {
    peer->send_text(R"({"type":"config","heartbeat_interval_secs":1})");
    const pid_t other = start_session("rd-other");
    const pid_t stopped = start_session("rd-stop");
    ASSERT_GT(stopped, 0);
    stop_as_user(stopped);

    // The operator pastes two large clipboards, types, and uploads into the stopped session: more than the
    // connection's buffers hold.
    const auto from = std::chrono::steady_clock::now();
    const std::string clipboard(8 << 20, 'c');
    for (int i = 0; i < 2; ++i)
        peer->send_text(R"({"type":"input","session_id":"rd-stop","event":{"kind":"clipboard_set","text":")" +
                        clipboard + R"("}})");
    for (int i = 0; i < 40; ++i) peer->send_text(key_input("rd-stop", i % 2 == 0));
    peer->send_text(R"({"type":"file_transfer_request","session_id":"rd-stop","name":"up.bin","data_base64":")" +
                    std::string(4 << 20, 'A') + R"("})");
    // Every other order is served meanwhile.
    peer->send_text(R"({"type":"run_script","step_id":"while-stopped","interpreter":"bash","script":"echo ran\n",)"
                    R"("timeout_secs":30,"run_as_user":false})");
    ASSERT_TRUE(peer->next_of_type("script_result", 30s)) << trace();

    // The stopped helper is ended with the reason, once.
    auto closed = wait_close("rd-stop", 60s);
    ASSERT_TRUE(closed) << trace();
    const auto closed_at = std::chrono::steady_clock::now();
    EXPECT_EQ(member(*closed, "reason"), "timeout");
    EXPECT_EQ(member(*closed, "detail"), "helper took none of its session's messages for 15s");
    EXPECT_TRUE(testing::wait_process_gone(stopped, kHelperEndWait)) << trace();
    barrier();
    EXPECT_EQ(count_kind("rd-stop", "remote_desktop_closed"), 1u) << trace();
    // Heartbeats went out all the while the helper was stopped (one a second for 15 s).
    EXPECT_GE(frames_between("heartbeat", from, closed_at), 5u) << trace();

    // The other session goes on.
    const size_t pictures = count_kind("rd-other", "remote_desktop_frame");
    EXPECT_TRUE(eventually([&] { return count_kind("rd-other", "remote_desktop_frame") > pictures + 5; }, kSessionWait))
        << trace();
    EXPECT_FALSE(close_of("rd-other")) << trace();
    EXPECT_FALSE(testing::process_gone(other));
}

// An ended helper's connection is closed at once, though a copy of its socket is held with a line begun on it, and
// its session's end is reported once. A line begun and never finished ends its helper by itself.
TEST_F(ConsoleUserRemoteHelper, AHeldConnectionOutlivesNeitherItsHelperNorItsLinesDeadline) {
    const pid_t closed_helper = start_session("rd-closed");
    const pid_t left_helper = start_session("rd-left");
    ASSERT_GT(closed_helper, 0);
    ASSERT_GT(left_helper, 0);
    const auto closed_sockets = sockets_on_port(connect_port(closed_helper));
    const auto left_sockets = sockets_on_port(connect_port(left_helper));
    ASSERT_TRUE(holds_socket(agent->pid(), closed_sockets));
    ASSERT_TRUE(holds_socket(agent->pid(), left_sockets));
    for (auto [helper, id] : {std::pair{closed_helper, "rd-closed"}, std::pair{left_helper, "rd-left"}}) {
        stop_as_user(helper);
        hold(helper, "partial", id);
    }

    // The server closes one: five seconds later the helper, which cannot answer, is killed, and with it goes the
    // daemon's end of the connection that the holder still holds.
    peer->send_text(testing::close_request("rd-closed"));
    auto closed = wait_close("rd-closed", 30s);
    ASSERT_TRUE(closed) << trace();
    EXPECT_EQ(member(*closed, "reason"), "agent_closed");
    EXPECT_TRUE(testing::wait_process_gone(closed_helper, 5s));  // killed; its end follows within moments
    EXPECT_FALSE(holds_socket(agent->pid(), closed_sockets)) << trace();

    // The other one's begun line has its deadline.
    auto left = wait_close("rd-left", 60s);
    ASSERT_TRUE(left) << trace();
    EXPECT_EQ(member(*left, "reason"), "timeout");
    EXPECT_EQ(member(*left, "detail"), "helper began a line and did not finish it (line not finished within 30s)");
    EXPECT_TRUE(testing::wait_process_gone(left_helper, kHelperEndWait)) << trace();
    EXPECT_FALSE(holds_socket(agent->pid(), left_sockets)) << trace();

    barrier();
    EXPECT_EQ(count_kind("rd-closed", "remote_desktop_closed"), 1u) << trace();
    EXPECT_EQ(count_kind("rd-left", "remote_desktop_closed"), 1u) << trace();
    for (pid_t h : holders) EXPECT_FALSE(testing::process_gone(h));  // the copies are still held
}

// A picture's line of 60 MiB is refused once it is longer than any picture can need, and a flood of lines that do
// not read is refused after a few, each logged within the limit; either ends the helper with its reason.
TEST_F(ConsoleUserRemoteHelper, LinesThatNoHelperSendsEndTheHelperAndBarelyReachTheLog) {
    struct Case {
        std::string mode, session, detail;
    };
    const Case cases[] = {
        {"long", "rd-long",
         "helper sent a remote_desktop_frame line longer than its kind can need (line longer than 298668 bytes)"},
        {"flood", "rd-flood", "helper sent 16 lines that do not read as messages of its session"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const pid_t helper = start_session(c.session);
        ASSERT_GT(helper, 0);
        const auto sockets = sockets_on_port(connect_port(helper));
        stop_as_user(helper);
        hold(helper, c.mode, c.session);
        auto closed = wait_close(c.session, 60s);
        ASSERT_TRUE(closed) << trace();
        EXPECT_EQ(member(*closed, "reason"), "protocol_error");
        EXPECT_EQ(member(*closed, "detail"), c.detail) << trace();
        EXPECT_TRUE(testing::wait_process_gone(helper, kHelperEndWait)) << trace();
        EXPECT_FALSE(holds_socket(agent->pid(), sockets)) << trace();
    }
    EXPECT_LE(testing::count_of(agent->output(), "helper sent an unparseable line"), 2u) << agent->output();
}

// Every key the operator types comes back from the helper as a diagnostic for the daemon's log: a second's worth
// is one line, and the next one says how many it stands for.
TEST_F(ConsoleUserRemoteHelper, TheHelpersReportsOfEachKeyReachTheLogAtABoundedRate) {
    start_session("rd-keys");
    for (int i = 0; i < 200; ++i) peer->send_text(key_input("rd-keys", i % 2 == 0));
    ASSERT_TRUE(agent->wait_for_output("repeated=", kSessionWait)) << trace();
    barrier();
    const std::string out = agent->output();
    const size_t lines = testing::count_of(out, "helper SendInput result session_id=rd-keys");
    EXPECT_GE(lines, 2u) << out;
    EXPECT_LE(lines, 20u) << out;
}


std::string upload_order(const std::string& session, const std::string& name) {
    return R"({"type":"file_transfer_request","session_id":")" + session + R"(","name":")" + name +
           R"(","data_base64":"b3dlZA==","remote_dest_dir":"/tmp"})";
}
std::string download_order(const std::string& session, const std::string& path) {
    return R"({"type":"file_download_request","session_id":")" + session + R"(","remote_path":)" +
           testing::json_text(path) + R"(,"as_archive":false})";
}

// The fault: requests handed to a helper that the daemon then ended were never answered; the server got only the
// session's close. Each is now answered, failed, with why the helper ended, as the daemon's own failures of its kind.
TEST_F(ConsoleUserRemoteHelper, EveryRequestAStoppedHelperWasHandedIsAnsweredWhenItIsEnded) {
    const pid_t stopped = start_session("rd-owed");
    ASSERT_GT(stopped, 0);
    stop_as_user(stopped);
    // More than the connection's buffers hold goes first, so that the requests wait in the daemon.
    peer->send_text(R"({"type":"input","session_id":"rd-owed","event":{"kind":"clipboard_set","text":")" +
                    std::string(8 << 20, 'c') + R"("}})");
    for (const char* name : {"up-1.txt", "up-2.txt", "up-3.txt"}) peer->send_text(upload_order("rd-owed", name));
    peer->send_text(download_order("rd-owed", "/etc/hostname"));
    peer->send_text(R"({"type":"remote_fs_list","session_id":"rd-owed","path":"/tmp"})");
    peer->send_text(R"({"type":"remote_fs_mkdir","session_id":"rd-owed","path":"/tmp/owed"})");

    auto closed = wait_close("rd-owed", 60s);
    ASSERT_TRUE(closed) << trace();
    EXPECT_EQ(member(*closed, "reason"), "timeout");
    barrier();
    const std::string why =
        "the session's helper ended before answering: helper took none of its session's messages for 15s";
    std::vector<std::string> names;
    for (const auto& r : frames_of("file_transfer_result", "rd-owed")) {
        EXPECT_FALSE(testing::flag_member(r, "success"));
        EXPECT_EQ(member(r, "message"), why);
        names.push_back(member(r, "name"));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"up-1.txt", "up-2.txt", "up-3.txt"})) << trace();
    // The download as the daemon's own failed one: a start of no bytes, its end and its result.
    auto starts = frames_of("file_download_start", "rd-owed");
    auto ends = frames_of("file_download_end", "rd-owed");
    auto results = frames_of("file_download_result", "rd-owed");
    ASSERT_EQ(starts.size(), 1u) << trace();
    ASSERT_EQ(ends.size(), 1u);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(member(starts[0], "remote_path"), "/etc/hostname");
    EXPECT_EQ(member(ends[0], "transfer_id"), member(starts[0], "transfer_id"));
    EXPECT_EQ(member(results[0], "transfer_id"), member(starts[0], "transfer_id"));
    for (const auto& m : {ends[0], results[0]}) {
        EXPECT_FALSE(testing::flag_member(m, "success"));
        EXPECT_EQ(member(m, "message"), why);
    }
    for (const char* kind : {"remote_fs_list_result", "remote_fs_mkdir_result"}) {
        auto answers = frames_of(kind, "rd-owed");
        ASSERT_EQ(answers.size(), 1u) << kind;
        EXPECT_FALSE(testing::flag_member(answers[0], "success"));
        EXPECT_EQ(member(answers[0], "message"), why);
    }
    EXPECT_FALSE(fs::exists("/tmp/owed"));
}

// The same daemon behind a relay that takes its bytes at a rate a test sets.
class SlowUplinkConsoleUser : public ConsoleUserRemoteHelper {
protected:
    SlowUplinkConsoleUser() : ConsoleUserRemoteHelper(true) {}

    // A file the console user can read, of `size` bytes in a pattern that shows misplaced pieces.
    fs::path readable_file(const std::string& name, size_t size) {
        std::string content(size, '\0');
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
        fs::path path = sandbox.dir() / name;
        testing::write_file(path, content);
        fs::permissions(path, fs::perms(0644));
        return path;
    }
    // The bytes the chunks of `transfer_id` carried, in order.
    std::string downloaded(const std::string& transfer_id) const {
        std::string out;
        for (const auto& f : peer->frames()) {
            if (f.type() != "file_download_chunk") continue;
            auto v = testing::frame_json(f);
            if (member(v, "transfer_id") != transfer_id) continue;
            auto bytes = base64::decode(member(v, "data_base64"));
            EXPECT_TRUE(bytes.ok());
            if (bytes.ok()) out += *bytes;
        }
        return out;
    }
    std::optional<testing::WsFrame> first_frame(const std::string& kind,
                                                const std::function<bool(const wire::Value&)>& which) const {
        for (const auto& f : peer->frames())
            if (f.type() == kind && which(testing::frame_json(f))) return f;
        return std::nullopt;
    }
};

// The fault: a download inside a desktop session came back as one message of the whole file, which held the slow
// link until it was written: no picture, heartbeat or script result passed meanwhile. It now goes in chunks, as
// the daemon's own downloads do, and the session's pictures, the heartbeats and a script's result pass between
// them.
TEST_F(SlowUplinkConsoleUser, ADownloadInsideASessionGoesInChunksBesideItsPicturesScriptsAndHeartbeats) {
    peer->send_text(R"({"type":"config","heartbeat_interval_secs":1})");
    start_session("rd-dl");
    // Past what the one-message result carries, so that only the chunks carry it.
    const fs::path file = readable_file("in-session.bin", (4u << 20) + (512u << 10));
    relay->set_rate(256 * 1024);
    peer->send_text(download_order("rd-dl", file.string()));
    auto in_session = [](const wire::Value& v) { return member(v, "session_id") == "rd-dl"; };
    std::optional<testing::WsFrame> start;
    ASSERT_TRUE(eventually([&] { return (start = first_frame("file_download_start", in_session)).has_value(); }, 60s))
        << trace();
    const std::string id = member(testing::frame_json(*start), "transfer_id");
    peer->send_text(R"({"type":"run_script","step_id":"probe","interpreter":"bash","script":"echo probe\n",)"
                    R"("timeout_secs":30,"run_as_user":false})");
    auto is_ours = [&id](const wire::Value& v) { return member(v, "transfer_id") == id; };
    std::optional<testing::WsFrame> end;
    ASSERT_TRUE(eventually([&] { return (end = first_frame("file_download_end", is_ours)).has_value(); }, 180s))
        << trace();
    relay->set_rate(kFullSpeed);
    EXPECT_TRUE(testing::flag_member(testing::frame_json(*end), "success")) << end->data;
    EXPECT_EQ(downloaded(id), testing::read_file(file));

    auto is_probe = [](const wire::Value& v) { return member(v, "step_id") == "probe"; };
    std::optional<testing::WsFrame> probe;
    ASSERT_TRUE(eventually([&] { return (probe = first_frame("script_result", is_probe)).has_value(); }, 30s));
    EXPECT_LT(probe->at, end->at) << "the script's result waited for the whole download";
    // Pictures kept coming all the while: no gap longer than a third of the download's time.
    const auto span = end->at - start->at;
    auto last = start->at;
    std::chrono::steady_clock::duration gap{};
    for (const auto& f : peer->frames()) {
        if (f.type() != "remote_desktop_frame" || f.at < start->at || f.at > end->at) continue;
        gap = std::max(gap, f.at - last);
        last = f.at;
    }
    gap = std::max(gap, end->at - last);
    EXPECT_LT(gap, span / 3) << "longest stop of the pictures "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(gap).count() << " ms of "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(span).count() << " ms";
    EXPECT_GE(frames_between("heartbeat", start->at, end->at),
              static_cast<size_t>(std::chrono::duration_cast<std::chrono::seconds>(span).count() / 3));
}

// Downloads a helper had begun and not finished when the console user killed it each get their end and result,
// failed, with why; those it had not begun yet get the whole failed form (a start of no bytes, an end, a result).
TEST_F(SlowUplinkConsoleUser, DownloadsAHelperHadTakenAreEndedWhenItsUserKillsIt) {
    const pid_t helper = start_session("rd-kill");
    ASSERT_GT(helper, 0);
    std::vector<fs::path> files;
    for (int i = 0; i < 3; ++i) files.push_back(readable_file("taken-" + std::to_string(i) + ".bin", 2u << 20));
    relay->set_rate(64 * 1024);
    for (const auto& f : files) peer->send_text(download_order("rd-kill", f.string()));
    ASSERT_TRUE(eventually([&] { return !frames_of("file_download_chunk", "rd-kill").empty(); }, 60s)) << trace();
    signal_as_user(helper, "KILL");
    auto closed = wait_close("rd-kill", 60s);
    ASSERT_TRUE(closed) << trace();
    relay->set_rate(kFullSpeed);
    // What the downloads had queued goes first: their chunks, then their ends and results.
    ASSERT_TRUE(eventually([&] { return frames_of("file_download_result", "rd-kill").size() >= files.size(); }, 60s))
        << trace();
    barrier();
    // The close says why the helper went; each answer says the same.
    const std::string detail = member(*closed, "detail");
    const std::string prefix = "helper process exited without sending a close message (";
    ASSERT_EQ(detail.rfind(prefix, 0), 0u) << detail;
    const std::string why = "the session's helper ended before answering: " +
                            detail.substr(prefix.size(), detail.size() - prefix.size() - 1);
    auto results = frames_of("file_download_result", "rd-kill");
    ASSERT_EQ(results.size(), files.size()) << trace();
    for (const auto& f : files) {
        SCOPED_TRACE(f.string());
        auto of_file = [&](const wire::Value& v) { return member(v, "remote_path") == f.string(); };
        std::vector<wire::Value> starts;
        for (auto& v : frames_of("file_download_start", "rd-kill"))
            if (of_file(v)) starts.push_back(std::move(v));
        ASSERT_EQ(starts.size(), 1u);
        const std::string id = member(starts[0], "transfer_id");
        size_t ends = 0, answers = 0;
        for (const auto& v : frames_of("file_download_end", "rd-kill")) {
            if (member(v, "transfer_id") != id) continue;
            ++ends;
            EXPECT_FALSE(testing::flag_member(v, "success"));
            EXPECT_EQ(member(v, "message"), why);
        }
        for (const auto& v : results) {
            if (!of_file(v)) continue;
            ++answers;
            EXPECT_EQ(member(v, "transfer_id"), id);
            EXPECT_FALSE(testing::flag_member(v, "success"));
            EXPECT_EQ(member(v, "message"), why);
        }
        EXPECT_EQ(ends, 1u);
        EXPECT_EQ(answers, 1u);
    }
}

// The fault: a helper's three 60 MiB clipboards, sent by each of three helpers while the server read slowly, were
// taken in whole and queued, each held the link for minutes, and the daemon grew from 30 to 294 MB. A clipboard
// line is now refused once it is longer than a clipboard can need: the helpers are ended, the daemon holds none of
// it, and the heartbeats keep coming.
TEST_F(SlowUplinkConsoleUser, LongClipboardsEndTheirHelpersAndLeaveTheDaemonsMemoryAndLinkAlone) {
    peer->send_text(R"({"type":"config","heartbeat_interval_secs":2})");
    const std::vector<std::string> ids = {"rd-clip-1", "rd-clip-2", "rd-clip-3"};
    std::vector<pid_t> helpers;
    for (const auto& id : ids) helpers.push_back(start_session(id));
    relay->set_rate(512 * 1024);
    const auto from = std::chrono::steady_clock::now();
    for (size_t i = 0; i < ids.size(); ++i) {
        ASSERT_GT(helpers[i], 0);
        stop_as_user(helpers[i]);
        hold(helpers[i], "clipboards", ids[i], 3);
    }
    // Seven of the ten heartbeats of the next 20 s, at the latest.
    EXPECT_TRUE(eventually([&] { return frames_between("heartbeat", from, std::chrono::steady_clock::now()) >= 7; },
                           60s));
    EXPECT_TRUE(eventually([&] {
        return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return close_of(id).has_value(); });
    }, 60s));
    for (size_t i = 0; i < ids.size(); ++i) {
        auto closed = close_of(ids[i]);
        if (!closed) continue;
        EXPECT_EQ(member(*closed, "reason"), "protocol_error");
        EXPECT_EQ(member(*closed, "detail"),
                  "helper sent a remote_clipboard line longer than its kind can need (line longer than 2162688 "
                  "bytes)");
        EXPECT_TRUE(testing::wait_process_gone(helpers[i], kHelperEndWait));
    }
    for (const auto& id : ids) EXPECT_TRUE(frames_of("remote_clipboard", id).empty());
    const long long peak = status_kib(agent->pid(), "VmHWM");
    ASSERT_GT(peak, 0);
    // The sanitizer build's allocator keeps freed blocks in quarantine, so there the figure says nothing.
    if (!testing::kAddressSanitizer) {
        EXPECT_LT(peak, 150 * 1024) << "peak resident memory " << peak / 1024 << " MiB";
    }
}

}  // namespace
}  // namespace tarq
