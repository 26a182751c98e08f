#include "common/child_process.hpp"

#include <csignal>
#include <gtest/gtest.h>

#include "common/paths.hpp"
#include "testing/sandbox.hpp"

namespace tarq {
namespace {

using child_process::Command;
using child_process::run;

TEST(ChildProcess, SystemToolsComeOnlyFromTheToolDirectory) {
    testing::Sandbox box;
    box.fake_tool("sw_vers", "echo 14.5");
    for (const char* program : {"sw_vers", "/usr/bin/sw_vers"}) {
        auto out = run(Command{.program = program, .args = {"-productVersion"}});
        ASSERT_TRUE(out.ok()) << out.error().chain_text();
        EXPECT_EQ(out->stdout_text, "14.5\n");
    }
    // A tool that is not faked fails to start like a missing program, never falling back to the real one.
    auto missing = run(Command{.program = "/sbin/shutdown", .args = {"-r", "now"}});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
    EXPECT_TRUE(missing.error().is(ErrorKind::not_found));
}

TEST(ChildProcess, WithoutToolDirectoryEveryToolIsMissing) {
    testing::Sandbox box;
    ::unsetenv("TARQ_TOOL_DIR");
    auto out = run(Command{.program = "/bin/launchctl", .args = {"list"}});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), "No such file or directory (os error 2)");
}

TEST(ChildProcess, ShellsRunNormallyWithInputAndExitStatus) {
    testing::Sandbox box;
    auto out = run(Command{.program = "/bin/sh", .args = {"-c", "cat; echo err >&2; exit 3"}, .stdin_data = "hi"});
    ASSERT_TRUE(out.ok()) << out.error().chain_text();
    EXPECT_EQ(out->stdout_text, "hi");
    EXPECT_EQ(out->stderr_text, "err\n");
    EXPECT_EQ(out->exit_code, 3);
    EXPECT_EQ(child_process::describe_exit(*out), "exit status: 3");
}

TEST(ChildProcess, TimeoutKillsTheGroup) {
    auto out = run(Command{.program = "/bin/sh",
                           .args = {"-c", "sleep 30"},
                           .new_process_group = true,
                           .timeout = std::chrono::milliseconds(100)});
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out->timed_out);
    EXPECT_FALSE(out->success());
    EXPECT_EQ(out->term_signal, SIGKILL);
    EXPECT_EQ(out->stopped_reason, "timed out after 100 ms");
}

TEST(ChildProcess, AChildThatStopsReadingIsAnErrorNotACrash) {
    // More than a pipe holds, so the writes outlive the child whatever the timing.
    const std::string input(1 << 20, 'x');
    auto failed = run(Command{.program = "/bin/sh", .args = {"-c", "exit 3"}, .stdin_data = input});
    ASSERT_TRUE(failed.ok()) << failed.error().chain_text();
    EXPECT_EQ(failed->exit_code, 3);
    auto unread = run(Command{.program = "/bin/sh", .args = {"-c", "exit 0"}, .stdin_data = input});
    ASSERT_TRUE(unread.ok()) << unread.error().chain_text();
    EXPECT_EQ(unread->exit_code, 0);
    EXPECT_EQ(unread->input_error, EPIPE);
}

TEST(ChildProcess, OutputOverItsLimitIsAFailureNotAShortenedText) {
    for (const char* stream : {"", " >&2"}) {
        auto out = run(Command{.program = "/bin/sh",
                               .args = {"-c", std::string("head -c 100000 /dev/zero") + stream + "; exit 0"},
                               .new_process_group = true,
                               .output_limit = 4096});
        ASSERT_TRUE(out.ok()) << out.error().chain_text();
        EXPECT_FALSE(out->success());
        EXPECT_TRUE(out->output_over_limit);
        EXPECT_EQ(out->stopped_reason,
                  std::string(*stream ? "standard error" : "standard output") + " over 4096 bytes");
        EXPECT_LE(out->stdout_text.size() + out->stderr_text.size(), 4096u);
    }
    auto within = run(Command{.program = "/bin/sh", .args = {"-c", "head -c 4096 /dev/zero"}, .output_limit = 4096});
    ASSERT_TRUE(within.ok());
    EXPECT_TRUE(within->success());
    EXPECT_EQ(within->stdout_text.size(), 4096u);
}

TEST(ChildProcess, StatusTextsNameTheSignal) {
    child_process::Output out;
    out.exit_code = 1;
    EXPECT_EQ(child_process::describe_exit(out), "exit status: 1");
    out.exit_code = -1;
    out.term_signal = SIGKILL;
    EXPECT_EQ(child_process::describe_exit(out), "signal: 9 (SIGKILL)");
    out.term_signal = 64;
    EXPECT_EQ(child_process::describe_exit(out), "signal: 64");
}

TEST(Paths, RootedUnderTarqRoot) {
    {
        testing::Sandbox box;
        EXPECT_EQ(paths::rooted(paths::kConfigFile), box.root() / "Library/Application Support/tarq/agent.toml");
    }
    ::unsetenv("TARQ_ROOT");
    EXPECT_EQ(paths::rooted(paths::kConfigFile), "/Library/Application Support/tarq/agent.toml");
}

}  // namespace
}  // namespace tarq
