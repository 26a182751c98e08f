// The uninstall clean-up script, run against fake launchctl and systemctl under a test root.
#include "maintenance/uninstall.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

#include "fake_tools.hpp"
#include "testing/poll_until.hpp"
#include "testing/processes.hpp"
#include "testing/sandbox.hpp"

namespace tarq::uninstall {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int run_sh(const std::string& script) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What /proc shows as the command line of `pid`, its arguments joined by spaces.
std::string command_line(pid_t pid) {
    std::string text = testing::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

pid_t ended_pid() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

class CleanupScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::install_maintenance_tools(sandbox);
        testing::write_file(plist, "plist");
        testing::write_file(unit, "unit");
        testing::write_file(sandbox.dir() / "launchd-loaded", "");
    }
    testing::Sandbox sandbox;
    fs::path plist = sandbox.rooted("/Library/LaunchDaemons/com.tarq.agent.plist");
    fs::path unit = sandbox.rooted("/etc/systemd/system/tarq-agent.service");
};

TEST_F(CleanupScriptTest, BootsOutAndRemovesThePropertyListOnceTheDaemonIsGone) {
    auto script = cleanup_script(ended_pid(), false);
    // Without a systemctl in the tool directory its branch cannot run, whatever the machine has.
    EXPECT_NE(script.find("if false; then\n  systemctl stop"), std::string::npos) << script;
    ASSERT_EQ(run_sh(script), 0);
    EXPECT_FALSE(fs::exists(plist));
    EXPECT_TRUE(fs::exists(unit));
    EXPECT_EQ(testing::tool_calls(sandbox, "launchctl"), "bootout system/com.tarq.agent\n");
    EXPECT_TRUE(script.ends_with("fi\n\n"));
}

TEST_F(CleanupScriptTest, SystemdBranchUsesOnlyTheToolDirectory) {
    sandbox.fake_tool("systemctl", "echo \"$*\" >> \"$(dirname \"$0\")/../systemctl.log\"");
    sandbox.fake_tool("notify-send", "echo \"$*\" >> \"$(dirname \"$0\")/../notify-send.log\"");
    ASSERT_EQ(run_sh(cleanup_script(ended_pid(), true)), 0);
    EXPECT_EQ(testing::tool_calls(sandbox, "systemctl"), "stop tarq-agent\ndisable tarq-agent\ndaemon-reload\n");
    EXPECT_FALSE(fs::exists(unit));
    EXPECT_FALSE(fs::exists(plist));
    EXPECT_NE(testing::tool_calls(sandbox, "notify-send").find("Tarq Agent"), std::string::npos);
}

TEST_F(CleanupScriptTest, WaitsForTheDaemonToEnd) {
    pid_t daemon = ::fork();
    if (daemon == 0) {
        ::pause();  // until the test ends it
        ::_exit(0);
    }
    pid_t script = ::fork();
    if (script == 0) {
        auto text = cleanup_script(daemon, false);
        ::execl("/bin/sh", "sh", "-c", text.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Two pauses of its waiting loop, each begun after it found the daemon running.
    std::set<pid_t> pauses;
    const bool waited = testing::poll_until(
        [&] {
            for (auto [pid, state] : testing::children_of(script))
                if (command_line(pid).starts_with("sleep")) pauses.insert(pid);
            return pauses.size() >= 2;
        },
        30s);
    EXPECT_TRUE(waited) << testing::describe_live_descendants(script);
    EXPECT_TRUE(fs::exists(plist));  // the daemon still runs
    ::kill(daemon, SIGKILL);
    ::waitpid(daemon, nullptr, 0);
    int status = 0;
    ::waitpid(script, &status, 0);
    EXPECT_FALSE(fs::exists(plist));
}

}  // namespace
}  // namespace tarq::uninstall
