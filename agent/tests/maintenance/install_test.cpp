#include "maintenance/install.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarq::install {
namespace {

std::string array_of(const std::string& plist) {
    auto b = plist.find("    <array>\n"), e = plist.find("    </array>\n");
    return plist.substr(b, e - b);
}

TEST(LaunchDaemonPlist, ProgramArgumentsWithAndWithoutConfig) {
    auto plain = launch_daemon_plist("/Applications/TarqAgent.app/Contents/MacOS/tarq-agent", std::nullopt);
    EXPECT_EQ(array_of(plain),
              "    <array>\n"
              "        <string>/Applications/TarqAgent.app/Contents/MacOS/tarq-agent</string>\n"
              "        <string>run</string>\n");
    auto with = launch_daemon_plist("/x/tarq-agent", std::string("conf/agent.toml"));
    EXPECT_EQ(array_of(with),
              "    <array>\n"
              "        <string>/x/tarq-agent</string>\n"
              "        <string>run</string>\n"
              "        <string>--config</string>\n"
              "        <string>conf/agent.toml</string>\n");
    EXPECT_TRUE(plain.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC"));
    EXPECT_NE(plain.find("    <key>Label</key>\n    <string>com.tarq.agent</string>\n"), std::string::npos);
    EXPECT_NE(plain.find("    <key>RunAtLoad</key>\n    <true/>\n    <key>KeepAlive</key>\n    <true/>\n"),
              std::string::npos);
    EXPECT_NE(plain.find("    <key>StandardErrorPath</key>\n    <string>/var/log/tarq-agent.err</string>\n"),
              std::string::npos);
    EXPECT_TRUE(plain.ends_with("</dict>\n</plist>\n"));
}

TEST(LaunchDaemonPlist, MarkupInAPathCannotAddKeys) {
    auto p = launch_daemon_plist("/x", std::string("a</string><string>--evil&"));
    EXPECT_NE(p.find("<string>a&lt;/string&gt;&lt;string&gt;--evil&amp;</string>"), std::string::npos) << p;
}

void expect_root_refusals() {
    auto r = install::install(std::nullopt, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain_text(),
              "tarq-agent install requires root (LaunchDaemon install touches /Library/LaunchDaemons and "
              "/usr/local/bin). Re-run with sudo.");
    auto u = uninstall();
    ASSERT_FALSE(u.ok());
    EXPECT_NE(u.error().chain_text().find("tarq-agent uninstall requires root (LaunchDaemon uninstall"), std::string::npos);
}

TEST(InstallRoles, RequireRoot) {
    if (::geteuid() != 0) {
        expect_root_refusals();
        return;
    }
    // As root, check from a child that has given root up.
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        expect_root_refusals();
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace tarq::install
