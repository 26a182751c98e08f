// `tarq-agent run` (a link to the built binary, which self-update and uninstall replace or delete) taking the
// server's package, update and uninstall orders, with downloads from an HTTP server on 127.0.0.1 and fake launchd
// and signing tools.
#include <gtest/gtest.h>

#include <csignal>

#include "config/config.hpp"
#include "config/protected_token.hpp"
#include "fake_tools.hpp"
#include "tarq/server_message.hpp"
#include "tarq/wire/json.hpp"
#include "testing/digest.hpp"
#include "testing/agent_process.hpp"
#include "testing/agent_run.hpp"
#include "testing/http_server.hpp"
#include "testing/poll_until.hpp"
#include "testing/processes.hpp"
#include "testing/sandbox.hpp"
#include "testing/ws_server.hpp"
#include "testing/scoped_env.hpp"

namespace tarq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AgentProcess;
using testing::HttpReply;
using testing::HttpRequest;
using testing::WsPeer;

using testing::sha256_hex;

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. A frame
// that does not parse is recorded as a failure and yields a default Value.
wire::Value json_of(const testing::WsFrame& f) {
    auto v = wire::parse(f.data);
    EXPECT_TRUE(v.ok()) << f.data;
    return v.ok() ? *v : wire::Value();
}

// Before each test body runs, SetUp has started a real agent process and completed its greeting
// with the WebSocket server here, so a test can send orders through "peer" right away. Self-update
// and uninstall act on the sandbox's own name for the executable.
class MaintenanceDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::install_maintenance_tools(sandbox);
        // While this file is not empty, the fake find-certificate prints it and succeeds. The
        // agent therefore finds a signing identity already in place and can re-sign without
        // importing one.
        testing::write_file(sandbox.dir() / "certs", "SHA-1 hash: 0123456789ABCDEF0123456789ABCDEF01234567\n");
        // Set before the agent starts, because a child process receives its environment at launch.
        // The package test later looks for leftovers in this folder.
        tarq::testing::set_env("TMPDIR", (sandbox.dir() / "tmp").c_str());
        fs::create_directories(sandbox.dir() / "tmp");
        fs::create_directories(exe.parent_path());
        std::error_code ec;
        // Deleting this name, or renaming another file over it, leaves the built binary under its
        // own name untouched. Hard links cannot cross file systems, so a copy is made when linking
        // fails.
        fs::create_hard_link(fs::path(TARQ_BIN_DIR) / "tarq-agent", exe, ec);
        if (ec) fs::copy_file(fs::path(TARQ_BIN_DIR) / "tarq-agent", exe);
        agent = testing::start_run(testing::enrolled_config(ws.url(), "device-m", "token-m"), config_path,
                                   sandbox.dir() / "agent.out", {.program = exe});
        ASSERT_TRUE(agent);
        peer = testing::greeted_session(ws, *agent, 20s);
        ASSERT_TRUE(peer);
    }
    // The variable belongs to the whole test process, so it is cleared here and later tests do not
    // inherit a path into this sandbox.
    void TearDown() override { tarq::testing::set_env("TMPDIR", nullptr); }

    // The attempt id is the same in each order, and update_reports expects it back in each
    // progress frame. The URL points at the local HTTP server, so "path" selects which build is
    // served.
    std::string update_order(const std::string& path, const std::string& sha, const std::string& build) const {
        return R"({"type":"update","attempt_id":"att-1","url":")" + http.url() + path + R"(","build_id":")" + build +
               R"(","sha256":")" + sha + R"("})";
    }
    // The next update_progress frames' steps, statuses and percentages, then the update_result.
    std::vector<std::string> update_reports(size_t progress_count) {
        std::vector<std::string> out;
        for (size_t i = 0; i < progress_count; ++i) {
            // On a timeout the short list is returned as it is, so the caller's comparison fails
            // and prints the reports that did arrive.
            auto f = peer->next_of_type("update_progress", 20s);
            if (!f) return out;
            auto v = json_of(*f);
            // An entry reads step/status/percent and then the message, such as
            // "downloading/running/20 Downloading and verifying the replacement agent package."
            out.push_back(v.find("step")->as_string() + "/" + v.find("status")->as_string() + "/" +
                          std::to_string(v.find("progress_percent")->as_u64()) + " " + v.find("message")->as_string());
            EXPECT_EQ(v.find("attempt_id")->as_string(), "att-1");
        }
        // The result adds one entry after the progress frames, so asking for 3 gives 4 entries
        // when nothing times out.
        auto r = peer->next_of_type("update_result", 20s);
        if (!r) return out;
        auto v = json_of(*r);
        out.push_back(std::string(v.find("success")->as_bool() ? "ok " : "failed ") + v.find("message")->as_string());
        return out;
    }
    fs::path marker() const { return sandbox.dir() / "new-build-ran"; }

    testing::Sandbox sandbox;
    fs::path exe = sandbox.dir() / "app" / "tarq-agent";
    fs::path config_path = sandbox.dir() / "conf" / "agent.toml";
    // Leaves a line in the marker file whenever it is run, whatever the argument. Called with
    // "version" it prints a version and exits with 0, which gets it through the preflight; with
    // another argument the failed test makes it exit with 1.
    const std::string new_build = "#!/bin/sh\necho ran >> '" + (sandbox.dir() / "new-build-ran").string() +
                                  "'\n[ \"$1\" = version ] && echo 'tarq-agent 9.9'\n";
    // Fails for any argument, so a correct digest gets it past the download but not past the
    // preflight.
    const std::string broken_build = "#!/bin/sh\necho 'cannot start' >&2\nexit 4\n";
    const std::string package = std::string(100000, 'k');
    // The replies carry these strings as raw bodies, whatever the helper's name suggests, and the
    // digests in the orders are taken over the same bytes. Members are destroyed in reverse order,
    // so the agent's handle goes before both servers and the sandbox.
    testing::HttpServer http{[this](const HttpRequest& r) {
        if (r.target == "/new") return HttpReply::json(new_build);
        if (r.target == "/broken") return HttpReply::json(broken_build);
        if (r.target == "/dl/Setup.pkg") return HttpReply::json(package);
        return HttpReply::json("", 404, "Not Found");
    }};
    testing::WsServer ws;
    std::unique_ptr<AgentProcess> agent;
    std::shared_ptr<WsPeer> peer;
};

TEST_F(MaintenanceDaemonTest, FailedUpdatesAreReportedAndTheAgentStaysOnItsBuild) {
    const auto before = fs::file_size(exe);
    // The download itself succeeds here; only the digest, taken from another text, is wrong.
    peer->send_text(update_order("/new", sha256_hex("not this"), "b-1"));
    const std::string accepted = "accepted/succeeded/5 Agent accepted the update command.";
    const std::string downloading = "downloading/running/20 Downloading and verifying the replacement agent package.";
    const std::string mismatch =
        "update sha256 mismatch: expected " + sha256_hex("not this") + ", got " + sha256_hex(new_build);
    // The third progress frame and the final result must carry the same error text, so either one
    // alone tells the server what went wrong.
    EXPECT_EQ(update_reports(3), (std::vector<std::string>{accepted, downloading, "recovery/failed/100 " + mismatch,
                                                           "failed " + mismatch}))
        << agent->output();
    // No marker means that the downloaded file was not run before its digest had matched.
    EXPECT_FALSE(fs::exists(marker()));

    // Sent over the same session, so this also shows that a failed update leaves the agent ready
    // to take another one. The digest is right this time, and the preflight's exit status and
    // stderr both appear in the message.
    peer->send_text(update_order("/broken", sha256_hex(broken_build), "b-2"));
    const std::string preflight = "staged Unix agent failed preflight (status exit status: 4): cannot start";
    EXPECT_EQ(update_reports(3), (std::vector<std::string>{accepted, downloading, "recovery/failed/100 " + preflight,
                                                           "failed " + preflight}))
        << agent->output();
    EXPECT_EQ(fs::file_size(exe), before);
    // The old build is set aside only in an update that goes through, as the next test shows; a
    // failure before the swap must leave no such file.
    EXPECT_FALSE(fs::exists(sandbox.rooted("/Library/Application Support/tarq/tarq-agent.old")));
    EXPECT_TRUE(agent->running());
    EXPECT_NE(agent->output().find("agent self-update failed; staying on current build"), std::string::npos);

    // Still serving: a package order is answered (a verified download still has no installer here).
    peer->send_text(R"({"type":"install_package","job_id":"j-1","url":")" + http.url() +
                    R"(/dl/Setup.pkg","sha256":")" + sha256_hex(package) + R"("})");
    auto result = peer->next_of_type("install_package_result", 20s);
    ASSERT_TRUE(result) << agent->output();
    auto v = json_of(*result);
    EXPECT_FALSE(v.find("success")->as_bool());
    EXPECT_EQ(v.find("message")->as_string(), "package deployment is only implemented for the Windows agent today");
    EXPECT_EQ(v.find("job_id")->as_string(), "j-1");
    // The package was downloaded and verified, and is gone once its install ran.
    EXPECT_TRUE(agent->wait_for_output("downloaded and verified package", 5s)) << agent->output();
    size_t packages = 0;
    // The prefix is the one package_install::download_path gives its files, so other temporary
    // files in the folder are not counted.
    for (const auto& e : fs::directory_iterator(sandbox.dir() / "tmp"))
        if (e.path().filename().string().starts_with("tarq-package-")) ++packages;
    EXPECT_EQ(packages, 0u);
}

TEST_F(MaintenanceDaemonTest, SuccessfulUpdateReportsThenExitsForTheWatchdog) {
    peer->send_text(update_order("/new", sha256_hex(new_build), "b-3"));
    auto reports = update_reports(3);
    // Has to be fatal, because the next lines index into the list and a timeout makes it shorter.
    ASSERT_EQ(reports.size(), 4u) << agent->output();
    EXPECT_EQ(reports[2], "restarting/running/85 Replacement staged; restarting the Tarq agent service.");
    EXPECT_EQ(reports[3], "ok update helper launched; exiting for replacement");
    // Read while the process is still being tracked, since the launchd label and the script name
    // below both contain it.
    const pid_t pid = agent->pid();
    // Status 75 keeps this exit apart from the 0 of an uninstall. By then the new build must
    // already be in place, which the next check reads from disk.
    EXPECT_EQ(agent->wait_exit(10s), 75) << agent->output();
    EXPECT_EQ(testing::read_file(exe), new_build);
    // The previous build is kept beside the update files. Its size is compared with the built
    // binary, of which the running executable was a link or a copy.
    EXPECT_EQ(fs::file_size(sandbox.rooted("/Library/Application Support/tarq/tarq-agent.old")),
              fs::file_size(fs::path(TARQ_BIN_DIR) / "tarq-agent"));
    auto script = sandbox.rooted("/Library/Application Support/tarq/update") /
                  ("tarq-agent-restart-" + std::to_string(pid) + ".sh");
    // For a pid of 4321 the label ends in ".update.4321" and the script is
    // "tarq-agent-restart-4321.sh". The fake launchctl only logs the submission and does not run
    // the script, so the file is still there for the next check.
    EXPECT_EQ(testing::tool_calls(sandbox, "launchctl"),
              "submit -l com.tarq.agent.update." + std::to_string(pid) + " -- /bin/sh " + script.string() + "\n");
    EXPECT_TRUE(fs::exists(script));
    EXPECT_NE(agent->output().find("re-signed .app bundle after update with persistent endpoint identity"),
              std::string::npos)
        << agent->output();
}

// A stop that comes while the daemon waits to exit for the watchdog (the watchdog's own launchctl, say) does not turn
// the restart's status into a clean stop's.
TEST_F(MaintenanceDaemonTest, AStopDuringTheRestartKeepsItsStatus) {
    peer->send_text(update_order("/new", sha256_hex(new_build), "b-4"));
    auto reports = update_reports(3);
    ASSERT_EQ(reports.size(), 4u) << agent->output();
    // The signal may be sent only after this report. An earlier one could reach the agent before
    // the replacement is staged and would then test an ordinary stop.
    ASSERT_EQ(reports[3], "ok update helper launched; exiting for replacement");
    ::kill(agent->pid(), SIGTERM);
    EXPECT_EQ(agent->wait_exit(10s), 75) << agent->output();
}

TEST_F(MaintenanceDaemonTest, UninstallRemovesTokenConfigAndBinaryThenTheCleanupUnloadsTheDaemon) {
    // The fixture starts the agent directly, without the install role, so the plist and the fake's
    // loaded marker are put in place by hand. Without the marker the fake bootout would fail with
    // status 3.
    const auto plist = sandbox.rooted("/Library/LaunchDaemons/com.tarq.agent.plist");
    testing::write_file(plist, "plist");
    testing::write_file(sandbox.dir() / "launchd-loaded", "");
    peer->send_text(R"({"type":"uninstall","reason":"operator removed the device"})");
    auto ack = peer->next_of_type("uninstall_ack", 20s);
    ASSERT_TRUE(ack) << agent->output();
    auto v = json_of(*ack);
    EXPECT_TRUE(v.find("success")->as_bool()) << ack->data;
    EXPECT_EQ(v.find("message")->as_string(), "uninstall cleanup started");
    EXPECT_EQ(agent->wait_exit(10s), 0) << agent->output();
    EXPECT_FALSE(fs::exists(config_path));
    EXPECT_FALSE(fs::exists(exe));
    // Deleting the config alone would not be enough: the protected token stored for this config
    // path and device must be gone as well.
    EXPECT_FALSE(protected_token::unprotect_token(config_path, "device-m", protected_token::kMarker).ok());
    // The clean-up script outlives the daemon and finishes once the daemon's pid is gone.
    testing::poll_until([&] { return !fs::exists(plist); }, 6s, 20ms);
    // The poll above only waits and its result is not used, so this check decides. The log is read
    // once the plist is gone, which means the bootout must have been logged by then.
    EXPECT_FALSE(fs::exists(plist));
    EXPECT_EQ(testing::tool_calls(sandbox, "launchctl"), "bootout system/com.tarq.agent\n");
}

// No later start answers or ends what an uninstalled daemon was running: the exit does, as a stop would, and leaves
// only the clean-up that is meant to outlive it.
TEST_F(MaintenanceDaemonTest, UninstallAnswersTheWorkItEndsAndEndsItsProcesses) {
    const fs::path noted = sandbox.dir() / "script.pid";
    // The shell writes its own pid and then becomes the sleep through exec, so the noted pid is
    // that of the long-running process itself. Without exec the sleep would be a separate child
    // that the last check could not see.
    peer->send_text(ServerMessage{ServerMessage::RunScript{"step-u", "bash",
                                                           "echo $$ > '" + noted.string() + "'\nexec sleep 600\n", 900,
                                                           false, false}}
                        .to_json());
    pid_t script = 0;
    ASSERT_TRUE(testing::poll_until(
        [&] {
            const std::string text = testing::read_file(noted);
            // The file can be seen while still empty or half written; the closing newline shows
            // that the whole pid is there.
            if (text.empty() || text.back() != '\n') return false;
            script = static_cast<pid_t>(std::stol(text));
            return true;
        },
        20s, 20ms))
        << agent->output();
    peer->send_text(R"({"type":"uninstall","reason":"operator removed the device"})");
    ASSERT_TRUE(peer->next_of_type("uninstall_ack", 20s)) << agent->output();
    // The interrupted script still gets its result, with its step id and a reason, so the server
    // is not left waiting for an answer that no later start would give.
    auto result = peer->next_of_type("script_result", 20s);
    ASSERT_TRUE(result) << agent->output();
    auto v = json_of(*result);
    EXPECT_EQ(v.find("step_id")->as_string(), "step-u");
    EXPECT_EQ(v.find("error")->as_string(), "interrupted: the agent is stopping");
    EXPECT_EQ(agent->wait_exit(10s), 0) << agent->output();
    // Checked after the daemon has exited, so a script that was merely cut loose from it would be
    // found here.
    EXPECT_TRUE(testing::wait_process_gone(script, 5s))
        << "the script outlived the uninstalled daemon\n" << agent->output();
}

TEST_F(MaintenanceDaemonTest, FailedUninstallIsReportedInTheAckAndStillExitsZero) {
    fs::remove(config_path);  // already gone: the removal fails after the token went
    peer->send_text(R"({"type":"uninstall","reason":"again"})");
    auto ack = peer->next_of_type("uninstall_ack", 20s);
    ASSERT_TRUE(ack) << agent->output();
    auto v = json_of(*ack);
    EXPECT_FALSE(v.find("success")->as_bool());
    // The ack carries the failed step, its path and the system's error text, which is all the
    // server learns about the failure.
    EXPECT_EQ(v.find("message")->as_string(),
              "removing agent config at " + config_path.string() + ": No such file or directory (os error 2)");
    EXPECT_EQ(agent->wait_exit(10s), 0) << agent->output();
    // The config is removed before the binary, and its failure ends the removal there, so the
    // executable stays. In the successful uninstall above it is gone.
    EXPECT_TRUE(fs::exists(exe));
}

}  // namespace
}  // namespace tarq
