// The command line as a user meets it: the built binary, its exit status and both output streams.
#include "startup/cli.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "common/child_process.hpp"
#include "testing/sandbox.hpp"

namespace tarq {
namespace {

struct Ran {
    int status;
    std::string out, err;
};

Ran agent(std::vector<std::string> args, std::map<std::string, std::string> env = {},
          std::vector<std::string> unset = {"TARQ_HELPER_TOKEN", "TARQ_LOG", "NO_COLOR"}) {
    child_process::Command cmd{.program = std::string(TARQ_BIN_DIR) + "/tarq-agent", .args = std::move(args)};
    cmd.env_set = std::move(env);
    cmd.env_unset = std::move(unset);
    auto out = child_process::run(cmd);
    EXPECT_TRUE(out.ok());
    if (!out.ok()) return {-1, "", ""};
    return {out->exit_code, out->stdout_text, out->stderr_text};
}

TEST(CommandLine, BareInvocationPrintsHelpOnStandardErrorWithStatus2) {
    testing::Sandbox box;
    auto bare = agent({});
    EXPECT_EQ(bare.status, 2);
    EXPECT_EQ(bare.out, "");
    auto help = agent({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out, bare.err);
    EXPECT_EQ(agent({"-h"}).out, help.out);
    EXPECT_EQ(agent({"help"}).out, help.out);
    EXPECT_TRUE(help.out.starts_with("Tarq endpoint agent\n")) << help.out;
}

TEST(CommandLine, TopLevelHelpListsVisibleSubcommandsInOrder) {
    testing::Sandbox box;
    auto help = agent({"--help"}).out;
    size_t at = 0;
    for (const char* name : {"enroll", "run", "install", "uninstall", "version", "diag", "help"}) {
        auto found = help.find(std::string("\n  ") + name + " ", at);
        ASSERT_NE(found, std::string::npos) << name << " in\n" << help;
        at = found;
    }
    for (const char* hidden :
         {"print-launchdaemon-plist", "remote-helper", "power-helper", "jiggler-helper", "macos-desktop-helper"})
        EXPECT_EQ(help.find(hidden), std::string::npos) << hidden;
    EXPECT_NE(help.find("Print this message or the help of the given subcommand(s)"), std::string::npos);
}

TEST(CommandLine, HiddenSubcommandsStillHaveHelp) {
    testing::Sandbox box;
    auto via_help = agent({"help", "power-helper"});
    EXPECT_EQ(via_help.status, 0);
    EXPECT_NE(via_help.out.find("--action <ACTION>  \"lock\" or \"sas\"\n"), std::string::npos) << via_help.out;
    EXPECT_EQ(agent({"power-helper", "--help"}).out, via_help.out);
    auto enroll = agent({"enroll", "-h"}).out;
    EXPECT_NE(enroll.find("Base URL of the Tarq server (e.g. "), std::string::npos);
    EXPECT_NE(enroll.find("\"persistent\" (default) or \"ad_hoc\""), std::string::npos);
    EXPECT_NE(enroll.find("[default: persistent]"), std::string::npos) << enroll;
}

TEST(CommandLine, EveryVersionFormPrintsTheSameLine) {
    testing::Sandbox box;
    for (const char* form : {"--version", "-V", "version"}) {
        auto r = agent({form});
        EXPECT_EQ(r.status, 0) << form;
        EXPECT_EQ(r.out, "tarq-agent 0.1.0\n") << form;
        EXPECT_EQ(r.err, "") << form;
    }
}

TEST(CommandLine, ErrorsExitWith2AndPointAtHelp) {
    testing::Sandbox box;
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"frobnicate"}, "unrecognized subcommand 'frobnicate'"},
        {{"help", "frobnicate"}, "unrecognized subcommand 'frobnicate'"},
        {{"--verbose"}, "unexpected argument '--verbose' found"},
        {{"run", "--version"}, "unexpected argument '--version' found"},
        {{"enroll", "-s", "https://x", "--code", "c"}, "unexpected argument '-s' found"},
        {{"enroll", "--server", "https://x"}, "the following required arguments were not provided:\n  --code <CODE>"},
        {{"enroll", "--server", "a", "--code", "c", "--server=b"},
         "the argument '--server <SERVER>' cannot be used multiple times"},
        {{"run", "--config"}, "a value is required for '--config <CONFIG>' but none was supplied"},
        {{"run", "--config", "--other"}, "a value is required for '--config <CONFIG>' but none was supplied"},
        {{"run", "extra"}, "unexpected argument 'extra' found"},
        {{"power-helper", "--action", "lo\xffk"}, "invalid UTF-8 was detected in one or more arguments"},
        {{"version", "--config", "x"}, "unexpected argument '--config' found"},
    };
    for (const auto& c : cases) {
        auto r = agent(c.args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("error: " + c.message)) << r.err;
        EXPECT_NE(r.err.find("\nUsage: tarq-agent"), std::string::npos) << r.err;
        EXPECT_TRUE(r.err.ends_with("For more information, try '--help'.\n")) << r.err;
    }
}

TEST(CommandLine, RoleFailuresPrintErrorAndExitWith1) {
    testing::Sandbox box;
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"power-helper", "--action", "Lock"}, "Error: unsupported power-helper action: Lock\n"},
        {{"power-helper", "--action=sas"}, "Error: Ctrl+Alt+Del has no macOS equivalent\n"},
        {{"power-helper", "--action", "lock"},
         "Error: spawning /System/Library/CoreServices/Menu Extras/User.menu/Contents/Resources/CGSession: "
         "No such file or directory (os error 2)\n"},
        {{"jiggler-helper"}, "Error: jiggler-helper is only supported on Windows\n"},
        {{"run", "--config=/nonexistent/agent.toml"},
         "Error: loading config from /nonexistent/agent.toml\n\nCaused by:\n"
         "    0: validating agent config parent directory /nonexistent\n"
         "    1: opening config parent directory /nonexistent\n"
         "    2: No such file or directory (os error 2)\n"},
        {{"enroll", "--server=https://x", "--code", "c"},
         "Error: macOS 12.3 or later is required (this Mac is running unknown). Remote desktop needs "
         "ScreenCaptureKit, which macOS 12.3 introduced. Enrollment refused.\n"},
    };
    for (const auto& c : cases) {
        auto r = agent(c.args);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(CommandLine, PowerHelperLocksThroughTheSessionTool) {
    testing::Sandbox box;
    box.fake_tool("CGSession", "echo \"$@\" > \"$TARQ_ROOT/locked\"");
    auto r = agent({"power-helper", "--action", "lock"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testing::read_file(box.root() / "locked"), "-suspend\n");
    box.fake_tool("CGSession", "exit 1");
    r = agent({"power-helper", "--action", "lock"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.ends_with("CGSession exited with exit status: 1\n")) << r.err;
}

TEST(CommandLine, PrintsTheLaunchDaemonPlistForTheBundle) {
    testing::Sandbox box;
    auto r = agent({"print-launchdaemon-plist"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("    <array>\n"
                         "        <string>/Applications/TarqAgent.app/Contents/MacOS/tarq-agent</string>\n"
                         "        <string>run</string>\n"
                         "    </array>\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("--config"), std::string::npos);
    EXPECT_TRUE(r.out.ends_with("</plist>\n"));
}

TEST(CommandLine, HelperTokenOpensTheHelperLogForEveryRole) {
    testing::Sandbox box;
    auto log = box.rooted("/tmp/tarq-helper.log");
    std::filesystem::create_directories(log.parent_path());
    auto r = agent({"version"}, {{"TARQ_HELPER_TOKEN", ""}}, {"TARQ_LOG"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::filesystem::is_regular_file(log));
    std::filesystem::remove(log);
    // "remote-helper" anywhere on the command line counts too, also as an option's value.
    agent({"enroll", "--server", "https://x", "--code", "remote-helper"});
    EXPECT_TRUE(std::filesystem::is_regular_file(log));
    std::filesystem::remove(log);
    agent({"version"});
    EXPECT_FALSE(std::filesystem::exists(log));
}

TEST(CommandLine, RemoteHelperStartsWithoutAUsableHelperLog) {
    testing::Sandbox box;
    auto log = box.rooted("/tmp/tarq-helper.log");
    std::filesystem::create_directories(log);  // a directory where the file should be
    auto r = agent({"remote-helper", "--connect", "127.0.0.1:9", "--device-id", "d", "--token", "t"});
    // The role runs without its log file and fails only at connecting back (nothing listens on port 9).
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Error: connecting back to service at 127.0.0.1:9\n", 0), 0u) << r.err;
}

TEST(CommandLine, HelperRolesRotateTheHelperLogAtStart) {
    testing::Sandbox box;
    auto log = box.rooted("/tmp/tarq-helper.log");
    auto big = std::string(8 * 1024 * 1024 + 1, 'x');
    auto archives = [&] {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(log.parent_path()))
            n += e.path().extension() == ".zst";
        return n;
    };
    testing::write_file(log, big);
    agent({"version"});
    EXPECT_EQ(std::filesystem::file_size(log), big.size());
    EXPECT_EQ(archives(), 0);
    auto r = agent({"jiggler-helper"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(std::filesystem::file_size(log), 0u);
    EXPECT_EQ(archives(), 1);
}

// The parser's record, checked directly where the binary cannot show it.
TEST(CommandLineParse, MembersDefaultsAndRawPaths) {
    auto parsed = cli::parse({"/usr/local/bin/tarq-agent", "enroll", "--code=c", "--server", "s"});
    auto& e = std::get<cli::Enroll>(std::get<cli::Cli>(parsed).command);
    EXPECT_EQ(e.server, "s");
    EXPECT_EQ(e.code, "c");
    EXPECT_EQ(e.support_mode, "persistent");
    EXPECT_FALSE(e.config.has_value());

    std::string raw = "/tmp/\xff\xfe.toml";
    auto run = std::get<cli::Run>(std::get<cli::Cli>(cli::parse({"tarq-agent", "run", "--config", raw})).command);
    ASSERT_TRUE(run.config.has_value());
    EXPECT_EQ(run.config->native(), raw);
    auto empty = std::get<cli::Run>(std::get<cli::Cli>(cli::parse({"tarq-agent", "run", "--config="})).command);
    ASSERT_TRUE(empty.config.has_value());
    EXPECT_TRUE(empty.config->empty());

    auto usage = std::get<cli::Exit>(cli::parse({"/opt/x/my-agent", "bogus"}));
    EXPECT_NE(usage.err.find("Usage: my-agent <COMMAND>"), std::string::npos) << usage.err;
}

TEST(FailureText, CausesAreListedOutermostFirst) {
    EXPECT_EQ(cli::failure_text(Error("plain")), "Error: plain\n");
    EXPECT_EQ(cli::failure_text(Error("root").context("outer")), "Error: outer\n\nCaused by:\n    root\n");
    auto two = Error("No such file or directory (os error 2)").context("reading config").context("loading config from x");
    EXPECT_EQ(cli::failure_text(two),
              "Error: loading config from x\n\nCaused by:\n"
              "    0: reading config\n"
              "    1: No such file or directory (os error 2)\n");
    // A text from outside cannot break its line or drive the terminal, wherever it sits in the chain.
    EXPECT_EQ(cli::failure_text(Error("line one\nline two").context("outer")),
              "Error: outer\n\nCaused by:\n    line one\\nline two\n");
    EXPECT_EQ(cli::failure_text(Error("a\nb").context("mid\x1b[2J").context("outer\r\x07\xff")),
              "Error: outer\\r\\u{7}\xef\xbf\xbd\n\nCaused by:\n    0: mid\\u{1b}[2J\n    1: a\\nb\n");
}

}  // namespace
}  // namespace tarq
