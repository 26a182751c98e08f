// The built daemon as root owns every process it starts, whatever the console user does with the processes that run
// as that user: a deadline ends all a command started, a helper held up by the console user's debugger holds up
// nothing of the daemon, a stop (SIGTERM, SIGINT) ends the session with a close frame and every child, and the start
// after a crash ends the desktop helper the crashed daemon left.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <sys/wait.h>

#include "common/base64.hpp"
#include "console_user_daemon.hpp"
#include "platform/standin_desktop.hpp"
#include "tarq/server_message.hpp"
#include "testing/processes.hpp"

namespace tarq {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string relay_request(const std::string& id) {
    return R"({"type":"remote_desktop_relay_request","session_id":")" + id +
           R"(","target_width":320,"target_height":180,"target_fps":15,"display_id":null,"target_quality":80})";
}

std::string close_request(const std::string& id) {
    return R"({"type":"remote_desktop_close","session_id":")" + id + R"(","reason":"operator_closed"})";
}

// The numbers written one a line into `file` so far.
std::vector<pid_t> pids_in(const fs::path& file) {
    std::vector<pid_t> out;
    std::istringstream in(testing::read_file(file));
    for (long pid = 0; in >> pid;) out.push_back(static_cast<pid_t>(pid));
    return out;
}

class DaemonChildren : public testing::ConsoleUserDaemon {
protected:
    void SetUp() override {
        ConsoleUserDaemon::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        testing::make_user_folder(user_dir());
        env.emplace_back(
            std::make_unique<testing::ScopedEnv>(platform::macos::kStandInDisplaySizeEnv.data(), "320x180"));
    }
    void TearDown() override {
        if (tracer > 0) {
            ::kill(tracer, SIGKILL);
            ::waitpid(tracer, nullptr, 0);
        }
        ConsoleUserDaemon::TearDown();
    }

    // A folder of the console user's, where its processes note what they are.
    fs::path user_dir() const { return sandbox.dir() / "user"; }

    // Waits until `file` holds `n` numbers; those numbers.
    std::vector<pid_t> wait_pids(const fs::path& file, size_t n) {
        EXPECT_TRUE(eventually_within([&] { return pids_in(file).size() >= n; }, testing::kConsoleDaemonWait))
            << file << "\n" << agent->output();
        return pids_in(file);
    }

    // launchctl and sudo as they really run a program: in a child process of their own, which they wait for, so that
    // the console user's program is a grandchild of the launch; sudo runs it as the console user.
    void forking_launch_tools() {
        const std::string uid = std::to_string(console_uid);
        // Only the notification's launches are noted (the desktop helper's go the same way).
        const std::string noted = "case \"$*\" in *osascript*) echo $$ >> '";
        sandbox.fake_tool("launchctl", noted + (sandbox.dir() / "launchctl.pids").string() +
                                           "' ;; esac\n[ \"$1\" = asuser ] || exit 1\nshift 2\n"
                                           "program=\"$(dirname \"$0\")/$(basename \"$1\")\"\nshift\n"
                                           "\"$program\" \"$@\"\nexit $?");
        sandbox.fake_tool("sudo", noted + (sandbox.dir() / "sudo.pids").string() +
                                      "' ;; esac\n[ \"$1\" = -u ] && shift 2\nprogram=\"$1\"\nshift\n"
                                      "case \"$program\" in /usr/bin/*) program=\"$(dirname \"$0\")/$(basename "
                                      "\"$program\")\" ;; esac\n"
                                      "setpriv --reuid=" + uid + " --regid=" + uid +
                                      " --clear-groups -- \"$program\" \"$@\"\nexit $?");
    }

    std::string trace() const {
        std::string kinds;
        for (const auto& f : peer->frames()) kinds.append(" ").append(f.type());
        return "\n--- frames:" + kinds + "\n--- agent:\n" + agent->output() + "\n--- helper log:\n" +
               testing::read_file(helper_log());
    }

    pid_t tracer = -1;
};

// A command run with a deadline, but not in a process group of its own, is ended at its deadline with all it started:
// the notification's osascript, which launchctl and sudo start as the console user, with sudo and launchctl, and
// what the keep-awake pulse started.
TEST_F(DaemonChildren, ADeadlineEndsEveryProcessTheCommandStarted) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the console user's own account";
    forking_launch_tools();
    sandbox.fake_tool("osascript", "echo $$ >> '" + (user_dir() / "osascript.pids").string() + "'\nexec sleep 300");
    sandbox.fake_tool("caffeinate", "if [ \"$1\" = -u ]; then sleep 300 & echo $! >> '" +
                                        (sandbox.dir() / "pulse.pids").string() + "'; wait; fi\nexec sleep 300");
    ASSERT_TRUE(start_daemon()) << agent->output();
    peer->send_text(R"({"type":"command","id":"n1","kind":"user.notify","payload":{"message":"hello"}})");
    peer->send_text(R"({"type":"command","id":"j1","kind":"mouse_jiggler","payload":{"enabled":true}})");
    const pid_t osascript = wait_pids(user_dir() / "osascript.pids", 1).at(0);
    const pid_t pulse_child = wait_pids(sandbox.dir() / "pulse.pids", 1).at(0);
    const pid_t launchctl = wait_pids(sandbox.dir() / "launchctl.pids", 1).at(0);
    const pid_t sudo = wait_pids(sandbox.dir() / "sudo.pids", 1).at(0);

    // The pulse's deadline (10 s) passes first.
    ASSERT_TRUE(agent->wait_for_output("initial mouse jiggler pulse failed", 60s)) << agent->output();
    EXPECT_TRUE(testing::wait_process_gone(pulse_child, 5s)) << "the pulse's child outlived its deadline";
    // Each failure says it was the deadline, not the signal of the kill that followed it.
    EXPECT_NE(agent->output().find("caffeinate activity pulse failed: timed out after 10 s"), std::string::npos)
        << agent->output();
    // Then the notification's (30 s).
    auto result = peer->next_of_type("user_notification_result", 90s);
    ASSERT_TRUE(result) << trace();
    EXPECT_FALSE(testing::flag_member(testing::frame_json(*result), "success")) << result->data;
    EXPECT_EQ(testing::text_member(testing::frame_json(*result), "message"), "osascript timed out after 30 s")
        << result->data;
    EXPECT_TRUE(testing::wait_process_gone(osascript, 5s)) << "osascript outlived its deadline";
    EXPECT_TRUE(testing::wait_process_gone(sudo, 5s)) << "sudo outlived its deadline";
    EXPECT_TRUE(testing::wait_process_gone(launchctl, 5s)) << "launchctl outlived its deadline";
}

// The console user holds its own helper under a debugger (ptrace) and stops it: once killed, the helper is a zombie
// that its parent, the daemon, cannot reap until the debugger lets go. The daemon kills the helper of the closed
// session all the same and serves on meanwhile; it reaps the helper once the debugger is gone.
TEST_F(DaemonChildren, AHelperTheConsoleUsersDebuggerHoldsHoldsUpNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the console user's own account";
    ASSERT_TRUE(start_daemon()) << agent->output();
    peer->send_text(relay_request("s1"));
    ASSERT_TRUE(peer->next_of_type("remote_desktop_frame", testing::kConsoleDaemonWait)) << trace();
    const auto started = helpers("remote-helper");
    ASSERT_EQ(started.size(), 1u) << trace();
    const pid_t helper = started[0];

    // The debugger seizes the helper, stops it, says so, and never waits for it.
    const fs::path attached = user_dir() / "attached";
    const std::string debugger = "import ctypes, os, signal, time\n"
                                 "libc = ctypes.CDLL(None, use_errno=True)\n"
                                 "libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, "
                                 "ctypes.c_void_p]\n"
                                 "ok = libc.ptrace(0x4206, " + std::to_string(helper) + ", None, None) == 0\n"
                                 "said = os.strerror(ctypes.get_errno()) if not ok else 'seized'\n"
                                 "if ok: os.kill(" + std::to_string(helper) + ", signal.SIGSTOP)\n"
                                 "open('" + attached.string() + ".part', 'w').write(said)\n"
                                 "os.rename('" + attached.string() + ".part', '" + attached.string() + "')\n"
                                 "time.sleep(3600)\n";
    tracer = testing::spawn_as(console_uid, {"/usr/bin/python3", "-c", debugger});
    ASSERT_GT(tracer, 0);
    ASSERT_TRUE(eventually_within([&] { return fs::exists(attached); }, 20s));
    if (testing::read_file(attached) != "seized")
        GTEST_SKIP() << "a process cannot trace another of its user here: " << testing::read_file(attached);
    ASSERT_TRUE(eventually_within(
        [&] {
            auto state = testing::process_state(helper);
            return state && (*state == 't' || *state == 'T');
        },
        20s));

    peer->send_text(close_request("s1"));
    // The stopped helper ends only by the daemon's kill of the closed session's helper.
    ASSERT_TRUE(eventually_within([&] { return testing::process_state(helper) == 'Z'; }, 30s)) << trace();
    peer->send_text(R"({"type":"power_action","action":"sas"})");
    EXPECT_TRUE(peer->next_of_type("power_action_result", 20s)) << "the session stopped serving" << trace();

    ::kill(tracer, SIGKILL);
    ::waitpid(tracer, nullptr, 0);
    tracer = -1;
    EXPECT_TRUE(testing::wait_process_vanished(helper, 20s)) << "the helper was never reaped";
}

// On SIGTERM (as launchd stops a LaunchDaemon, and as an uninstall or a restart does) and on SIGINT, the daemon ends
// its session with a close frame, ends every child it started (a script and what it started, a terminal's shell,
// the remote and desktop helpers, the keep-awake tool) and exits with status 0.
class DaemonStop : public DaemonChildren, public ::testing::WithParamInterface<int> {};

TEST_P(DaemonStop, EndsTheSessionWithACloseFrameAndEveryChildThenExitsZero) {
    sandbox.fake_tool("caffeinate", "[ \"$1\" = -u ] && exit 0\necho $$ >> '" +
                                        (sandbox.dir() / "caffeinate.pids").string() + "'\nexec sleep 300");
    ASSERT_TRUE(start_daemon()) << agent->output();
    const fs::path script_pids = sandbox.dir() / "script.pids";
    peer->send_text(ServerMessage{ServerMessage::RunScript{"long", "bash",
                                                           "echo $$ >> '" + script_pids.string() +
                                                               "'\nsleep 300 &\necho $! >> '" +
                                                               script_pids.string() + "'\nwait\n",
                                                           600, false, false}}
                        .to_json());
    peer->send_text(ServerMessage{ServerMessage::TerminalRequest{"t1", std::string("operator"), std::nullopt}}.to_json());
    const fs::path shell_pid = sandbox.dir() / "shell.pids";
    peer->send_text(
        ServerMessage{ServerMessage::TerminalInput{"t1", base64::encode("echo $$ >> '" + shell_pid.string() + "'\n")}}
            .to_json());
    peer->send_text(relay_request("s1"));
    peer->send_text(R"({"type":"command","id":"j1","kind":"mouse_jiggler","payload":{"enabled":true}})");

    std::vector<std::pair<std::string, pid_t>> children;
    for (pid_t pid : wait_pids(script_pids, 2)) children.emplace_back("script", pid);
    children.emplace_back("terminal shell", wait_pids(shell_pid, 1).at(0));
    children.emplace_back("keep-awake tool", wait_pids(sandbox.dir() / "caffeinate.pids", 1).at(0));
    ASSERT_TRUE(peer->next_of_type("remote_desktop_frame", testing::kConsoleDaemonWait)) << trace();
    for (pid_t pid : helpers("remote-helper")) children.emplace_back("remote helper", pid);
    const auto desktop = helpers("macos-desktop-helper");
    ASSERT_FALSE(desktop.empty()) << trace();
    children.emplace_back("desktop helper", desktop.back());
    for (const auto& [what, pid] : children) ASSERT_FALSE(testing::process_gone(pid)) << what << " " << pid;

    ASSERT_EQ(::kill(agent->pid(), GetParam()), 0);
    EXPECT_EQ(agent->wait_exit(10s), 0) << trace();
    ASSERT_TRUE(peer->wait_ended(10s));
    bool close_frame = false;
    for (const auto& f : peer->frames()) close_frame = close_frame || f.kind == testing::WsFrame::Kind::close;
    EXPECT_TRUE(close_frame) << "the server saw the connection end without a close frame" << trace();
    for (const auto& [what, pid] : children)
        EXPECT_TRUE(testing::wait_process_gone(pid, 5s)) << what << " " << pid << " outlived the daemon";
}

// A daemon ended outright (SIGKILL, a crash) leaves its desktop helper running as the console user, in a group of its
// own. The next start ends it before its first session, so that it is not taken for the new daemon's: a session
// gets a helper of the new daemon's, which the new daemon's stop ends in turn.
TEST_F(DaemonChildren, TheStartAfterACrashEndsTheEarlierDaemonsDesktopHelper) {
    ASSERT_TRUE(start_daemon()) << agent->output();
    peer->send_text(relay_request("s1"));
    ASSERT_TRUE(peer->next_of_type("remote_desktop_frame", testing::kConsoleDaemonWait)) << trace();
    const auto first = helpers("macos-desktop-helper");
    ASSERT_FALSE(first.empty()) << trace();
    const pid_t earlier = first.back();
    ASSERT_EQ(::kill(agent->pid(), SIGKILL), 0);
    agent->wait_exit(10s);
    auto crashed = std::move(agent);
    ASSERT_TRUE(peer->wait_ended(10s));
    ASSERT_FALSE(testing::process_gone(earlier)) << "the desktop helper went with the daemon";

    stop = true;
    server.reset();
    stop = false;
    ASSERT_TRUE(start_daemon()) << agent->output();
    EXPECT_TRUE(testing::process_gone(earlier)) << "the earlier daemon's desktop helper " << earlier
                                                << " outlived the next start";
    peer->send_text(relay_request("s2"));
    ASSERT_TRUE(peer->next_of_type("remote_desktop_frame", testing::kConsoleDaemonWait)) << trace();
    const auto now = helpers("macos-desktop-helper");
    ASSERT_FALSE(now.empty());
    EXPECT_NE(now.back(), earlier) << "the new daemon serves with the earlier daemon's helper";

    ASSERT_EQ(::kill(agent->pid(), SIGTERM), 0);
    EXPECT_EQ(agent->wait_exit(10s), 0) << trace();
    for (pid_t pid : helpers("macos-desktop-helper"))
        EXPECT_TRUE(testing::wait_process_gone(pid, 5s)) << "desktop helper " << pid << " outlived the daemon's stop";
}

INSTANTIATE_TEST_SUITE_P(Signals, DaemonStop, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& signal) {
                             return std::string(signal.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

}  // namespace
}  // namespace tarq
