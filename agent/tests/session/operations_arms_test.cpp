// `tarq-agent run` against a WebSocket server on 127.0.0.1, ordered to act on the machine: power actions, user
// notifications and reboot prompts, wake-on-LAN, the log ring, the keep-awake switch and the named commands. Every
// tool is a recording fake in the sandbox's tool directory.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <set>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include "config/config.hpp"
#include "platform/macos.hpp"
#include "tarq/wire/json.hpp"
#include "testing/poll_until.hpp"
#include "testing/processes.hpp"
#include "testing/wire_values.hpp"
#include "testing/agent_process.hpp"
#include "testing/agent_run.hpp"
#include "testing/sandbox.hpp"
#include "testing/ws_server.hpp"
#include "testing/scoped_env.hpp"

namespace tarq {
namespace {

using testing::frame_json;
using testing::text_member;
using testing::flag_member;

using namespace std::chrono_literals;
using testing::AgentProcess;
using testing::WsFrame;
using testing::WsPeer;
using testing::WsServer;

// The limit on most waits in these tests. A wait ends as soon as its frame, log line or condition
// is there, so the full time passes only in a failing run.
constexpr auto kOrderWait = 10s;




// Alive and not a zombie.
bool process_alive(pid_t pid) {
    // The second field of this file is the process name in parentheses, and the name may itself
    // hold spaces or parentheses, so the state letter is found from the last ")". In "4242 (sleep)
    // S 1" that is index 11 and the state is at 13, hence the 2 below.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // A process that is gone has no such file, the read fails, and it counts as not alive.
    if (!std::getline(stat, line)) return false;
    auto close = line.rfind(')');
    // A killed process keeps its entry as a zombie until its parent reaps it. Counting it as dead
    // keeps the tests from depending on when that happens.
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The condition is run again and again until it holds or the time is up, so it must be cheap and
// free of side effects. On a time-out the result is false, and the caller has to assert on it.
template <class F>
bool eventually(F condition, std::chrono::milliseconds timeout = kOrderWait) {
    return testing::poll_until(std::move(condition), timeout, 20ms);
}

class OperationsArmsTest : public ::testing::Test {
protected:
    // Only the configuration is written here. The daemon is started by the test itself, so that a
    // test can first set environment variables or install and remove tools. NO_COLOR keeps colour
    // codes out of the log, which the tests search as plain text.
    void SetUp() override {
        tarq::testing::set_env("NO_COLOR", "1");
        const auto config = testing::enrolled_config(server.url(), "device-ops", "token-ops");
        ASSERT_TRUE(save_agent_config(config, config_path()).ok());
    }

    std::filesystem::path config_path() const { return sandbox.dir() / "tarq" / "agent.toml"; }

    // Starts the daemon and waits until its greeting is through.
    void start() {
        agent = testing::start_run(config_path(), sandbox.dir() / "agent.out");
        peer = testing::greeted_session(server, *agent, 20s);
        // A failed ASSERT leaves only this function, not the test, so callers wrap start() in
        // ASSERT_NO_FATAL_FAILURE. Without that a test would go on and use a null peer.
        ASSERT_TRUE(peer);
    }

    // Waits for a frame of one type and parses it. The tests count on repeated calls returning
    // later frames, as when several orders are answered in turn. On a time-out the failure is
    // recorded along with the daemon's output, and an empty value is returned, so the test goes on
    // without touching a missing frame.
    wire::Value next(const std::string& type) {
        auto frame = peer->next_of_type(type, kOrderWait);
        EXPECT_TRUE(frame) << "no " << type << "\n" << agent->output();
        return frame ? frame_json(*frame) : wire::Value();
    }

    // The console user alice (uid 501), and a launchctl that records each console-session launch of osascript
    // (one argument a line, in a file of its own) and then runs `behaviour`.
    void console_user_with_launchctl(const std::string& behaviour) {
        sandbox.fake_tool("stat", "echo alice");
        sandbox.fake_tool("id", "echo 501");
        // A call without osascript among its arguments fails and leaves no record, so launches()
        // counts console launches only. The shell's own pid in the file name keeps launches that
        // run side by side apart. The record is written before the behaviour runs, so a prompt
        // that is still waiting can already be counted.
        sandbox.fake_tool("launchctl",
                          "case \"$*\" in *osascript*) ;; *) exit 1 ;; esac\n"
                          "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$TARQ_ROOT/launch.$$\"\n" +
                              behaviour);
    }

    // Reads the records back, one vector of arguments for each launch. A directory is listed in no
    // particular order, so an index means something only once the test has checked that there is
    // exactly one launch.
    std::vector<std::vector<std::string>> launches() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& entry : std::filesystem::directory_iterator(sandbox.root())) {
            if (!entry.path().filename().string().starts_with("launch.")) continue;
            std::ifstream in(entry.path());
            std::vector<std::string> args;
            for (std::string line; std::getline(in, line);) args.push_back(line);
            out.push_back(args);
        }
        return out;
    }

    std::string ran() const { return testing::read_file(sandbox.root() / "ran"); }

    // Members are destroyed in reverse order, so the sandbox and the server outlive the process
    // and peer handles. The server also exists by the time SetUp asks for its URL.
    testing::Sandbox sandbox;
    WsServer server;
    std::unique_ptr<AgentProcess> agent;
    std::shared_ptr<WsPeer> peer;
};

// --- Power actions ---------------------------------------------------------------------------------------------

TEST_F(OperationsArmsTest, EachPowerActionRunsItsToolAndIsAnswered) {
    // One script serves several tools: it notes the name it was called by and its arguments,
    // giving lines such as "shutdown -r now". All of them append to the same file, so its order is
    // the order in which the tools ran.
    const std::string record = "echo \"$(basename \"$0\") $*\" >> \"$TARQ_ROOT/ran\"";
    sandbox.fake_tool("CGSession", record);
    sandbox.fake_tool("osascript", record);
    // The same tool has to succeed for a reboot (-r) and fail for a shutdown (-h). The call is
    // recorded before the exit, so the failing one shows up in the record too.
    sandbox.fake_tool("shutdown", record + "\n[ \"$1\" = -h ] && exit 3\nexit 0");
    ASSERT_NO_FATAL_FAILURE(start());

    struct Case {
        std::string action;
        bool success;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"lock", true, "ok"},
        {"logoff", true, "ok"},
        {"reboot", true, "ok"},
        {"shutdown", false, "shutdown exited with exit status: 3"},
        {"sas", false, "Ctrl+Alt+Del has no macOS equivalent"},
        {"restart_service", false, "service self-restart is not yet implemented on macOS"},
    };
    // Each answer is awaited before the next order goes out, which pairs answers with actions and
    // fixes the order of the recorded lines.
    for (const auto& c : cases) {
        peer->send_text(R"({"type":"power_action","action":")" + c.action + R"("})");
        auto reply = next("power_action_result");
        EXPECT_EQ(text_member(reply, "device_id"), "device-ops");
        EXPECT_EQ(text_member(reply, "action"), c.action);
        EXPECT_EQ(flag_member(reply, "success"), c.success) << c.action;
        EXPECT_EQ(text_member(reply, "message"), c.message) << c.action;
    }
    // Four lines for six actions: "sas" and "restart_service" are refused without running a tool.
    EXPECT_EQ(ran(), "CGSession -suspend\n"
                     "osascript -e tell application \"System Events\" to log out\n"
                     "shutdown -r now\n"
                     "shutdown -h now\n");
    EXPECT_NE(agent->output().find("executing power action action=restart_service"), std::string::npos);

    // A tool that dies by a signal.
    sandbox.fake_tool("shutdown", "kill -KILL $$");
    peer->send_text(R"({"type":"power_action","action":"reboot"})");
    auto killed = next("power_action_result");
    EXPECT_FALSE(flag_member(killed, "success"));
    // The fake was replaced while the daemon runs, and the next order already uses the new one.
    // The shell kills itself, so there is no exit status to report, and the message gives the
    // signal's number and name instead.
    EXPECT_EQ(text_member(killed, "message"), "shutdown exited with signal: 9 (SIGKILL)");
    EXPECT_TRUE(agent->running());
}

// Safety: with nothing in the tool directory no power action can reach a real program.
TEST_F(OperationsArmsTest, WithAnEmptyToolDirectoryEveryPowerActionFailsAsAMissingProgram) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string missing = ": No such file or directory (os error 2)";
    // The first four actions fail when their tool is started, and the message names that tool. The
    // last two get the same refusal as when the tools are there, because they do not get as far as
    // starting one.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"lock", "spawning " + std::string(platform::macos::kCgSessionTool) + missing},
        {"logoff", "spawning osascript" + missing},
        {"reboot", "spawning shutdown" + missing},
        {"shutdown", "spawning shutdown" + missing},
        {"sas", "Ctrl+Alt+Del has no macOS equivalent"},
        {"restart_service", "service self-restart is not yet implemented on macOS"},
    };
    for (const auto& [action, message] : cases) {
        peer->send_text(R"({"type":"power_action","action":")" + action + R"("})");
        auto reply = next("power_action_result");
        EXPECT_FALSE(flag_member(reply, "success")) << action;
        EXPECT_EQ(text_member(reply, "message"), message) << action;
    }
}

// --- Notifications and reboot prompts --------------------------------------------------------------------------

TEST_F(OperationsArmsTest, NotificationTextsAreCleanedAndQuotedForAppleScript) {
    ASSERT_NO_FATAL_FAILURE(start());
    console_user_with_launchctl("exit 0");
    // The daemon sees these texts after JSON decoding: the title is Say "hi" \o/ and the message
    // holds a real line break, a tab and a bell character. The quotes and backslashes expected
    // below are therefore escaped anew for AppleScript, not passed through from the JSON.
    peer->send_text(
        R"({"type":"command","id":"c1","kind":"user.notify","payload":{"title":"Say \"hi\" \\o/","message":"  line one\nline\ttwo \u0007 \"quoted\" back\\slash  "}})");
    auto reply = next("user_notification_result");
    EXPECT_EQ(text_member(reply, "command_id"), "c1");
    EXPECT_TRUE(flag_member(reply, "success"));
    EXPECT_EQ(text_member(reply, "message"), "Notification displayed to the interactive user");
    auto all = launches();
    ASSERT_EQ(all.size(), 1u);
    // The outer spaces are gone, the line break and the tab have each become a space, and the bell
    // with the spaces around it has shrunk to one. The record has one argument a line, so a line
    // break left in the text would show up as an extra element. The user name and uid are those
    // that the fake stat and id print.
    EXPECT_EQ(all[0], (std::vector<std::string>{
                          "asuser", "501", "/usr/bin/sudo", "-u", "alice", "/usr/bin/osascript", "-e",
                          R"(display notification "line one line two \"quoted\" back\\slash" with title "Say \"hi\" \\o/")"}));
}

TEST_F(OperationsArmsTest, NotificationFailuresAreReported) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Nobody at the console: refused before anything is started.
    peer->send_text(R"({"type":"command","id":"n1","kind":"user.notify","payload":{"message":"hello"}})");
    auto nobody = next("user_notification_result");
    EXPECT_FALSE(flag_member(nobody, "success"));
    EXPECT_EQ(text_member(nobody, "message"), "no interactive macOS console user");

    // This must come after the first case, which needs a machine without a console user. From here
    // on a launch would be recorded and then fail, so the empty launches() below shows that an
    // empty body is refused before anything is started.
    console_user_with_launchctl("exit 1");
    // No message at all, and one of white space only.
    peer->send_text(R"({"type":"command","id":"n2","kind":"user.notify","payload":null})");
    auto empty = next("user_notification_result");
    EXPECT_EQ(text_member(empty, "command_id"), "n2");
    EXPECT_EQ(text_member(empty, "message"), "notification body is empty");
    peer->send_text(R"({"type":"command","id":"n3","kind":"user.notify","payload":{"message":" \t\n "}})");
    EXPECT_EQ(text_member(next("user_notification_result"), "message"), "notification body is empty");
    EXPECT_TRUE(launches().empty());

    // osascript fails.
    peer->send_text(R"({"type":"command","id":"n4","kind":"user.notify","payload":{"message":"hello"}})");
    auto failed = next("user_notification_result");
    EXPECT_FALSE(flag_member(failed, "success"));
    EXPECT_EQ(text_member(failed, "message"), "osascript exited with exit status: 1");
    ASSERT_EQ(launches().size(), 1u);
    // The payload had no title, so the default one is used.
    EXPECT_EQ(launches()[0].back(), R"(display notification "hello" with title "Tarq notification")");
    // Four lines, one for each of n1 to n4: refusals are logged just like a failed launch.
    EXPECT_TRUE(agent->wait_for_output("failed to show endpoint user notification", kOrderWait, 4)) << agent->output();

    // The same for a prompt: osascript fails, or cannot be started at all.
    peer->send_text(R"({"type":"command","id":"n5","kind":"user.reboot_prompt","payload":{"message":"hello"}})");
    EXPECT_EQ(text_member(next("user_notification_result"), "message"), "osascript exited with exit status: 1");
    ::unlink((sandbox.tools() / "launchctl").c_str());
    // The fake stat and id are still in place, so the console user is found and the failure comes
    // from starting launchctl itself.
    peer->send_text(R"({"type":"command","id":"n6","kind":"user.reboot_prompt","payload":{"message":"hello"}})");
    auto unstarted = next("user_notification_result");
    EXPECT_EQ(text_member(unstarted, "command_id"), "n6");
    EXPECT_EQ(text_member(unstarted, "message"),
              "launching reboot prompt in the macOS console session: No such file or directory (os error 2)");
}

TEST_F(OperationsArmsTest, RebootPromptAnsweredLaterDoesNotRestart) {
    ASSERT_NO_FATAL_FAILURE(start());
    sandbox.fake_tool("shutdown", "echo \"shutdown $*\" >> \"$TARQ_ROOT/ran\"");
    // The spaces around the answer and the line end that echo adds must be trimmed before it is
    // compared with the button names; the reply below reads "User selected Later".
    console_user_with_launchctl("echo '  Later  '");
    peer->send_text(
        R"({"type":"command","id":"p1","kind":"user.reboot_prompt","payload":{"title":"Updates","message":"Restart to finish"}})");
    auto reply = next("user_notification_result");
    EXPECT_EQ(text_member(reply, "command_id"), "p1");
    EXPECT_TRUE(flag_member(reply, "success"));
    EXPECT_EQ(text_member(reply, "message"), "User selected Later");
    ASSERT_EQ(launches().size(), 1u);
    EXPECT_EQ(launches()[0].back(),
              R"(button returned of (display dialog "Restart to finish" with title "Updates" buttons {"Later", "Restart now"} default button "Later" with icon caution))");
    // The next power_action_result is the answer to this sas, so none came for a restart.
    peer->send_text(R"({"type":"power_action","action":"sas"})");
    EXPECT_EQ(text_member(next("power_action_result"), "action"), "sas");
    EXPECT_FALSE(std::filesystem::exists(sandbox.root() / "ran"));
}

TEST_F(OperationsArmsTest, RebootPromptAnsweredRestartNowRestartsAfterReporting) {
    ASSERT_NO_FATAL_FAILURE(start());
    sandbox.fake_tool("shutdown", "echo \"shutdown $*\" >> \"$TARQ_ROOT/ran\"");
    console_user_with_launchctl("echo 'Restart now'");
    peer->send_text(R"({"type":"command","id":"p2","kind":"user.reboot_prompt","payload":{"message":"Now?"}})");
    // This waits for the later of the two frames, so both are in frames() when their order is
    // checked below. The user's answer has to be reported before the restart, which may end the
    // connection.
    auto power = next("power_action_result");
    EXPECT_EQ(text_member(power, "action"), "reboot");
    EXPECT_TRUE(flag_member(power, "success"));
    EXPECT_EQ(text_member(power, "message"), "ok");
    EXPECT_EQ(ran(), "shutdown -r now\n");
    std::vector<std::string> order;
    for (const auto& f : peer->frames())
        if (f.type() == "user_notification_result" || f.type() == "power_action_result") order.push_back(f.type());
    EXPECT_EQ(order, (std::vector<std::string>{"user_notification_result", "power_action_result"}));
    std::string answer;
    for (const auto& f : peer->frames())
        if (f.type() == "user_notification_result") answer = text_member(frame_json(f), "message");
    EXPECT_EQ(answer, "User selected Restart now");

    // A restart that cannot be started is reported; the answer still says the user chose it.
    ::unlink((sandbox.tools() / "shutdown").c_str());
    // The choice and its outcome travel in separate frames, so a missing shutdown tool makes only
    // the power_action_result a failure.
    peer->send_text(R"({"type":"command","id":"p3","kind":"user.reboot_prompt","payload":{"message":"Now?"}})");
    EXPECT_EQ(text_member(next("user_notification_result"), "message"), "User selected Restart now");
    auto failed = next("power_action_result");
    EXPECT_FALSE(flag_member(failed, "success"));
    EXPECT_EQ(text_member(failed, "message"), "spawning shutdown: No such file or directory (os error 2)");
}

// Prompts wait for the user without holding the dispatcher, and only a few may wait at once.
TEST_F(OperationsArmsTest, WaitingPromptsAreCappedAndLeaveTheSessionFree) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Each prompt stays open until the file "answer" exists. The loop gives up after 800 rounds of
    // 0.025 s, about 20 s, so a test that fails early does not leave it waiting for good. It
    // prints "Later" in both cases.
    console_user_with_launchctl(
        "i=0; while [ ! -e \"$TARQ_ROOT/answer\" ] && [ $i -lt 800 ]; do sleep 0.025; i=$((i+1)); done\n"
        "echo Later");
    for (int i = 0; i < 4; ++i)
        peer->send_text(R"({"type":"command","id":"w)" + std::to_string(i) +
                        R"(","kind":"user.reboot_prompt","payload":{"message":"m"}})");
    // All four must be seen waiting before the fifth is sent; they fill every slot, so w4 is the
    // one refused.
    ASSERT_TRUE(eventually([&] { return launches().size() == 4; })) << agent->output();
    peer->send_text(R"({"type":"command","id":"w4","kind":"user.reboot_prompt","payload":{"message":"m"}})");
    auto refused = next("user_notification_result");
    EXPECT_EQ(text_member(refused, "command_id"), "w4");
    EXPECT_FALSE(flag_member(refused, "success"));
    EXPECT_EQ(text_member(refused, "message"), "too many reboot prompts are already waiting for an answer");
    // This is answered while four prompts are still open, which shows that they do not hold up
    // other orders.
    peer->send_text(R"({"type":"power_action","action":"sas"})");
    EXPECT_EQ(text_member(next("power_action_result"), "action"), "sas");

    testing::write_file(sandbox.root() / "answer", "");
    // One file releases all four prompts at once and their answers may come in any order, so the
    // ids are gathered in a set.
    std::set<std::string> answered;
    for (int i = 0; i < 4; ++i) {
        auto reply = next("user_notification_result");
        EXPECT_EQ(text_member(reply, "message"), "User selected Later");
        answered.insert(text_member(reply, "command_id"));
    }
    EXPECT_EQ(answered, (std::set<std::string>{"w0", "w1", "w2", "w3"}));
    // The slots are free again.
    peer->send_text(R"({"type":"command","id":"w5","kind":"user.reboot_prompt","payload":{"message":"m"}})");
    // The file "answer" is still there, so this prompt ends at once. That it is answered rather
    // than refused shows that the finished prompts gave back their slots.
    EXPECT_EQ(text_member(next("user_notification_result"), "message"), "User selected Later");
}

// --- Wake-on-LAN ---------------------------------------------------------------------------------------------------

class UdpReceiver {
public:
    // Binds a loopback UDP socket with port 0, which lets the kernel pick a free port, and reads
    // the chosen port back with getsockname. The receive time-out of 5 s makes a packet that does
    // not come end in an empty string instead of a test that hangs.
    UdpReceiver() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~UdpReceiver() { ::close(fd_); }
    uint16_t port() const { return port_; }
    // One datagram, or empty after the time-out.
    std::string receive() {
        // recv cuts off a datagram that is longer than its buffer. The packet expected here has
        // 102 bytes, so a longer one, up to 512 bytes, would still be seen whole and fail the
        // comparison.
        char buf[512];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

TEST_F(OperationsArmsTest, WakeOnLanPacketArrivesAtTheTarget) {
    UdpReceiver receiver;
    // The receiver has to exist first, as its port goes into the variable, and the variable has to
    // be set before the daemon starts, because a process gets its environment when it is started.
    tarq::testing::set_env("TARQ_WOL_TARGET", ("127.0.0.1:" + std::to_string(receiver.port())).c_str());
    ASSERT_NO_FATAL_FAILURE(start());
    // The running daemon has its own copy, so clearing the variable here does not affect it and
    // keeps it from daemons started by later tests.
    tarq::testing::set_env("TARQ_WOL_TARGET", nullptr);

    peer->send_text(R"({"type":"wake_on_lan","target_device_id":"pc-7","mac":"aa:BB:cc:01:02:03"})");
    auto reply = next("wake_on_lan_result");
    EXPECT_EQ(text_member(reply, "target_device_id"), "pc-7");
    EXPECT_EQ(text_member(reply, "mac"), "aa:BB:cc:01:02:03");
    EXPECT_TRUE(flag_member(reply, "success"));
    EXPECT_EQ(text_member(reply, "message"), "Magic packet sent to pc-7 (MAC aa:BB:cc:01:02:03)");
    // A magic packet is six 0xFF bytes and then the MAC address 16 times: 6 + 16 * 6 = 102 bytes.
    // The order mixes upper and lower case, which must give the same bytes, while the reply
    // repeats the address as it was written.
    std::string expected(6, '\xff');
    for (int i = 0; i < 16; ++i) expected += std::string("\xaa\xbb\xcc\x01\x02\x03", 6);
    EXPECT_EQ(receiver.receive(), expected);

    // Five pairs instead of six: the address is rejected, but the order is still logged and
    // answered.
    peer->send_text(R"({"type":"wake_on_lan","target_device_id":"pc-8","mac":"aa:bb:cc:01:02"})");
    auto bad = next("wake_on_lan_result");
    EXPECT_FALSE(flag_member(bad, "success"));
    EXPECT_EQ(text_member(bad, "message"),
              "WoL failed for pc-8 (MAC aa:bb:cc:01:02): invalid MAC address: aa:bb:cc:01:02");
    EXPECT_TRUE(agent->wait_for_output("WakeOnLan result", kOrderWait, 2));
    EXPECT_NE(agent->output().find("received WakeOnLan command; sending magic packet target_device_id=\"pc-8\""),
              std::string::npos)
        << agent->output();
}

// --- The log ring --------------------------------------------------------------------------------------------------

TEST_F(OperationsArmsTest, LogsRequestIsAnsweredFromTheRing) {
    ASSERT_NO_FATAL_FAILURE(start());
    // This order is here only to put a known line into the ring. Its answer is awaited before the
    // logs are asked for, so the line is already there.
    peer->send_text(R"({"type":"power_action","action":"sas"})");
    next("power_action_result");
    peer->send_text(R"({"type":"remote_desktop_logs_request","request_id":"r1"})");
    auto all = next("remote_desktop_logs_response");
    EXPECT_EQ(text_member(all, "request_id"), "r1");
    const auto* lines = all.find("lines");
    ASSERT_TRUE(lines && lines->is_array());
    bool found = false;
    for (const auto& l : lines->as_array()) found = found || l.as_string().find("executing power action") != std::string::npos;
    EXPECT_TRUE(found) << all.find("lines")->as_array().size();

    // No line can be newer than this time, so everything is filtered out. The reply still carries
    // "lines", as an empty array.
    peer->send_text(R"({"type":"remote_desktop_logs_request","request_id":"r2","since":"2999-01-01T00:00:00Z"})");
    auto none = next("remote_desktop_logs_response");
    EXPECT_EQ(text_member(none, "request_id"), "r2");
    EXPECT_TRUE(none.find("lines")->as_array().empty());
}

// --- Named commands and the keep-awake switch ----------------------------------------------------------------------

TEST_F(OperationsArmsTest, UnknownCommandKindsAreOnlyLoggedWithTheirPayloadCutShort) {
    ASSERT_NO_FATAL_FAILURE(start());
    // A launch would succeed and leave a record, so if this kind were taken for "user.notify",
    // from which it differs only in case, launches() would show it at the end.
    console_user_with_launchctl("exit 0");
    const std::string secret(600, 's');
    peer->send_text(R"({"type":"command","id":"x1","kind":"User.Notify","payload":{"message":"hi","secret":")" + secret +
                    R"("}})");
    ASSERT_TRUE(agent->wait_for_output("received command (no-op)", kOrderWait)) << agent->output();
    auto out = agent->output();
    // Cuts the one log line out of the whole output, from the message to the line end, so the
    // checks below cannot match text from other lines.
    auto line = out.substr(out.find("received command (no-op)"));
    line = line.substr(0, line.find('\n'));
    EXPECT_NE(line.find("id=\"x1\" kind=\"User.Notify\" payload={\"message\":\"hi\""), std::string::npos) << line;
    EXPECT_NE(line.find(" bytes]"), std::string::npos) << line;
    // A run of 200 of the 600 characters must not appear, so at most 199 in a row reach the log.
    // The " bytes]" above is the end of the mark left where the payload was cut.
    EXPECT_EQ(line.find(secret.substr(0, 200)), std::string::npos) << line;
    EXPECT_TRUE(launches().empty());
}

class KeepAwakeDaemonTest : public OperationsArmsTest {
protected:
    void SetUp() override {
        OperationsArmsTest::SetUp();
        // Every call logs its arguments, and only the one that starts with -i stays. It notes its
        // pid and then uses exec, which keeps the pid, so the number in the file is that of the
        // sleeping process itself. The pulses return at once.
        sandbox.fake_tool("caffeinate",
                          "echo \"$*\" >> \"$TARQ_ROOT/caffeinate.log\"\n"
                          "if [ \"$1\" = -i ]; then echo $$ >> \"$TARQ_ROOT/caffeinate.pids\"; exec sleep 30; fi");
    }
    void TearDown() override {
        // TearDown runs after a failed assertion too, so a lasting fake that the daemon did not
        // stop is ended here rather than after its 30 s.
        for (pid_t pid : keep_awake_pids()) ::kill(pid, SIGKILL);
    }
    // The pids are in the order of the starts, so index 1 is the second child. Before the first
    // start there is no file and the list is empty.
    std::vector<pid_t> keep_awake_pids() const {
        std::vector<pid_t> pids;
        std::ifstream in(sandbox.root() / "caffeinate.pids");
        for (pid_t p; in >> p;) pids.push_back(p);
        return pids;
    }
    std::string caffeinate_log() const { return testing::read_file(sandbox.root() / "caffeinate.log"); }
    // The payload goes into the JSON as it stands, so a test can send a wrong type or an array.
    // The switch has no reply, so callers wait for a log line or for what the fake wrote.
    void jiggle(const std::string& payload) {
        peer->send_text(R"({"type":"command","id":"j","kind":"mouse_jiggler","payload":)" + payload + "}");
    }
};

TEST_F(KeepAwakeDaemonTest, SwitchKeepsOneCaffeinateAndPulses) {
    ASSERT_NO_FATAL_FAILURE(start());
    jiggle(R"({"enabled":true})");
    jiggle(R"({"enabled":true})");
    ASSERT_TRUE(agent->wait_for_output("mouse jiggler state changed enabled=true", kOrderWait, 2)) << agent->output();
    // Each of the two orders makes a pulse, but only the first starts a lasting child: the log
    // holds "-u -t 1" twice and "-i -m -d -u" once.
    ASSERT_TRUE(eventually([&] { return testing::count_of(caffeinate_log(), "-u -t 1\n") == 2; })) << caffeinate_log();
    // The lasting child may note its pid a little after the pulses ran.
    ASSERT_TRUE(eventually([&] { return keep_awake_pids().size() == 1; })) << caffeinate_log();
    EXPECT_EQ(testing::count_of(caffeinate_log(), "-i -m -d -u\n"), 1u);
    pid_t first = keep_awake_pids()[0];
    EXPECT_TRUE(process_alive(first));

    // Died on its own: the next enable starts a new one. The daemon learns of it when the guard that waits on
    // caffeinate has ended too, and the daemon has reaped it: only then is the end there to be seen.
    pid_t guard = 0;
    for (const auto& p : testing::all_processes())
        if (p.pid == first) guard = p.parent;
    // 0 would mean that the child was not in the process list, and 1 that it had already passed to
    // init. In both cases there would be no guard to wait for.
    ASSERT_GT(guard, 1);
    ::kill(first, SIGKILL);
    ASSERT_TRUE(testing::wait_process_vanished(guard, kOrderWait));
    jiggle(R"({"enabled":true})");
    ASSERT_TRUE(eventually([&] { return keep_awake_pids().size() == 2; })) << caffeinate_log();
    pid_t second = keep_awake_pids()[1];
    EXPECT_TRUE(process_alive(second));

    // A string is no boolean: the switch goes off and the child is stopped.
    jiggle(R"({"enabled":"true"})");
    ASSERT_TRUE(agent->wait_for_output("mouse jiggler state changed enabled=false", kOrderWait)) << agent->output();
    EXPECT_TRUE(eventually([&] { return !process_alive(second); }));
    jiggle("[true]");
    // An array has no "enabled" member, which also counts as off. The count of 2 includes the line
    // from the string above, and the pid list below must not have grown.
    ASSERT_TRUE(agent->wait_for_output("mouse jiggler state changed enabled=false", kOrderWait, 2));
    EXPECT_EQ(keep_awake_pids().size(), 2u);
    // Nothing is sent back for the switch.
    peer->send_text(R"({"type":"power_action","action":"sas"})");
    // Frames arrive in the order they were sent, so once this answer is in, a reply to one of the
    // earlier switches would most likely be among the frames checked next.
    next("power_action_result");
    for (const auto& f : peer->frames()) EXPECT_NE(f.type(), "user_notification_result");
}

// The keep-awake child must not outlive the daemon even when the daemon is killed outright.
TEST_F(KeepAwakeDaemonTest, KeepAwakeChildEndsWhenTheDaemonIsKilled) {
    ASSERT_NO_FATAL_FAILURE(start());
    jiggle(R"({"enabled":true})");
    ASSERT_TRUE(eventually([&] { return keep_awake_pids().size() == 1; })) << agent->output();
    pid_t child = keep_awake_pids()[0];
    ASSERT_TRUE(process_alive(child));
    ::kill(agent->pid(), SIGKILL);
    // SIGKILL cannot be caught, so no clean-up code in the daemon runs, and the child has to be
    // ended from outside the daemon process. The -1 stands for an end without an exit status.
    EXPECT_EQ(agent->wait_exit(kOrderWait), -1);
    EXPECT_TRUE(eventually([&] { return !process_alive(child); })) << "caffeinate " << child << " outlived the daemon";
}

TEST_F(KeepAwakeDaemonTest, FailingKeepAwakeIsLoggedAndTheSessionGoesOn) {
    ::unlink((sandbox.tools() / "caffeinate").c_str());
    ASSERT_NO_FATAL_FAILURE(start());
    jiggle(R"({"enabled":true})");
    // One order makes two attempts, the lasting child and the pulse, and both fail and are logged.
    // The pulse's line is the one awaited because it comes second: once it is there, the other can
    // be checked without waiting.
    ASSERT_TRUE(agent->wait_for_output("initial mouse jiggler pulse failed", kOrderWait)) << agent->output();
    auto out = agent->output();
    EXPECT_NE(out.find("could not update native keep-awake inhibitor; pointer pulses will still be attempted "
                       "error=start caffeinate: No such file or directory (os error 2) enabled=true"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("error=pulse caffeinate: No such file or directory (os error 2)"), std::string::npos) << out;
    peer->send_text(R"({"type":"power_action","action":"sas"})");
    EXPECT_EQ(text_member(next("power_action_result"), "action"), "sas");
}

}  // namespace
}  // namespace tarq
