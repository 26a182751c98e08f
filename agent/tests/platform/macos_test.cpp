/*
 * Exercises the macOS helpers that shell out to system tools, with small shell scripts standing in
 * for those tools. Each test makes a Sandbox, writes the scripts it needs with fake_tool, calls
 * the helper and compares the value or the exact error text. A script has to be in place before
 * the call that runs it, and it can be replaced or unlinked halfway through a test to change what
 * the next call sees. The last test also reads the log ring, and does its first half in a child
 * process.
 */
#include "platform/macos.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "logging/log_pipeline.hpp"
#include "logging/logbuf.hpp"
#include "tarq/value_sets.hpp"
#include "testing/sandbox.hpp"
#include "testing/test_logging.hpp"

namespace tarq::platform::macos {
namespace {

TEST(RunCommand, SuccessAndTheTwoFailureTexts) {
    testing::Sandbox box;
    EXPECT_TRUE(run_command("/bin/sh", {"-c", "exit 0"}).ok());
    auto failed = run_command("/bin/sh", {"-c", "exit 1"});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().chain_text(), "/bin/sh exited with exit status: 1");
    // $$ is the shell's own process id, so the shell kills itself. The parent then sees a signal
    // instead of an exit status, which has its own wording.
    auto killed = run_command("/bin/sh", {"-c", "kill -9 $$"});
    ASSERT_FALSE(killed.ok());
    EXPECT_EQ(killed.error().chain_text(), "/bin/sh exited with signal: 9 (SIGKILL)");
    // This sandbox has no launchctl script, so the failure comes from starting the program, before
    // there is any exit status. The arguments don't appear in the text.
    auto missing = run_command("launchctl", {"kickstart", "-k", "system/com.tarq.agent"});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().chain_text(), "spawning launchctl: No such file or directory (os error 2)");
}

TEST(MacosVersion, ReadFromSwVers) {
    testing::Sandbox box;
    struct Case {
        const char* output;
        std::optional<MacosVersion> version;
    };
    // The first part has to be a number that fits, or there is no version at all. Later parts are
    // lenient: a missing or unreadable one counts as 0 while the parts after it are still read, so
    // 13.x.5 gives 13.0.5. A fourth part is dropped.
    const Case cases[] = {
        {"26.0", MacosVersion{26, 0, 0}},
        {"14.4.1\n", MacosVersion{14, 4, 1}},
        {"  12.3  ", MacosVersion{12, 3, 0}},
        {"15.1.2.9", MacosVersion{15, 1, 2}},
        {"13.x.5", MacosVersion{13, 0, 5}},
        {"", std::nullopt},
        {"beta", std::nullopt},
        {"99999999999.1", std::nullopt},
    };
    for (const auto& c : cases) {
        // printf adds no newline, so the case's text is the tool's whole output and the newline
        // after 14.4.1 is there on purpose. The script exits with 3 unless it is asked for
        // -productVersion, so a wrong argument fails the cases that expect a version.
        box.fake_tool("sw_vers", std::string("[ \"$1\" = -productVersion ] || exit 3; printf '") + c.output + "'");
        EXPECT_EQ(macos_version(), c.version) << c.output;
    }
    // The output alone would parse as 14.0. The exit status counts too, so a failing tool gives no
    // version.
    box.fake_tool("sw_vers", "echo 14.0; exit 1");
    EXPECT_EQ(macos_version(), std::nullopt);
}

TEST(MacosVersion, ScreenCaptureKitMinimum) {
    testing::Sandbox box;
    struct Case {
        const char* output;
        const char* shown;  // null: passes
    };
    // 12.3 itself passes. A refused version is shown with three parts, so 11.7 becomes 11.7.0, and
    // one that can't be read is refused as "unknown" instead of being let through.
    const Case cases[] = {{"12.3", nullptr}, {"13.0", nullptr}, {"26.0", nullptr}, {"12.2.1", "12.2.1"},
                          {"11.7", "11.7.0"}, {"", "unknown"}};
    for (const auto& c : cases) {
        box.fake_tool("sw_vers", std::string("printf '") + c.output + "'");
        auto r = require_screencapturekit_macos();
        if (c.shown == nullptr) {
            EXPECT_TRUE(r.ok()) << c.output;
            continue;
        }
        ASSERT_FALSE(r.ok()) << c.output;
        EXPECT_EQ(r.error().chain_text(), std::string("macOS 12.3 or later is required (this Mac is running ") + c.shown +
                                              "). Remote desktop needs ScreenCaptureKit, which macOS 12.3 introduced. "
                                              "Enrollment refused.");
    }
    ::unlink((box.tools() / "sw_vers").c_str());
    EXPECT_FALSE(require_screencapturekit_macos().ok());
}

TEST(ConsoleUser, OnlyARegularLoginUserCounts) {
    testing::Sandbox box;
    struct Case {
        const char* user;
        const char* uid;
        bool counts;
    };
    // The uid limit is 500: carol at 500 counts and bob at 499 doesn't. The name is tested as
    // well, since _svc is refused in spite of its uid of 600. An unreadable uid or an empty name
    // gives no user.
    const Case cases[] = {{"alice", "501", true}, {"root", "0", false},   {"_mbsetupuser", "248", false},
                          {"_svc", "600", false}, {"bob", "499", false},  {"carol", "500", true},
                          {"dave", "x", false},   {"", "501", false}};
    for (const auto& c : cases) {
        box.fake_tool("stat", std::string("[ \"$*\" = '-f %Su /dev/console' ] || exit 3; echo '") + c.user + "'");
        box.fake_tool("id", std::string("[ \"$1\" = -u ] || exit 3; echo ") + c.uid);
        auto u = console_user_uid();
        EXPECT_EQ(u.has_value(), c.counts) << c.user;
        // The check above doesn't stop the test, so the value is tested again before it is
        // dereferenced.
        if (u && c.counts) {
            EXPECT_EQ(u->name, c.user);
            EXPECT_EQ(std::to_string(u->uid), c.uid);
        }
    }
    // A user name without a uid is no use to the caller: when id fails, the result is empty even
    // though stat named a regular user.
    box.fake_tool("stat", "echo alice");
    box.fake_tool("id", "exit 1");
    EXPECT_FALSE(console_user_uid().has_value());
    ::unlink((box.tools() / "stat").c_str());
    EXPECT_FALSE(console_user().has_value());
}

// Accessibility as the input layer sees it: the stand-in desktop trusts this process (this test program runs without
// TARQ_STANDIN_ACCESSIBILITY, and the stand-in reads it once).
TEST(PermissionSummary, OneLineOfFourValues) {
    testing::Sandbox box;
    box.fake_tool("stat", "echo root");
    box.fake_tool("sw_vers", "echo 14.5");
    auto uid = std::to_string(::getuid());
    EXPECT_EQ(permission_summary(),
              "macos: uid=" + uid + ", console_user=<none>, capture=screencapturekit, accessibility=granted");
    box.fake_tool("stat", "echo alice");
    ::unlink((box.tools() / "sw_vers").c_str());
    EXPECT_EQ(permission_summary(),
              "macos: uid=" + uid + ", console_user=alice, capture=unavailable(macos<12.3), accessibility=granted");
}

TEST(PowerAction, EachKindRunsItsToolOrFails) {
    testing::Sandbox box;
    // Each script appends its own path and arguments to one shared file, so the file shows the
    // order of the calls as well as their content.
    auto record = std::string("echo \"$0 $*\" >> \"$TARQ_ROOT/ran\"");
    for (const char* tool : {"CGSession", "osascript", "shutdown"}) box.fake_tool(tool, record);
    EXPECT_TRUE(perform_power_action(PowerActionKind::Lock).ok());
    EXPECT_TRUE(perform_power_action(PowerActionKind::Logoff).ok());
    EXPECT_TRUE(perform_power_action(PowerActionKind::Reboot).ok());
    EXPECT_TRUE(perform_power_action(PowerActionKind::Shutdown).ok());
    auto t = box.tools().string();
    // $* joins the arguments with spaces, so the text after -e appears without any quotes even
    // when it was passed as a single argument.
    EXPECT_EQ(testing::read_file(box.root() / "ran"),
              t + "/CGSession -suspend\n" + t + "/osascript -e tell application \"System Events\" to log out\n" + t +
                  "/shutdown -r now\n" + t + "/shutdown -h now\n");
    EXPECT_EQ(perform_power_action(PowerActionKind::Sas).error().chain_text(), "Ctrl+Alt+Del has no macOS equivalent");
    EXPECT_EQ(perform_power_action(PowerActionKind::RestartService).error().chain_text(),
              "service self-restart is not yet implemented on macOS");
    // The exit status of the tool reaches the caller, so a reboot that shutdown refuses is not
    // reported as done.
    box.fake_tool("shutdown", "exit 2");
    EXPECT_EQ(perform_power_action(PowerActionKind::Reboot).error().chain_text(), "shutdown exited with exit status: 2");
}

// In a process of its own: another test of this program may have made the one request already.
TEST(ScreenCaptureAccess, RequestedAtMostOncePerProcess) {
    // The threadsafe style starts the test program afresh for the child. A plain fork would copy
    // the parent's memory, including a request already marked as made.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits with 0 when the two calls added exactly one log line. It prints the new
    // lines to stderr because that is where EXPECT_EXIT looks for the expected text.
    EXPECT_EXIT(
        {
            testing::install_test_logging("debug");
            auto before = logbuf::log_ring().entries().size();
            request_screen_capture_access();
            request_screen_capture_access();
            auto entries = logbuf::log_ring().entries();
            const bool once = entries.size() == before + 1;
            for (size_t i = before; i < entries.size(); ++i) std::fprintf(stderr, "%s\n", entries[i].line.c_str());
            std::exit(once ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "DEBUG tarq_agent::platform::macos: Screen Recording not granted; CGRequestScreenCaptureAccess unavailable on "
        "this macOS build");

    // This part runs in the parent, whose logging the child's setup didn't touch. The start
    // message has to be the newest line in the ring, so nothing may log between the call and the
    // check.
    testing::install_test_logging("debug");
    auto activity = begin_app_nap_suppression("Tarq Agent remote desktop session");
    EXPECT_TRUE(logbuf::log_ring().entries().back().line.ends_with(
        "INFO tarq_agent::platform::macos: App-Nap suppression activity started reason=\"Tarq Agent remote desktop "
        "session\""));
}

}  // namespace
}  // namespace tarq::platform::macos
