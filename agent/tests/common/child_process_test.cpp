#include "common/child_process.hpp"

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
    EXPECT_EQ(out->term_signal, SIGKILL);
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
