// The uninstall clean-up script, run against fake launchctl and systemctl under a test root.
#include "maintenance/uninstall.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fake_tools.hpp"
#include "testing/sandbox.hpp"

namespace tarq::uninstall {
namespace {

namespace fs = std::filesystem;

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
        ::usleep(1500 * 1000);
        ::_exit(0);
    }
    pid_t script = ::fork();
    if (script == 0) {
        auto text = cleanup_script(daemon, false);
        ::execl("/bin/sh", "sh", "-c", text.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::usleep(700 * 1000);
    EXPECT_TRUE(fs::exists(plist));  // the daemon still runs
    ::waitpid(daemon, nullptr, 0);
    int status = 0;
    ::waitpid(script, &status, 0);
    EXPECT_FALSE(fs::exists(plist));
}

}  // namespace
}  // namespace tarq::uninstall
