// Starting console-session remote helpers through `tarq-agent run`, against a WebSocket server on 127.0.0.1. Fake
// `launchctl` and `sudo` start a scripted helper in place of the real role: each launch takes the next scenario
// (a few lines of Python) from a queue, and records what the daemon sent it.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "common/child_process.hpp"
#include "config/config.hpp"
#include "helpers/daemon/remote_helper_start.hpp"
#include "tarq/server_message.hpp"
#include "tarq/wire/json.hpp"
#include "testing/poll_until.hpp"
#include "testing/processes.hpp"
#include "testing/scoped_env.hpp"
#include "testing/agent_process.hpp"
#include "testing/agent_run.hpp"
#include "testing/sandbox.hpp"
#include "testing/ws_server.hpp"

namespace tarq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AgentProcess;
using testing::count_of;

constexpr auto kStartWait = 15s;
// A start that fails by a deadline takes up to the daemon's 15 s twice (connect-back, then the token), plus room
// for a loaded machine.
constexpr auto kDeadlineWait = 60s;

using testing::ScopedEnv;

// The scripted helper. It checks what a helper is given (the token on standard input only), takes the first
// scenario left in the queue and runs it with a few helpers at hand; `record` appends to the scenario's log.
constexpr std::string_view kHelperScript = R"PY(
import json, os, socket, struct, sys, time
Q = sys.argv[1]
args = sys.argv[2:]
token = sys.stdin.readline().strip()
def take():
    for n in sorted(os.listdir(Q)):
        if n.endswith('.py'):
            try:
                os.rename(os.path.join(Q, n), os.path.join(Q, n[:-3] + '.taken'))
                return n[:-3]
            except FileNotFoundError:
                pass
    sys.exit(3)
name = take()
LOG = os.path.join(Q, name + '.log')
def record(text):
    with open(LOG, 'a') as f:
        f.write(text + '\n')
with open(os.path.join(Q, name + '.pid'), 'w') as f:
    f.write(str(os.getpid()))
ok_args = (args[:2] == ['remote-helper', '--connect'] and args[3:] == ['--device-id', 'device-rd', '--token', '-']
           and len(token) == 64 and token not in ' '.join(sys.argv))
record('args ok' if ok_args else 'args bad: ' + repr(args))
port = int(args[2].split(':')[1])
def wait_file(n, limit=30):
    end = time.time() + limit
    while not os.path.exists(os.path.join(Q, n)) and time.time() < end:
        time.sleep(0.02)
def line(**kw):
    return json.dumps(kw) + '\n'
class Conn:
    def __init__(self):
        self.s = socket.create_connection(('127.0.0.1', port))
        self.buf = b''
    def send(self, data):
        self.s.sendall(data.encode() if isinstance(data, str) else data)
    def line(self, limit=30):
        self.s.settimeout(limit)
        while b'\n' not in self.buf:
            try:
                chunk = self.s.recv(65536)
            except (socket.timeout, ConnectionError):
                return None
            if not chunk:
                return None
            self.buf += chunk
        head, self.buf = self.buf.split(b'\n', 1)
        return head.decode()
    def record_lines(self, n):
        for _ in range(n):
            record(str(self.line()))
    def reset(self):
        self.s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
        self.s.close()
exec(open(os.path.join(Q, name + '.taken')).read())
)PY";

bool eventually_gone(pid_t pid, std::chrono::milliseconds limit = kStartWait) {
    return testing::wait_process_gone(pid, limit);
}

class RemoteHelperStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(home);
        fs::create_directories(queue);
        fs::create_directories(sandbox.rooted("/tmp"));
        // Nobody is logged in while the daemon greets the server (its desktop-helper probe would wait for a
        // helper that never comes); the console user logs in before the first session starts.
        sandbox.fake_tool("stat", "echo root");
        sandbox.fake_tool("id", "echo 0");
        // launchctl asuser UID /usr/bin/sudo -u USER EXE remote-helper ...: both pass standard input on.
        sandbox.fake_tool("launchctl", "shift 3\nexec \"$(dirname \"$0\")/sudo\" \"$@\"");
        testing::write_file(sandbox.dir() / "helper.py", kHelperScript);
        // Only the remote helper is scripted: the daemon's desktop-helper probe finds nothing to talk to.
        sandbox.fake_tool("sudo", "[ \"$4\" = remote-helper ] || exit 1\nshift 3\nexec python3 '" + (sandbox.dir() / "helper.py").string() + "' '" +
                                      queue.string() + "' \"$@\"");
        agent = testing::start_run(testing::enrolled_config(server.url(), "device-rd"), sandbox.dir() / "agent.toml",
                                   sandbox.dir() / "agent.out");
        ASSERT_TRUE(agent);
        peer = testing::greeted_session(server, *agent, kStartWait);
        ASSERT_TRUE(peer);
        sandbox.fake_tool("stat", "echo u1");
        sandbox.fake_tool("id", "echo 501");
    }

    void send(const std::string& text) { peer->send_text(text); }

    // Messages are handled one at a time: once the roots for `id` are back, everything sent before was handled.
    void barrier() {
        send(R"({"type":"remote_files_request","session_id":"barrier","operator_name":"op"})");
        ASSERT_TRUE(peer->next_of_type("remote_fs_roots_result", kStartWait)) << agent->output();
    }

    // Queues a scenario for the next launch.
    void scenario(const std::string& name, const std::string& code) {
        testing::write_file(queue / (name + ".tmp"), code);
        fs::rename(queue / (name + ".tmp"), queue / (name + ".py"));
    }
    // Sends a start request and waits until its launch has taken `name`, so each session gets its own scenario.
    void start(const std::string& request, const std::string& name) {
        send(request);
        testing::poll_until([&] { return fs::exists(queue / (name + ".taken")); }, 15s, 10ms);
        ASSERT_TRUE(fs::exists(queue / (name + ".taken"))) << name << "\n" << agent->output();
    }
    void go(const std::string& name) { testing::write_file(queue / ("go-" + name), ""); }

    // The scenario's log once it holds `n` lines (or the wait ended).
    std::vector<std::string> log(const std::string& name, size_t n, std::chrono::milliseconds limit = kStartWait) {
        std::vector<std::string> lines;
        testing::poll_until(
            [&] {
                lines.clear();
                std::ifstream in(queue / (name + ".log"));
                for (std::string l; std::getline(in, l);) lines.push_back(l);
                return lines.size() >= n;
            },
            limit, 10ms);
        return lines;
    }
    // What a scenario recorded and what the helpers wrote to their log, for failure messages.
    std::string trace(const std::string& name) const {
        return "\n--- " + name + ":\n" + testing::read_file(queue / (name + ".log")) + "--- helper log:\n" +
               testing::read_file(sandbox.rooted("/tmp/tarq-helper.log")) + "--- frames:" + frame_types() +
               "\n--- agent:\n" + agent->output();
    }
    std::string frame_types() const {
        std::string out;
        for (const auto& f : peer->frames()) out.append(" ").append(f.type());
        return out;
    }
    pid_t helper_pid(const std::string& name) {
        return static_cast<pid_t>(std::stol(testing::read_file(queue / (name + ".pid"))));
    }
    // Every frame of `type` the server has received for `session`.
    std::vector<wire::Value> frames(const std::string& type, const std::string& session) const {
        std::vector<wire::Value> out;
        for (const auto& f : peer->frames()) {
            if (f.type() != type) continue;
            auto v = wire::parse(f.data);
            if (v.ok() && str(*v, "session_id") == session) out.push_back(std::move(v).value());
        }
        return out;
    }
    std::optional<wire::Value> wait_frame(const std::string& type, const std::string& session,
                                          std::chrono::milliseconds limit = kStartWait) const {
        std::vector<wire::Value> found;
        if (!testing::poll_until([&] { return !(found = frames(type, session)).empty(); }, limit, 10ms))
            return std::nullopt;
        return found.front();
    }
    static std::string str(const wire::Value& v, std::string_view key) {
        const auto* m = v.is_object() ? v.find(key) : nullptr;
        return m && m->is_string() ? m->as_string() : "<missing " + std::string(key) + ">";
    }
    static std::optional<uint64_t> u64(const wire::Value& v, std::string_view key) {
        const auto* m = v.is_object() ? v.find(key) : nullptr;
        if (!m || m->kind() != wire::Value::Kind::u64) return std::nullopt;
        return m->as_u64();
    }
    static std::string kind_of(const wire::Value& v, std::string_view key) {
        const auto* m = v.is_object() ? v.find(key) : nullptr;
        if (!m) return "missing";
        if (m->is_null()) return "null";
        if (m->kind() == wire::Value::Kind::boolean) return m->as_bool() ? "true" : "false";
        return "other";
    }
    static wire::Value parsed(const std::string& text) {
        auto v = wire::parse(text);
        return v.ok() ? std::move(v).value() : wire::Value();
    }

    testing::Sandbox sandbox;
    fs::path home = sandbox.dir() / "home";
    fs::path queue = sandbox.dir() / "scenarios";
    ScopedEnv home_env{"HOME", home.string()};
    ScopedEnv log_env{"TARQ_LOG", "info,tarq_agent=debug"};
    ScopedEnv color_env{"NO_COLOR", "1"};
    testing::WsServer server;
    std::unique_ptr<AgentProcess> agent;
    std::shared_ptr<testing::WsPeer> peer;
};

std::string relay_request(const std::string& id, int width = 800, int height = 600) {
    return R"({"type":"remote_desktop_relay_request","session_id":")" + id + R"(","target_width":)" +
           std::to_string(width) + R"(,"target_height":)" + std::to_string(height) +
           R"(,"target_fps":15,"display_id":2,"target_quality":70,"operator_name":"op"})";
}
std::string webrtc_request(const std::string& id) {
    return R"({"type":"remote_desktop_request","session_id":")" + id +
           R"(","sdp":"v=0","codec":{"codec":"h264_software","target_width":640,"target_height":480,)"
           R"("target_fps":30},"ice_servers":[],"operator_name":"op"})";
}
std::string webcodecs_request(const std::string& id) {
    return R"({"type":"remote_desktop_web_codecs_request","session_id":")" + id +
           R"(","target_width":1024,"target_height":768,"target_fps":20,"codec":{"codec":"vp9","target_width":1024,)"
           R"("target_height":768,"target_fps":20},"display_id":null})";
}
std::string ice(const std::string& id, const std::string& candidate) {
    return R"({"type":"remote_desktop_ice","session_id":")" + id + R"(","candidate":")" + candidate +
           R"(","sdp_mid":"0","sdp_m_line_index":0})";
}

TEST_F(RemoteHelperStartTest, TheHelperIsHeardPastStrangersAndOnlyItsOwnSessionsMessagesPass) {
    // A stranger who connects first and says nothing, and one with a wrong token, do not keep the helper out; the
    // helper's first message arrives in the same write as its token line.
    scenario("01-main", R"PY(
squat = Conn()
time.sleep(0.2)
wrong = Conn(); wrong.send('x' * 64 + '\n')
c = Conn()
c.send('  ' + token + '\r\n' + line(type='remote_desktop_answer', device_id='forged', session_id='rd-a', sdp='v=0'))
record(str(c.line()))
record('squatter ' + ('closed' if squat.line(5) is None else 'served'))
c.send(line(type='terminal_output', device_id='d', session_id='rd-a', data_base64='U0VDUkVU'))
c.send(line(type='remote_clipboard', device_id='d', session_id='other', text='SECRET-OTHER'))
c.send('{"type": "remote_clipboard", "text": "SECRET-LINE\n')
c.send('\n    \n')
c.send(line(type='remote_desktop_diagnostic', device_id='d', session_id='rd-a', code='input_dispatched',
            severity='info', message='m1'))
c.send(line(type='remote_clipboard', device_id='d', session_id='rd-a', text='hello'))
c.send(line(type='remote_desktop_closed', device_id='d', session_id='rd-a', reason='agent_closed', detail='bye'))
time.sleep(60)
)PY");
    start(relay_request("rd-a", 0, 600), "01-main");
    auto lines = log("01-main", 3);
    ASSERT_EQ(lines.size(), 3u) << trace("01-main");
    EXPECT_EQ(lines[0], "args ok");
    // The request line: the zero size replaced, the operator's name and the capture backend set by the daemon.
    auto request = parsed(lines[1]);
    EXPECT_EQ(str(request, "type"), "remote_desktop_relay_request") << lines[1];
    EXPECT_EQ(u64(request, "target_width"), 1280u) << lines[1];
    EXPECT_EQ(u64(request, "target_height"), 720u) << lines[1];
    EXPECT_EQ(kind_of(request, "operator_name"), "null") << lines[1];
    EXPECT_EQ(str(request, "linux_capture_backend"), "auto");
    // Once the helper proved its token, the stranger's connection was closed.
    EXPECT_EQ(lines[2], "squatter closed");
    // The helper's own close passed the pump, which let the helper go at once (it still held its connection).
    ASSERT_TRUE(wait_frame("remote_desktop_closed", "rd-a"));
    EXPECT_TRUE(eventually_gone(helper_pid("01-main"))) << trace("01-main");

    auto answer = frames("remote_desktop_answer", "rd-a");
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(str(answer[0], "device_id"), "device-rd");
    // A clipboard nobody asked for does not pass.
    EXPECT_TRUE(frames("remote_clipboard", "rd-a").empty());
    auto closed = frames("remote_desktop_closed", "rd-a");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(str(closed[0], "detail"), "bye");
    EXPECT_TRUE(frames("terminal_output", "rd-a").empty());
    EXPECT_TRUE(frames("remote_clipboard", "other").empty());
    EXPECT_TRUE(frames("remote_desktop_diagnostic", "rd-a").empty());

    const std::string out = agent->output();
    EXPECT_EQ(count_of(out, "remote desktop request had zero target size; using safe startup size session_id=rd-a "
                            "target_width=0 target_height=600"),
              1u)
        << out;
    EXPECT_EQ(count_of(out, "dropping helper message: kind not sent by a helper session session_id=rd-a "
                            "kind=terminal_output"),
              1u)
        << out;
    EXPECT_EQ(count_of(out, "dropping helper message: not for the helper's session session_id=rd-a "
                            "kind=remote_clipboard"),
              1u);
    EXPECT_EQ(count_of(out, "dropping helper message: it answers no request handed to it session_id=rd-a "
                            "kind=remote_clipboard"),
              1u);
    EXPECT_EQ(count_of(out, "helper sent an unparseable line session_id=rd-a"), 1u);
    EXPECT_EQ(count_of(out, "helper SendInput result session_id=rd-a code=input_dispatched"), 1u);
    EXPECT_EQ(count_of(out, "console-session"), 0u) << out;
    // Nothing a helper sent is written to the log by a warning.
    EXPECT_EQ(out.find("SECRET"), std::string::npos) << out;
}

// Strangers fill the unproven connections (the helper's own the oldest) while the daemon is held still; the helper
// sends its token and one more stranger connects before the daemon wakes. Whichever the daemon looks at first, the
// helper's connection, its token waiting to be read, is not the one pushed out, and the session starts.
TEST_F(RemoteHelperStartTest, StrangersConnectingWhileTheTokenIsOnItsWayCannotPushTheHelperOut) {
    scenario("01-flood", R"PY(
c = Conn()
strangers = [Conn() for _ in range(7)]
time.sleep(1)
record('ready')
wait_file('go-01-flood')
strangers.append(Conn())
c.send(token + '\n')
record('sent')
record(str(c.line()))
time.sleep(60)
)PY");
    start(relay_request("rd-flood"), "01-flood");
    ASSERT_EQ(log("01-flood", 2).size(), 2u) << trace("01-flood");
    // Held still, the daemon accepts nothing and reads nothing: what the helper does now waits for it, in order.
    ASSERT_EQ(::kill(agent->pid(), SIGSTOP), 0);
    go("01-flood");
    const auto sent = log("01-flood", 3);
    ::kill(agent->pid(), SIGCONT);
    ASSERT_EQ(sent.size(), 3u) << trace("01-flood");
    auto lines = log("01-flood", 4);
    ASSERT_EQ(lines.size(), 4u) << trace("01-flood");
    EXPECT_EQ(str(parsed(lines[3]), "type"), "remote_desktop_relay_request") << trace("01-flood");
    EXPECT_TRUE(frames("remote_desktop_closed", "rd-flood").empty()) << trace("01-flood");
    EXPECT_EQ(agent->output().find("failed to start"), std::string::npos) << agent->output();
}

TEST_F(RemoteHelperStartTest, CandidatesAndClosesHeldBackWhileStartingReachTheHelperInOrder) {
    // More candidates than pointer motion is given room for: every one is replayed, in order, before later ones.
    scenario("01-ice", R"PY(
wait_file('go-01-ice')
c = Conn(); c.send(token + '\n')
c.record_lines(41)
wait_file('go-01-ice-late')
c.record_lines(2)
record('eof' if c.line() is None else 'more')
)PY");
    scenario("02-closed", R"PY(
wait_file('go-02-closed')
c = Conn(); c.send(token + '\n')
c.record_lines(2)
record('eof' if c.line() is None else 'more')
time.sleep(60)
)PY");
    start(webrtc_request("rd-ice"), "01-ice");
    start(webcodecs_request("rd-closed"), "02-closed");
    for (int i = 0; i < 40; ++i) send(ice("rd-ice", fmt::format("c{}", i)));
    send(R"({"type":"remote_desktop_close","session_id":"rd-closed","reason":"server_shutdown"})");
    send(R"({"type":"remote_desktop_close","session_id":"rd-closed","reason":"operator_closed","force_uninstall":true})");
    send(ice("rd-closed", "never"));
    barrier();
    go("01-ice");
    go("02-closed");

    auto lines = log("01-ice", 42);
    ASSERT_EQ(lines.size(), 42u) << agent->output();
    EXPECT_EQ(str(parsed(lines[1]), "type"), "remote_desktop_request");
    for (int i = 0; i < 40; ++i) {
        auto v = parsed(lines[2 + i]);
        EXPECT_EQ(str(v, "type"), "remote_desktop_ice") << lines[2 + i];
        EXPECT_EQ(str(v, "candidate"), fmt::format("c{}", i)) << lines[2 + i];
    }
    // Registered: a later candidate and the server's close go straight to the helper, after the replayed ones.
    send(ice("rd-ice", "late"));
    send(R"({"type":"remote_desktop_close","session_id":"rd-ice","reason":"operator_closed"})");
    go("01-ice-late");
    lines = log("01-ice", 45);
    ASSERT_EQ(lines.size(), 45u) << agent->output();
    EXPECT_EQ(str(parsed(lines[42]), "candidate"), "late");
    EXPECT_EQ(str(parsed(lines[43]), "type"), "remote_desktop_close");
    EXPECT_EQ(lines[44], "eof");

    // A close that came while the helper started is forwarded (the later reason, no uninstall) and the helper is
    // never registered: its writer ends after the close, and the candidate held for it is gone.
    auto closed = log("02-closed", 4);
    ASSERT_EQ(closed.size(), 4u) << trace("02-closed");
    EXPECT_EQ(str(parsed(closed[1]), "type"), "remote_desktop_web_codecs_request");
    auto close = parsed(closed[2]);
    EXPECT_EQ(str(close, "type"), "remote_desktop_close") << closed[2];
    EXPECT_EQ(str(close, "reason"), "operator_closed");
    EXPECT_EQ(kind_of(close, "force_uninstall"), "false") << closed[2];
    EXPECT_EQ(closed[3], "eof");
    // The delayed kill ends it 5 s after the close.
    EXPECT_TRUE(eventually_gone(helper_pid("02-closed"), 10s)) << agent->output();

    const std::string out = agent->output();
    EXPECT_EQ(count_of(out, "replaying ICE candidates buffered while helper was starting session_id=rd-ice count=40"),
              1u)
        << out;
    EXPECT_EQ(count_of(out, "helper finished starting after close request; forwarding pending close "
                            "session_id=rd-closed reason=OperatorClosed"),
              1u)
        << out;
    EXPECT_EQ(count_of(out, "spawning WebCodecs console-session helper session_id=rd-closed"), 1u);
    EXPECT_EQ(count_of(out, "WebCodecs console-session helper started session_id=rd-closed"), 1u);
}

TEST_F(RemoteHelperStartTest, AHelperThatGoesWithoutAClosingWordIsReportedClosed) {
    struct Case {
        std::string name;
        std::string ending;
        std::string exit_reason;
    };
    const std::vector<Case> cases = {
        {"01-exits", "sys.exit(0)", "helper closed its connection (process likely exited or crashed)"},
        {"02-resets", "c.reset()\ntime.sleep(60)", "lost connection to helper (socket read error)"},
    };
    for (const auto& c : cases) {
        scenario(c.name, "c = Conn(); c.send(token + '\\n')\nc.record_lines(1)\n" + c.ending + "\n");
        start(relay_request(c.name), c.name);
        auto closed = wait_frame("remote_desktop_closed", c.name);
        ASSERT_TRUE(closed) << c.name << agent->output();
        EXPECT_EQ(str(*closed, "reason"), "agent_closed");
        EXPECT_EQ(str(*closed, "device_id"), "device-rd");
        EXPECT_EQ(str(*closed, "detail"), "helper process exited without sending a close message (" + c.exit_reason + ")")
            << trace(c.name);
        // The pump let the helper go at once when the made-up close passed.
        EXPECT_TRUE(eventually_gone(helper_pid(c.name))) << c.name;
    }
}

// The console user's helper can only answer what it was handed: with the link full and then dropped, what the helper
// sent that answers nothing the daemon handed it is not kept, however much of it there is; the one answer to the
// upload it was handed is (here the daemon's, made when the forgeries end the helper), and so is the daemon's own
// result; the next session gets those two, once.
TEST_F(RemoteHelperStartTest, AHelpersResultsAreKeptOnlyAsAnswersToWhatTheDaemonHandedIt) {
    scenario("01-forger", R"PY(
c = Conn(); c.send(token + '\n')
c.record_lines(2)
wait_file('go-01-forger')
for i in range(40):
    c.send(line(type='file_transfer_result', device_id='d', session_id='rd-f', name='forged-%d' % i, success=True,
                message='Saved'))
record('sent')
time.sleep(60)
)PY");
    start(relay_request("rd-f"), "01-forger");
    ASSERT_EQ(log("01-forger", 2).size(), 2u) << trace("01-forger");  // serving: what follows is handed to it
    send(R"({"type":"file_transfer_request","session_id":"rd-f","name":"handed.txt","data_base64":"aGk="})");
    ASSERT_EQ(log("01-forger", 3).size(), 3u) << trace("01-forger");
    // A download ordered first fills the link; what follows it stays queued until the link drops.
    const fs::path big = sandbox.dir() / "big.bin";
    testing::write_file(big, std::string(30u << 20, 'x'));
    peer->stop_reading();
    send(R"({"type":"file_download_request","session_id":"s1","remote_path":")" + big.string() +
         R"(","as_archive":false})");
    ASSERT_TRUE(agent->wait_for_output("file download started", kStartWait)) << agent->output();
    std::this_thread::sleep_for(1s);
    const fs::path ended = sandbox.dir() / "own-ended";
    send(ServerMessage{ServerMessage::RunScript{"own", "bash", "touch '" + ended.string() + "'\n", 60, false, false}}
             .to_json());
    go("01-forger");
    // The forgeries end the helper (it may not live to say it sent them all), and what it owed is answered.
    ASSERT_TRUE(agent->wait_for_output("answering what the ended helper owed session_id=rd-f", kStartWait))
        << trace("01-forger");
    ASSERT_TRUE(testing::poll_until([&] { return fs::exists(ended); }, kStartWait, 10ms)) << agent->output();
    std::this_thread::sleep_for(1s);  // the helper's lines read and queued
    peer->drop();

    ASSERT_TRUE(server.wait_connections(2, 30s)) << agent->output();
    auto next = server.connection(1);
    ASSERT_TRUE(next->next_of_type("patch_scan", kStartWait)) << agent->output();
    ASSERT_TRUE(next->next_of_type("script_result", 30s)) << agent->output();
    std::this_thread::sleep_for(2s);  // anything kept behind it has come by now
    size_t helper_results = 0, own = 0;
    for (const auto& f : next->frames()) {
        if (f.type() == "file_transfer_result" && str(parsed(f.data), "session_id") == "rd-f") {
            ++helper_results;
            // The one for the upload it was handed, never a forged one in its place.
            EXPECT_EQ(str(parsed(f.data), "name"), "handed.txt") << f.data;
        }
        if (f.type() == "script_result") ++own;
    }
    EXPECT_EQ(helper_results, 1u) << trace("01-forger");
    EXPECT_EQ(own, 1u);
    // The forged answers are refused as the helper sends them, before they reach the store.
    EXPECT_GE(count_of(agent->output(), "dropping helper message: it answers no request handed to it"), 1u)
        << agent->output();
}

TEST_F(RemoteHelperStartTest, WithoutAConsoleUserTheSessionIsReportedClosedAtOnce) {
    sandbox.fake_tool("stat", "echo root");
    sandbox.fake_tool("id", "echo 0");
    send(relay_request("rd-none"));
    auto closed = wait_frame("remote_desktop_closed", "rd-none");
    ASSERT_TRUE(closed) << agent->output();
    EXPECT_EQ(str(*closed, "detail"),
              "spawning remote-desktop helper process: no interactive console user is available for macOS remote "
              "desktop");
    EXPECT_EQ(count_of(agent->output(), "console-session relay helper failed to start error=spawning remote-desktop "
                                        "helper process"),
              1u)
        << agent->output();
}

TEST_F(RemoteHelperStartTest, StartsThatNeverProveTheTokenEndWithTheirReason) {
    // All run at once, so that the one wait of 15 s covers them all.
    struct Case {
        std::string name;
        std::string request;
        std::string code;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"01-silent-process", webrtc_request("f1"), "time.sleep(60)\n", "helper did not connect back within 15s"},
        {"02-wrong-tokens", relay_request("f2"),
         "a = Conn(); a.send(token + 'x\\n')\nb = Conn(); b.send(token[:-1] + '\\n')\nq = Conn()\ntime.sleep(60)\n",
         "helper sent an invalid auth token"},
        {"03-closes", webcodecs_request("f3"), "Conn().s.close()\ntime.sleep(60)\n",
         "helper closed before authenticating"},
        {"04-silent-connection", relay_request("f4"), "q = Conn()\ntime.sleep(60)\n",
         "helper did not authenticate in time"},
        {"05-not-utf8", relay_request("f5"), "q = Conn(); q.send(b'\\xff\\xfe\\n')\ntime.sleep(60)\n",
         "reading helper auth line: stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        scenario(c.name, c.code);
        start(c.request, c.name);
        // A candidate held for a start that fails is dropped with it: a later start of the same id gets none. It
        // goes while f1's start is surely still waiting (the later launches can take 15 s on a loaded machine).
        if (c.name == "01-silent-process") send(ice("f1", "stale"));
    }
    for (const auto& c : cases) {
        const std::string session = c.request.substr(c.request.find("session_id") + 13, 2);
        auto closed = wait_frame("remote_desktop_closed", session, kDeadlineWait);
        ASSERT_TRUE(closed) << c.name << agent->output();
        EXPECT_EQ(str(*closed, "detail"), c.detail) << c.name;
        EXPECT_EQ(str(*closed, "reason"), "agent_closed");
        // The launched helper does not outlive its start.
        EXPECT_TRUE(eventually_gone(helper_pid(c.name))) << c.name;
    }
    const std::string out = agent->output();
    EXPECT_EQ(count_of(out, "console-session helper failed to start error=helper did not connect back within 15s"), 1u)
        << out;
    EXPECT_EQ(count_of(out, "console-session WebCodecs helper failed to start session_id=f3 error=helper closed "
                            "before authenticating"),
              1u);
    EXPECT_EQ(count_of(out, "console-session relay helper failed to start error=reading helper auth line"), 1u);

    scenario("06-again", "c = Conn(); c.send(token + '\\n')\nc.record_lines(1)\nrecord(str(c.line(1)))\n");
    start(webrtc_request("f1"), "06-again");
    auto lines = log("06-again", 3);
    ASSERT_EQ(lines.size(), 3u) << agent->output();
    EXPECT_EQ(str(parsed(lines[1]), "type"), "remote_desktop_request");
    EXPECT_EQ(lines[2], "None");
}

TEST_F(RemoteHelperStartTest, AHelperThatEndsBeforeProvingItsTokenFailsTheStartAtOnce) {
    // Each ends long before the 15 s window, after what would otherwise keep the start waiting for it.
    struct Case {
        std::string name;
        std::string request;
        std::string code;
        std::string status;
    };
    const std::vector<Case> cases = {
        {"01-exits", relay_request("x1"), "sys.exit(4)\n", "exit status: 4"},
        {"02-closes-then-exits", webrtc_request("x2"), "Conn().s.close()\ntime.sleep(0.3)\nsys.exit(1)\n",
         "exit status: 1"},
        {"03-wrong-token-then-killed", webcodecs_request("x3"),
         "a = Conn(); a.send(token + 'x\\n')\ntime.sleep(0.3)\nos.kill(os.getpid(), 9)\n", "signal: 9 (SIGKILL)"},
    };
    for (const auto& c : cases) {
        scenario(c.name, c.code);
        start(c.request, c.name);
    }
    for (const auto& c : cases) {
        const std::string session = c.request.substr(c.request.find("session_id") + 13, 2);
        auto closed = wait_frame("remote_desktop_closed", session, kDeadlineWait);
        ASSERT_TRUE(closed) << c.name << agent->output();
        EXPECT_EQ(str(*closed, "detail"), "helper process exited before proving its token: " + c.status)
            << trace(c.name);
        EXPECT_EQ(str(*closed, "reason"), "agent_closed");
    }
    EXPECT_EQ(count_of(agent->output(), "console-session WebCodecs helper failed to start session_id=x3 error=helper "
                                        "process exited before proving its token: signal: 9 (SIGKILL)"),
              1u)
        << agent->output();
}

// The registration on its own, against tables the test holds, for what the binary cannot show.
class Registration : public ::testing::Test {
protected:
    void SetUp() override {
        auto child = child_process::spawn(
            {.program = "/bin/sh", .args = {"-c", "exec sleep 30"}, .new_process_group = true}, {});
        ASSERT_TRUE(child.ok());
        auto process = std::make_shared<helper_process::HelperProcessHandle>(std::move(child).value());
        pid = *process->pid();
        link = remote_helper::HelperLink::make("s1", io.get_executor());
        handle = remote_helper::HelperHandle{remote_helper::HandOver(link), std::move(process)};
        for (const char* c : {"a", "b", "c"}) {
            run::BufferedIceCandidate candidate{c, "0", 0};
            ASSERT_TRUE(std::holds_alternative<run::HelperRegistry::IceHeld>(helpers->route_ice("s1", candidate)));
        }
        turn = helpers->begin_start("s1").turn;
    }
    void run() {
        auto task = run::register_started_helper(std::move(handle), "s1", helpers, turn);
        bool done = false;
        boost::asio::co_spawn(io, std::move(task), [&done](std::exception_ptr) { done = true; });
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (!done && std::chrono::steady_clock::now() < end) io.run_one_for(100ms);
        ASSERT_TRUE(done);
    }
    // What the helper's writer would write, as it writes it.
    static std::vector<ServerMessage> received(remote_helper::HelperLink& link) {
        std::vector<ServerMessage> out;
        while (auto line = link.try_take()) {
            link.line_written();
            auto m = ServerMessage::deserialize(*line);
            EXPECT_TRUE(m.ok()) << *line;
            if (m.ok()) out.push_back(std::move(m).value());
        }
        return out;
    }
    std::vector<ServerMessage> received() { return received(*link); }

    boost::asio::io_context io;
    std::shared_ptr<run::HelperRegistry> helpers = std::make_shared<run::HelperRegistry>();
    uint64_t turn = 0;
    remote_helper::HelperHandle handle;
    std::shared_ptr<remote_helper::HelperLink> link;
    pid_t pid = -1;
};

TEST_F(Registration, AClosedChannelStillRegistersAndDropsTheHeldCandidates) {
    link->stop_writing();  // the helper's writer has ended
    run();
    EXPECT_TRUE(helpers->hosts("s1"));
    EXPECT_TRUE(helpers->holds_nothing_back());
    EXPECT_EQ(helpers->held_ice_bytes(), 0u);  // what they held is free for other sessions' candidates
    EXPECT_FALSE(helpers->starting("s1"));
}

TEST_F(Registration, APendingCloseIsForwardedInsteadAndNothingIsRegistered) {
    ASSERT_FALSE(helpers->close("s1", CloseReason::OperatorClosed).dropped);
    run();
    auto got = received();
    ASSERT_EQ(got.size(), 1u);
    const auto* close = std::get_if<ServerMessage::RemoteDesktopClose>(&got[0].kind);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->reason, CloseReason::OperatorClosed);
    EXPECT_FALSE(close->force_uninstall);
    EXPECT_FALSE(helpers->hosts("s1"));
    EXPECT_TRUE(helpers->holds_nothing_back());
    EXPECT_EQ(helpers->held_ice_bytes(), 0u);
    // No hand-over is left: the writer would end after the close.
    EXPECT_TRUE(link->over());
}

// A new request for a session a helper serves replaces that helper as the start begins; the new helper is then
// the session's.
TEST_F(Registration, AHelperAlreadyServingTheSessionIsReplacedAndEnded) {
    auto child = child_process::spawn({.program = "/bin/sh", .args = {"-c", "exec sleep 30"}, .new_process_group = true},
                                      {});
    ASSERT_TRUE(child.ok());
    const pid_t earlier_pid = child->pid;
    auto earlier_link = remote_helper::HelperLink::make("s1", io.get_executor());
    remote_helper::HelperHandle earlier{remote_helper::HandOver(earlier_link),
                                        std::make_shared<helper_process::HelperProcessHandle>(std::move(child).value())};
    auto earlier_fate = earlier.fate;
    // The earlier request's helper serves the session (the held candidates went to it) when this start's request
    // comes; the candidates that come then are held for this start.
    run::HelperRegistry::Finished entered = helpers->finish_start(std::move(earlier), "s1", turn);
    ASSERT_EQ(entered.outcome, run::HelperRegistry::Finished::Outcome::registered);
    EXPECT_EQ(received(*earlier_link).size(), 3u);
    run::HelperRegistry::Begun begun = helpers->begin_start("s1");
    turn = begun.turn;
    ASSERT_TRUE(begun.replaced);
    for (const char* c : {"d", "e", "f"}) {
        run::BufferedIceCandidate candidate{c, "0", 0};
        ASSERT_TRUE(std::holds_alternative<run::HelperRegistry::IceHeld>(helpers->route_ice("s1", candidate)));
    }
    bool dropped = false;
    boost::asio::co_spawn(io, remote_helper::drop_handle(std::move(*begun.replaced)),
                          [&dropped](std::exception_ptr) { dropped = true; });
    const auto new_fate = handle.fate;
    run();
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!dropped && std::chrono::steady_clock::now() < end) io.run_one_for(100ms);
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(helpers->route("s1"));
    EXPECT_EQ(helpers->route("s1")->link(), link);
    // The earlier helper's reader reports nothing more, its link is closed and its process ended.
    EXPECT_TRUE(earlier_fate->replaced.load());
    EXPECT_FALSE(new_fate->replaced.load());
    EXPECT_TRUE(earlier_link->over());
    EXPECT_TRUE(eventually_gone(earlier_pid, 5s));
    EXPECT_FALSE(testing::process_gone(pid));
    EXPECT_EQ(received().size(), 3u);  // the candidates held for this start went to the new helper
}

// A newer request for the session came while this helper was starting: what is held back is the newer one's.
TEST_F(Registration, AStartANewerRequestOvertookTakesNothingAndEnds) {
    const uint64_t newer = helpers->begin_start("s1").turn;
    ASSERT_FALSE(helpers->close("s1", CloseReason::OperatorClosed).dropped);
    const auto fate = handle.fate;
    run();
    EXPECT_FALSE(helpers->hosts("s1"));
    EXPECT_TRUE(received().empty());
    EXPECT_TRUE(helpers->held_close("s1"));
    EXPECT_EQ(helpers->held_candidates("s1"), 3u);
    EXPECT_TRUE(helpers->starting("s1"));
    EXPECT_FALSE(helpers->abandon_start("s1", newer).overtaken);  // the newer start is still the session's latest
    EXPECT_TRUE(fate->replaced.load());  // its reader reports neither its messages nor its end
    EXPECT_TRUE(link->over());
    EXPECT_TRUE(eventually_gone(pid, 5s));
}

TEST_F(Registration, ASessionItsHelperAlreadyClosedIsNotRegistered) {
    handle.fate->close_queued = true;
    run();
    EXPECT_FALSE(helpers->hosts("s1"));
    EXPECT_EQ(received().size(), 3u);  // replayed before the look at the reader's close
    EXPECT_TRUE(link->over());
    EXPECT_TRUE(eventually_gone(pid, 5s));
}

}  // namespace
}  // namespace tarq
