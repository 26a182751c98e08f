// The console-session launch: the program the rule runs, and the short list of the daemon's environment that goes
// with it; and the stand-in sudo, which resets the environment as sudo's env_reset does.
#include <gtest/gtest.h>

#include <map>
#include <pwd.h>
#include <sstream>
#include <unistd.h>

#include "common/child_process.hpp"
#include "platform/console_session.hpp"
#include "testing/sandbox.hpp"
#include "testing/scoped_env.hpp"

extern char** environ;

namespace tarq::platform::macos {
namespace {

TEST(ConsoleSessionEnvironment, OnlyTheListedVariablesAndPrefixesPass) {
    struct Case {
        const char* entry;
        bool passes;
    };
    const Case cases[] = {
        {"PATH=/usr/bin:/bin", true},        {"HOME=/var/root", true},
        {"LANG=en_US.UTF-8", true},          {"LC_ALL=C", true},
        {"TZ=UTC", true},                    {"NO_COLOR=1", true},
        {"TARQ_ROOT=/tmp/r", true},          {"TARQ_LOG=debug", true},
        {"LSAN_OPTIONS=suppressions=x", true},
        {"AWS_SECRET_ACCESS_KEY=k", false},  {"SSH_AUTH_SOCK=/tmp/s", false},
        {"LD_PRELOAD=/tmp/evil.so", false},  {"TMPDIR=/var/root/tmp", false},
        {"USER=root", false},                {"PATHS=x", false},
        {"TARQ_=x", false},                  {"LC_=x", false},
        {"XTARQ_ROOT=x", false},             {"=nameless", false},
        {"no-equals-sign", false},
    };
    for (const auto& c : cases) {
        std::string entry = c.entry;
        char* environment[] = {entry.data(), nullptr};
        const auto env = console_session_environment(environment);
        const std::string text = c.entry;
        const auto eq = text.find('=');
        if (c.passes) {
            ASSERT_EQ(env.size(), 1u) << c.entry;
            EXPECT_EQ(env.begin()->first, text.substr(0, eq)) << c.entry;
            EXPECT_EQ(env.begin()->second, text.substr(eq + 1)) << c.entry;
        } else {
            EXPECT_TRUE(env.empty()) << c.entry;
        }
    }
}

TEST(ConsoleSessionCommand, CarriesTheShortListAloneAndNoneOfTheRest) {
    testing::ScopedEnv secret("AWS_SECRET_ACCESS_KEY", "daemon-secret");
    testing::ScopedEnv root("TARQ_ROOT", "/tmp/run-root");
    auto command = console_session_command({"u1", 501}, "/x/tarq-agent", {"macos-desktop-helper"});
    EXPECT_EQ(command.program, "/bin/launchctl");
    EXPECT_EQ(command.args, (std::vector<std::string>{"asuser", "501", "/usr/bin/sudo", "-u", "u1", "/x/tarq-agent",
                                                      "macos-desktop-helper"}));
    EXPECT_FALSE(command.inherit_env);
    EXPECT_EQ(command.env_set, console_session_environment(environ));
    EXPECT_FALSE(command.env_set.contains("AWS_SECRET_ACCESS_KEY"));
    EXPECT_EQ(command.env_set.at("TARQ_ROOT"), "/tmp/run-root");
}

// The environment `env` prints, as a map.
std::map<std::string, std::string> parsed(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

TEST(ConsoleUserTools, TheStandInSudoResetsTheEnvironment) {
    struct Case {
        const char* name;
        std::string tools_args;  // after the folder
        std::string user;        // what -u names, and the account the program runs as
        std::string home;        // the HOME it gets
    };
    testing::Sandbox box;
    const std::string self = ::getpwuid(::geteuid())->pw_name;
    std::vector<Case> cases = {{"the caller as the console user", "", self, "/caller/home"}};
    if (::geteuid() == 0) cases.push_back({"another account", " nobody /console/home", "nobody", "/console/home"});
    testing::ScopedEnv home("HOME", "/caller/home");
    testing::ScopedEnv secret("AWS_SECRET_ACCESS_KEY", "daemon-secret");
    testing::ScopedEnv seam("TARQ_STANDIN_DISPLAY_SIZE", "320x180");
    testing::ScopedEnv locale("LC_ALL", "C");
    for (const auto& c : cases) {
        const auto tools = box.dir() / "tools-of" / c.user;
        const std::string generate =
            "bash '" + std::string(TARQ_SOURCE_DIR) + "/scripts/console-user-tools' '" + tools.string() + "'" +
            c.tools_args;
        ASSERT_EQ(std::system(generate.c_str()), 0) << c.name;
        for (const std::vector<std::string>& options :
             {std::vector<std::string>{"-u", c.user}, std::vector<std::string>{"-u", c.user, "-H", "--"}}) {
            child_process::Command command{.program = (tools / "sudo").string(), .args = options};
            command.args.push_back("/usr/bin/env");
            auto ran = child_process::run(command);
            ASSERT_TRUE(ran.ok()) << c.name << ": " << ran.error().chain_text();
            ASSERT_EQ(ran->exit_code, 0) << c.name << ": " << ran->stderr_text;
            const auto env = parsed(ran->stdout_text);
            EXPECT_FALSE(env.contains("AWS_SECRET_ACCESS_KEY")) << c.name;
            EXPECT_EQ(env.count("PATH"), 1u) << c.name;
            EXPECT_EQ(env.count("TARQ_ROOT") ? env.at("TARQ_ROOT") : "", box.root().string()) << c.name;
            EXPECT_EQ(env.count("TARQ_STANDIN_DISPLAY_SIZE") ? env.at("TARQ_STANDIN_DISPLAY_SIZE") : "", "320x180");
            EXPECT_EQ(env.count("LC_ALL") ? env.at("LC_ALL") : "", "C") << c.name;
            EXPECT_EQ(env.count("HOME") ? env.at("HOME") : "", c.home) << c.name;
            EXPECT_EQ(env.count("USER") ? env.at("USER") : "", c.user) << c.name;
            EXPECT_EQ(env.count("LOGNAME") ? env.at("LOGNAME") : "", c.user) << c.name;
        }
    }
}

// The agent asks the stand-in sudo for a named account (a terminal for another user): run as root it runs the program
// as that account, whoever the console user is; where it cannot, it says so and runs nothing.
TEST(ConsoleUserTools, TheStandInSudoRunsAsTheNamedAccountOrSaysWhyNot) {
    struct Case {
        const char* name;
        std::string tools_args;           // after the folder
        bool as_nobody;                   // the caller is nobody, not this test's account
        std::string user;                 // what -u names
        std::string want_out;             // the account the program ran as and its HOME, when it ran
        std::string want_error;           // the start of what it says on its standard error, when it refuses
    };
    testing::Sandbox box;
    const bool root = ::geteuid() == 0;
    const std::string self = ::getpwuid(::geteuid())->pw_name;
    std::vector<Case> cases = {
        {"no such account", "", false, "no-such-account-here", "", "sudo: unknown user no-such-account-here\n"},
        {"a number is no name", "", false, "0", "", "sudo: unknown user 0\n"},
    };
    if (root) {
        cases.push_back({"root, its own console user, for another", "", false, "daemon", "daemon /usr/sbin\n", ""});
        cases.push_back({"root, for neither itself nor the console user", " nobody /console/home", false, "daemon",
                         "daemon /usr/sbin\n", ""});
        cases.push_back({"root, for the console user", " nobody /console/home", false, "nobody",
                         "nobody /console/home\n", ""});
        cases.push_back({"another account, for root", "", true, "root", "",
                         "sudo: cannot run a command as root: only root runs commands as another account, and this is "
                         "nobody"});
    } else {
        cases.push_back({"this account, for root", "", false, "root", "",
                         "sudo: cannot run a command as root: only root runs commands as another account, and this is " +
                             self});
    }
    std::filesystem::permissions(box.dir(), std::filesystem::perms::all, std::filesystem::perm_options::add);
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto tools = box.dir() / ("tools-" + std::to_string(i));
        const std::string generate = "bash '" + std::string(TARQ_SOURCE_DIR) + "/scripts/console-user-tools' '" +
                                     tools.string() + "'" + c.tools_args;
        ASSERT_EQ(std::system(generate.c_str()), 0) << c.name;
        std::filesystem::permissions(tools, std::filesystem::perms::all, std::filesystem::perm_options::add);
        child_process::Command command{.program = (tools / "sudo").string(),
                                       .args = {"-u", c.user, "/bin/sh", "-c", "echo \"$(id -un) $HOME\""}};
        if (c.as_nobody) {
            // A system tool's path names the sandbox's stand-in: the shell finds setpriv itself.
            command.args.insert(command.args.begin(),
                                {"-c", "exec setpriv --reuid=nobody --regid=nogroup --clear-groups -- \"$@\"", "sh",
                                 command.program});
            command.program = "/bin/sh";
        }
        auto ran = child_process::run(command);
        ASSERT_TRUE(ran.ok()) << c.name << ": " << ran.error().chain_text();
        EXPECT_EQ(ran->stdout_text, c.want_out) << c.name;
        if (c.want_error.empty()) {
            EXPECT_EQ(ran->exit_code, 0) << c.name << ": " << ran->stderr_text;
        } else {
            EXPECT_EQ(ran->exit_code, 1) << c.name;
            EXPECT_TRUE(ran->stderr_text.starts_with(c.want_error)) << c.name << ": " << ran->stderr_text;
        }
    }
}

}  // namespace
}  // namespace tarq::platform::macos
