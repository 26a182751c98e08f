// Self-update on a stand-in executable (the update replaces whatever it is handed), against an HTTP server on
// 127.0.0.1 and fake launchd and signing tools; and the restart watchdog script run against the fake launchctl.
#include "maintenance/update.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fake_tools.hpp"
#include "helpers/daemon/helper_process.hpp"
#include "maintenance/script_tools.hpp"
#include "testing/digest.hpp"
#include "testing/agent_process.hpp"
#include "testing/http_server.hpp"
#include "testing/sandbox.hpp"

namespace tarq::update {
namespace {

namespace fs = std::filesystem;
using testing::HttpReply;
using testing::HttpRequest;

using testing::sha256_hex;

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

// A process id that has just ended (and was reaped), so a watchdog waiting for it goes on at once.
pid_t ended_pid() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

class SelfUpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::install_maintenance_tools(sandbox);
        testing::write_file(sandbox.dir() / "certs", "SHA-1 hash: 0123456789ABCDEF0123456789ABCDEF01234567\n");
        testing::write_file(exe, old_binary);
        fs::permissions(exe, fs::perms(0755));
    }
    Status update(const std::string& body_path, const std::string& sha) {
        return self_update_blocking(server.url() + body_path, "build-7", sha, exe, 1 << 20);
    }
    fs::path marker() const { return sandbox.dir() / "new-binary-ran"; }
    // A "new build" that leaves a marker when it runs and answers `version` with `status`.
    std::string new_binary(int status) const {
        return "#!/bin/sh\necho ran >> '" + marker().string() + "'\necho 'tarq-agent 9.9'\necho 'to stderr' >&2\nexit " +
               std::to_string(status) + "\n";
    }

    testing::Sandbox sandbox;
    fs::path exe = sandbox.dir() / "app" / "tarq-agent";
    const std::string old_binary = "#!/bin/sh\necho old\n";
    std::string good = new_binary(0), bad = new_binary(3);
    testing::HttpServer server{[this](const HttpRequest& r) {
        if (r.target == "/good") return HttpReply::json(good);
        if (r.target == "/bad") return HttpReply::json(bad);
        return HttpReply::json("", 404, "Not Found");
    }};
};

TEST_F(SelfUpdateTest, DigestMismatchRunsAndStagesNothing) {
    auto s = update("/good", sha256_hex("something else"));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().chain_text(),
              "update sha256 mismatch: expected " + sha256_hex("something else") + ", got " + sha256_hex(good));
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_EQ(testing::read_file(exe), old_binary);
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(exe.parent_path())) left.push_back(e.path());
    EXPECT_EQ(left, std::vector<fs::path>{exe});
    EXPECT_FALSE(fs::exists(backup_path()));

    auto missing = update("/nothing", sha256_hex(""));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().chain_text(), "update download returned an error status for " + server.url() +
                                                "/nothing: HTTP status 404 Not Found");
}

TEST_F(SelfUpdateTest, FailedPreflightMovesNothing) {
    auto s = update("/bad", sha256_hex(bad));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().chain_text(), "staged Unix agent failed preflight (status exit status: 3): to stderr; tarq-agent 9.9");
    EXPECT_EQ(testing::read_file(marker()), "ran\n");
    EXPECT_EQ(testing::read_file(exe), old_binary);
    EXPECT_EQ(testing::read_file(staged_path(exe)), bad);  // removed at the next start
    EXPECT_FALSE(fs::exists(backup_path()));
    EXPECT_TRUE(testing::tool_calls(sandbox, "launchctl").empty());
}

TEST_F(SelfUpdateTest, SuccessSwapsSignsAndSubmitsTheWatchdog) {
    testing::write_file(backup_path(), "an older backup");
    ASSERT_TRUE(update("/good", sha256_hex(good)).ok());
    EXPECT_EQ(testing::read_file(exe), good);
    EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(testing::read_file(backup_path()), old_binary);
    EXPECT_FALSE(fs::exists(staged_path(exe)));

    const auto app = sandbox.rooted("/Applications/TarqAgent.app");
    EXPECT_NE(testing::tool_calls(sandbox, "codesign").find("--force --sign 0123456789ABCDEF0123456789ABCDEF01234567 " + app.string() + "\n"),
              std::string::npos);
    const auto dir = sandbox.rooted("/Library/Application Support/tarq/update");
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms(0700));
    const auto script = dir / ("tarq-agent-restart-" + std::to_string(::getpid()) + ".sh");
    const std::string label = "com.tarq.agent.update." + std::to_string(::getpid());
    EXPECT_EQ(testing::tool_calls(sandbox, "launchctl"), "submit -l " + label + " -- /bin/sh " + script.string() + "\n");
    auto text = testing::read_file(script);
    EXPECT_NE(text.find("EXE=" + script_tools::quote(exe) + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("LOG=" + script_tools::quote(dir / "tarq-agent-update.log") + "\n"), std::string::npos);
}

TEST_F(SelfUpdateTest, RefusedWatchdogFailsTheUpdateButKeepsTheSwap) {
    testing::write_file(sandbox.dir() / "launchctl-submit-fails", "");
    auto s = update("/good", sha256_hex(good));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().chain_text(), "launchctl submit failed for macOS update watchdog: submit refused\n");
    EXPECT_EQ(testing::read_file(exe), good);
    EXPECT_EQ(testing::read_file(backup_path()), old_binary);
}

TEST_F(SelfUpdateTest, FailedSecondRenamePutsTheBackupBack) {
    fs::create_directories(backup_path().parent_path());
    auto s = swap_binaries(exe, exe.string() + ".missing", backup_path(), "b", "agent");
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().chain_text().starts_with("renaming " + exe.string() + ".missing \u2192 " + exe.string() + ": "))
        << s.error().chain_text();
    EXPECT_EQ(testing::read_file(exe), old_binary);
    EXPECT_FALSE(fs::exists(backup_path()));
}

TEST_F(SelfUpdateTest, StaleStagedFileIsRemovedAtStart) {
    auto self = helper_process::current_executable();
    ASSERT_TRUE(self.ok());
    testing::write_file(staged_path(*self), "left over");
    remove_stale_artifact();
    EXPECT_FALSE(fs::exists(staged_path(*self)));
    remove_stale_artifact();  // nothing there: nothing happens
}

class WatchdogTest : public SelfUpdateTest {
protected:
    WatchdogPlan plan() {
        auto dir = update_work_dir();
        EXPECT_TRUE(dir.ok());
        return WatchdogPlan{.pid = ended_pid(),
                            .exe = exe,
                            .backup = backup_path(),
                            .build_id = "it's-7",
                            .job_label = "com.tarq.agent.update.42",
                            .script = *dir / "tarq-agent-restart-42.sh",
                            .log = *dir / "tarq-agent-update.log",
                            .exit_interval = "0",
                            .run_polls = 3,
                            .run_interval = "0"};
    }
    int run(const WatchdogPlan& w) {
        testing::write_file(w.script, watchdog_script(w));
        return run_sh("sh '" + w.script.string() + "'");
    }
    void stage_swapped() {
        testing::write_file(backup_path(), old_binary);
        testing::write_file(exe, good);
    }
};

TEST_F(WatchdogTest, HealthyRestartDropsTheBackup) {
    stage_swapped();
    testing::write_file(sandbox.dir() / "launchd-running", "");
    auto w = plan();
    ASSERT_EQ(run(w), 0);
    EXPECT_EQ(testing::read_file(exe), good);
    EXPECT_FALSE(fs::exists(backup_path()));
    EXPECT_FALSE(fs::exists(w.script));
    auto log = testing::read_file(w.log);
    EXPECT_NE(log.find("update it's-7 restart watchdog waiting for pid " + std::to_string(w.pid)), std::string::npos) << log;
    EXPECT_NE(log.find("update it's-7 verified running"), std::string::npos) << log;
    auto plist = sandbox.rooted("/Library/LaunchDaemons/com.tarq.agent.plist").string();
    EXPECT_EQ(testing::tool_calls(sandbox, "launchctl"),
              "bootout system/com.tarq.agent\nbootstrap system " + plist + "\nkickstart -k system/com.tarq.agent\n" +
                  "print system/com.tarq.agent\nprint system/com.tarq.agent\nremove com.tarq.agent.update.42\n");
    EXPECT_TRUE(testing::tool_calls(sandbox, "codesign").empty());
}

TEST_F(WatchdogTest, FailedStartRollsBackAndSignsAgain) {
    stage_swapped();
    auto w = plan();
    ASSERT_EQ(run(w), 0);
    EXPECT_EQ(testing::read_file(exe), old_binary);
    EXPECT_FALSE(fs::exists(backup_path()));
    EXPECT_FALSE(fs::exists(exe.string() + ".failed"));
    auto log = testing::read_file(w.log);
    EXPECT_NE(log.find("update it's-7 failed startup; rolling back"), std::string::npos) << log;
    const auto app = sandbox.rooted("/Applications/TarqAgent.app").string();
    const std::string id = "0123456789ABCDEF0123456789ABCDEF01234567";
    EXPECT_EQ(testing::tool_calls(sandbox, "codesign"),
              "--force --sign " + id + " --entitlements " + app + "/Contents/Resources/tarq-agent.entitlements " + app +
                  "/Contents/MacOS/tarq-agent\n--force --sign " + id + " " + app + "\n");
    auto calls = testing::tool_calls(sandbox, "launchctl");
    EXPECT_EQ(testing::count_of(calls, "kickstart -k system/com.tarq.agent\n"), 2u) << calls;
    EXPECT_TRUE(calls.ends_with("remove com.tarq.agent.update.42\n")) << calls;
}

TEST_F(WatchdogTest, RollbackWithoutTheIdentitySignsNothing) {
    stage_swapped();
    fs::remove(sandbox.dir() / "certs");
    auto w = plan();
    ASSERT_EQ(run(w), 0);
    EXPECT_EQ(testing::read_file(exe), old_binary);
    EXPECT_NE(testing::read_file(w.log).find(
                  "persistent Tarq code-signing identity missing during rollback; refusing ad-hoc fallback"),
              std::string::npos);
    EXPECT_TRUE(testing::tool_calls(sandbox, "codesign").empty());
}

TEST_F(WatchdogTest, FailedStartWithoutBackupChangesNothing) {
    testing::write_file(exe, good);
    auto w = plan();
    ASSERT_EQ(run(w), 0);
    EXPECT_EQ(testing::read_file(exe), good);
    EXPECT_EQ(testing::count_of(testing::tool_calls(sandbox, "launchctl"), "bootstrap"), 1u);
}

TEST(UpdateWorkDir, RefusesALinkInItsPlace) {
    testing::Sandbox sandbox;
    auto dir = sandbox.rooted("/Library/Application Support/tarq/update");
    fs::create_directories(dir.parent_path());
    fs::create_directories(sandbox.dir() / "shared");
    fs::create_directory_symlink(sandbox.dir() / "shared", dir);
    EXPECT_FALSE(update_work_dir().ok());
    fs::remove(dir);
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms(0777));
    ASSERT_TRUE(update_work_dir().ok());
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms(0700));
}

}  // namespace
}  // namespace tarq::update
