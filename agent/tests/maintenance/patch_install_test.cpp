#include "maintenance/patch_install.hpp"

#include <gtest/gtest.h>

#include "testing/sandbox.hpp"
#include "patch_test_support.hpp"
#include "testing/poll_until.hpp"
#include "testing/processes.hpp"
#include "tarq/wire/json.hpp"

namespace tarq::patch_install {
namespace {

using namespace std::chrono_literals;
using patch_test::Outbound;
using patch_test::Runner;

child_process::Output exited(int code, std::string out, std::string err) {
    child_process::Output o;
    o.exit_code = code;
    o.stdout_text = std::move(out);
    o.stderr_text = std::move(err);
    return o;
}
ToolRun missing() { return Error::from_errno(ENOENT); }

TEST(PatchIds, HomebrewNamesAndSystemLabels) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"3pp:homebrew.wget", "wget"}, {"3pp:wget", "wget"},         {"3pp:homebrew.", ""},
        {"3pp:homebrew", "homebrew"},  {"3pp:", ""},                 {"Label: macOS 14.2-23C64", std::nullopt},
        {"3PP:wget", std::nullopt},
    };
    for (const auto& [id, name] : cases) EXPECT_EQ(homebrew_package_name(id), name) << id;
}

TEST(PatchOutcomes, FollowTheToolsOwnWordsElseTheFixedTexts) {
    struct Case {
        PatchOutcome got, want;
    };
    const Case cases[] = {
        {system_update_outcome(missing()),
         {"Failed to launch softwareupdate: No such file or directory (os error 2)", "failed", false}},
        {system_update_outcome(exited(0, " \n", "noise")), {"macOS update installed successfully", "succeeded", true}},
        {system_update_outcome(exited(0, "  Done.\n", "")), {"Done.", "succeeded", true}},
        {system_update_outcome(exited(3, "out", " \n")), {"softwareupdate exited with status exit status: 3", "failed", false}},
        {system_update_outcome(exited(3, "out", "Bad label\n")), {"Bad label", "failed", false}},
        {brew_upgrade_outcome(exited(0, "", "")), {"Homebrew formula updated successfully", "succeeded", true}},
        {brew_upgrade_outcome(exited(1, "", "")), {"brew exited with status exit status: 1", "failed", false}},
        {brew_upgrade_outcome(missing()), {"Failed to launch brew: No such file or directory (os error 2)", "failed", false}},
        {brew_install_outcome(exited(0, "", "")), {"Homebrew formula installed successfully", "succeeded", true}},
        {brew_install_outcome(exited(2, "", "")), {"brew install exited with status exit status: 2", "failed", false}},
        {brew_install_outcome(missing()),
         {"Failed to launch brew install: No such file or directory (os error 2)", "failed", false}},
        {package_uninstall_outcome(exited(0, "", ""), "Homebrew"),
         {"Homebrew package uninstalled successfully", "succeeded", true}},
        {package_uninstall_outcome(exited(1, " partial \n", ""), "Homebrew"),
         {"Homebrew uninstall exited with status exit status: 1: partial", "failed", false}},
        {package_uninstall_outcome(exited(1, "", ""), "Homebrew"),
         {"Homebrew uninstall exited with status exit status: 1: ", "failed", false}},
        {package_uninstall_outcome(exited(1, "o", "Error: no such keg"), "Homebrew"),
         {"Error: no such keg", "failed", false}},
        {package_uninstall_outcome(missing(), "Homebrew"),
         {"Failed to launch Homebrew: No such file or directory (os error 2)", "failed", false}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.want.message;

    child_process::Output killed;
    killed.term_signal = 9;
    EXPECT_EQ(system_update_outcome(killed).message, "softwareupdate exited with status signal: 9 (SIGKILL)");
}

TEST(PatchOutcomes, InstallFallbackOnlyWhenThePackageIsNotInstalled) {
    EXPECT_TRUE(wants_install_fallback(exited(1, "", "Error: No available formula with the name \"x\".")));
    EXPECT_TRUE(wants_install_fallback(exited(1, "Error: wget IS NOT INSTALLED", "")));
    EXPECT_TRUE(wants_install_fallback(exited(1, "", "No such keg: /opt/homebrew/Cellar/x")));
    EXPECT_TRUE(wants_install_fallback(exited(1, "", "Error: No installed keg or cask with the name")));
    EXPECT_FALSE(wants_install_fallback(exited(1, "", "Error: Could not resolve host")));
}

// The tools run for real: fake `brew` and `softwareupdate` that note their arguments, one per line.
class PatchTools : public ::testing::Test {
protected:
    std::string calls() const { return testing::read_file(box.dir() / "calls"); }
    void tool(const std::string& name, const std::string& body) const {
        box.fake_tool(name, "echo \"" + name + "\" >> '" + (box.dir() / "calls").string() +
                                "'; printf '%s\\n' \"$@\" >> '" + (box.dir() / "calls").string() + "'\n" + body);
    }
    std::optional<PatchOutcome> install(const std::string& id, std::chrono::milliseconds limit = 10s) {
        return runner.await(install_patch(id, std::chrono::steady_clock::now() + limit));
    }
    std::optional<PatchOutcome> uninstall(const std::string& id) {
        return runner.await(uninstall_patch(id, std::chrono::steady_clock::now() + 10s));
    }

    testing::Sandbox box;
    Runner runner;
};

TEST_F(PatchTools, ArgumentsReachTheToolsUnchanged) {
    tool("softwareupdate", "echo 'Installing...'");
    tool("brew", "echo \"brew did $1\"");
    EXPECT_EQ(install("Label: macOS 14.2 \"x\""), (PatchOutcome{"Installing...", "succeeded", true}));
    EXPECT_EQ(install("3pp:homebrew.wget"), (PatchOutcome{"brew did upgrade", "succeeded", true}));
    EXPECT_EQ(install("3pp:jq"), (PatchOutcome{"brew did upgrade", "succeeded", true}));
    EXPECT_EQ(install("3pp:homebrew."), (PatchOutcome{"brew did upgrade", "succeeded", true}));
    EXPECT_EQ(uninstall("3pp:homebrew.wget"), (PatchOutcome{"brew did uninstall", "succeeded", true}));
    EXPECT_EQ(calls(),
              "softwareupdate\n--install\n--restart\nLabel: macOS 14.2 \"x\"\n"
              "brew\nupgrade\n--formula\nwget\n"
              "brew\nupgrade\n--formula\njq\n"
              "brew\nupgrade\n--formula\n\n"
              "brew\nuninstall\n--formula\nwget\n");
}

TEST_F(PatchTools, UpgradeFallsBackToInstallOnlyForAPackageThatIsNotThere) {
    tool("brew",
         "case \"$1:$3\" in\n"
         "  upgrade:gone) echo 'Error: NO AVAILABLE FORMULA with the name \"gone\"' >&2; exit 1;;\n"
         "  upgrade:*) echo 'Error: Could not resolve host' >&2; exit 1;;\n"
         "  install:*) exit 0;;\n"
         "esac");
    EXPECT_EQ(install("3pp:homebrew.gone"),
              (PatchOutcome{"Homebrew formula installed successfully", "succeeded", true}));
    EXPECT_EQ(install("3pp:homebrew.net"), (PatchOutcome{"Error: Could not resolve host", "failed", false}));
    EXPECT_EQ(calls(),
              "brew\nupgrade\n--formula\ngone\nbrew\ninstall\n--formula\ngone\n"
              "brew\nupgrade\n--formula\nnet\n");
}

TEST_F(PatchTools, AnArgumentThatWouldReadAsAnOptionIsRefused) {
    tool("softwareupdate", "");
    tool("brew", "");
    for (const char* id : {"--all", "-a", "3pp:homebrew.--force", "3pp:-x"}) {
        auto outcome = install(id);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->outcome, "failed") << id;
        EXPECT_FALSE(outcome->success);
        EXPECT_NE(outcome->message.find("as an option"), std::string::npos) << outcome->message;
    }
    EXPECT_EQ(uninstall("3pp:--force")->outcome, "failed");
    EXPECT_EQ(calls(), "");  // nothing ran
    EXPECT_EQ(uninstall("--force"), (PatchOutcome{std::string(agent_messages::patch_reports::rollback_unsupported),
                                                  "unsupported", false}));
}

TEST_F(PatchTools, AToolPastItsTimeLimitIsEndedWithItsWholeGroup) {
    // The tool leaves a grandchild that holds no pipe: it must go too.
    const auto pids = box.dir() / "pids";
    tool("softwareupdate", "sleep 60 >/dev/null 2>&1 & echo $! > '" + pids.string() + "'; echo $$ >> '" +
                               pids.string() + "'; exec >/dev/null 2>&1; wait");
    const auto started = std::chrono::steady_clock::now();
    // Long enough for the tool to have written both pids on a busy machine; far below its 60 s sleep.
    EXPECT_FALSE(install("Slow Update", 1500ms));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    std::istringstream in(testing::read_file(pids));
    long pid = 0;
    int count = 0;
    while (in >> pid) {
        ++count;
        // Killed, they end within moments (the kill does not wait for them).
        EXPECT_TRUE(testing::wait_process_gone(static_cast<pid_t>(pid), 5s)) << pid;
    }
    EXPECT_EQ(count, 2);
}

std::vector<wire::Value> parsed(const std::vector<std::string>& texts) {
    std::vector<wire::Value> out;
    for (const auto& t : texts) out.push_back(*wire::parse(t));
    return out;
}

TEST_F(PatchTools, UninstallRequestWaitsForThePatchLockAndReports) {
    tool("brew", "echo 'Uninstalling wget... (9 files)'");
    Outbound outbound(runner);
    auto held = runner.await(patch_lock().acquire());  // an install is running
    runner.spawn(run_uninstall_request("cmd-1", "dev", "3pp:homebrew.wget", "wget", outbound.sender));
    ASSERT_EQ(outbound.wait_for(1).size(), 1u);
    ASSERT_TRUE(testing::poll_until([] { return patch_lock().waiting() == 1; }, 10s));
    EXPECT_EQ(outbound.texts().size(), 1u);  // the second waits for the lock
    held.release();
    auto m = parsed(outbound.wait_for(3));
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].find("type")->as_string(), "patch_install_progress");
    EXPECT_EQ(m[0].find("message")->as_string(), "Uninstall request accepted for wget");
    EXPECT_EQ(m[0].find("progress_percent")->as_u64(), 5u);
    EXPECT_EQ(m[0].find("attempt_id")->as_string(), "cmd-1");
    EXPECT_EQ(m[1].find("message")->as_string(), "Removing the selected application");
    EXPECT_EQ(m[1].find("step")->as_string(), "installing");
    EXPECT_EQ(m[1].find("status")->as_string(), "running");
    EXPECT_EQ(m[2].find("type")->as_string(), "patch_install_result");
    EXPECT_EQ(m[2].find("outcome")->as_string(), "succeeded");
    EXPECT_EQ(m[2].find("message")->as_string(), "Uninstalling wget... (9 files)");
    EXPECT_FALSE(m[2].find("reboot_required")->as_bool());
}

TEST_F(PatchTools, UninstallRequestPastItsLimitFailsAndFreesTheLock) {
    tool("brew", "exec sleep 60");
    Outbound outbound(runner);
    runner.spawn(run_uninstall_request("cmd-2", "dev", "3pp:homebrew.slow", "slow", outbound.sender, 300ms));
    auto m = parsed(outbound.wait_for(3));
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[2].find("message")->as_string(), "Patch uninstall timed out after 1800s");
    EXPECT_FALSE(m[2].find("success")->as_bool());
    std::optional<AsyncSemaphore::Permit> free;
    EXPECT_TRUE(testing::poll_until([&] { return (free = patch_lock().try_acquire()).has_value(); }, 10s, 10ms));
    ASSERT_TRUE(free.has_value());
    EXPECT_FALSE(patch_lock().try_acquire());  // held by `free`, so it was released
}

}  // namespace
}  // namespace tarq::patch_install
