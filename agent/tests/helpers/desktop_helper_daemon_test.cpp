// The built daemon against a loopback server whose sessions end now and then, with a console-user launch whose
// desktop helper never passes the daemon's check. Every helper the daemon launches is counted for many probe
// periods: at most one is alive at any time, each one given up on is ended and reaped before the next, and the
// reason is warned about once.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "../operations/daemon_fixture.hpp"
#include "common/paths.hpp"
#include "config/config.hpp"
#include "helpers/daemon/macos_helper_probe.hpp"
#include "helpers/macos_helper_channel.hpp"
#include "testing/poll_until.hpp"
#include "testing/scoped_env.hpp"

namespace tarq {
namespace {

using namespace std::chrono_literals;
using testing::WsPeer;
using testing::WsServer;

constexpr auto kProbesWanted = 5;  // launches seen before the test stops looking
constexpr auto kRunDeadline = 150s;

// The process ids the fake launchctl recorded, in launch order.
std::vector<pid_t> launched(const std::filesystem::path& file) {
    std::vector<pid_t> out;
    std::istringstream in(testing::read_file(file));
    for (long pid; in >> pid;) out.push_back(static_cast<pid_t>(pid));
    return out;
}

// Alive, and not a zombie waiting for its parent.
bool running(pid_t pid) {
    auto state = testing::process_state(pid);
    return state && *state != 'Z';
}

struct Failure {
    const char* name;
    std::string launch;       // what the fake launchctl runs in place of the helper's start
    std::chrono::milliseconds start_deadline;
    std::string reason;       // in the WARN line and in hello's notice
};

using DesktopHelperOwnership = testing::DaemonFixture;

TEST_F(DesktopHelperOwnership, AHelperThatFailsItsCheckIsEndedAndReapedBeforeTheNext) {
    // Reported as another uid than the one the helper really runs as: the fault `make run` met as root.
    const uint32_t really = ::geteuid();
    const uint32_t reported = really == 0 ? 501 : really + 1;
    if (reported < 500) GTEST_SKIP() << "needs root or a regular user to act as the console user";
    const Failure failures[] = {
        // The helper, as another account, finds no socket folder of its own: the console user's is not its to use.
        {"running as another uid", "shift 5; exec \"$@\"", 5s,
         "macOS desktop helper exited before it could be reached: exit status: 1"},
        {"socket missing", "exec sleep 300", 1500ms,
         "timed out waiting for macOS desktop helper to start: connecting to macOS desktop helper socket: No such "
         "file or directory (os error 2)"},
        {"exited with a status", "exit 7", 5s,
         "macOS desktop helper exited before it could be reached: exit status: 7"},
    };
    std::filesystem::create_directories(sandbox.rooted("/tmp"));
    sandbox.fake_tool("stat", "echo u1");
    sandbox.fake_tool("id", "echo " + std::to_string(reported));
    testing::ScopedEnv interval(macos_helper::kProbeIntervalEnv.data(), "200");
    testing::ScopedEnv plain("NO_COLOR", "1");

    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.name);
        const auto pids_file = sandbox.dir() / (std::string("launches-") + std::to_string(&failure - failures));
        testing::write_file(pids_file, "");
        std::filesystem::remove(macos_helper::socket_path(reported));
        // The helper's start as a Mac has it, "asuser UID /usr/bin/sudo -u USER EXE macos-desktop-helper"; each
        // exec keeps the process id, so the recorded one is the helper's.
        sandbox.fake_tool("launchctl", "echo $$ >> '" + pids_file.string() + "'\n" + failure.launch);
        testing::ScopedEnv deadline(macos_helper::kStartDeadlineEnv.data(),
                                    std::to_string(failure.start_deadline.count()));

        // Each session ends 3 s after its greeting, so probes of one session overlap those of the next.
        std::atomic<bool> stop{false};
        WsServer server([&](WsPeer& peer) {
            if (!peer.next_of_type("patch_scan", 30s)) return;
            for (int i = 0; i < 30 && !stop; ++i) std::this_thread::sleep_for(100ms);
            peer.close();
        });
        // The daemon against `server`, whose script alone reads the frames as they come.
        ASSERT_TRUE(launch_agent(server));

        size_t most_alive = 0;
        testing::poll_until(
            [&] {
                if (launched(pids_file).size() >= kProbesWanted) return true;
                size_t alive = 0;
                for (pid_t pid : launched(pids_file)) alive += running(pid) ? 1 : 0;
                most_alive = std::max(most_alive, alive);
                return false;
            },
            kRunDeadline, 20ms);
        const auto pids = launched(pids_file);
        ASSERT_GE(pids.size(), static_cast<size_t>(kProbesWanted)) << agent->output();
        EXPECT_LE(most_alive, 1u) << agent->output();
        // Every helper but the newest has been ended and reaped by the daemon: not even a zombie is left.
        for (size_t i = 0; i + 1 < pids.size(); ++i)
            EXPECT_FALSE(testing::process_state(pids[i])) << "helper " << pids[i] << " left behind";
        const std::string out = agent->output();
        EXPECT_EQ(testing::count_of(out, "WARN macOS desktop helper unavailable"), 1u) << out;
        EXPECT_NE(out.find(failure.reason), std::string::npos) << out;
        ASSERT_GE(server.connection_count(), 1u);
        auto hello = server.connection(0)->frames();
        ASSERT_FALSE(hello.empty());
        auto greeting = testing::frame_json(hello[0]);
        const auto* capabilities = greeting.find("capabilities");
        const auto* notice = capabilities ? capabilities->find("unavailable_reason") : nullptr;
        ASSERT_TRUE(notice && notice->is_string()) << hello[0].data;
        EXPECT_EQ(notice->as_string(), "macOS console-user desktop helper unavailable: " + failure.reason);
        stop = true;
        agent.reset();
        // What the daemon left running is the test's to end (its helpers lead groups of their own).
        for (pid_t pid : pids)
            if (running(pid)) ::kill(-pid, SIGKILL);
    }
}

}  // namespace
}  // namespace tarq
