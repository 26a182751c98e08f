// The patch commands as a server sends them to `tarq-agent run`, with fake `softwareupdate` and `brew`.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>

#include "common/paths.hpp"
#include "config/config.hpp"
#include "maintenance/patch_queue.hpp"
#include "tarq/wire/json.hpp"
#include "testing/agent_process.hpp"
#include "testing/agent_run.hpp"
#include "testing/poll_until.hpp"
#include "testing/sandbox.hpp"
#include "testing/ws_server.hpp"
#include "testing/scoped_env.hpp"

namespace tarq {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::AgentProcess;
using testing::WsPeer;
using testing::WsServer;

struct Frame {
    std::string type, attempt_id, step, message, outcome;
    uint64_t percent = 0;
};

std::string command(const std::string& id, const std::string& kind, const std::string& payload) {
    return R"({"type":"command","id":")" + id + R"(","kind":")" + kind + R"(","payload":)" + payload + "}";
}

class PatchDaemon : public ::testing::Test {
protected:
    PatchDaemon() { tarq::testing::set_env("NO_COLOR", "1"); }  // log fields read as plain key=value
    fs::path config_path() const { return sandbox.dir() / "tarq" / "agent.toml"; }
    fs::path queue_file() const { return sandbox.rooted(paths::kPatchQueueFile); }

    void write_config(const std::string& server_url) {
        ASSERT_TRUE(save_agent_config(testing::enrolled_config(server_url, "patch-device"), config_path()).ok());
    }
    std::unique_ptr<AgentProcess> start_agent(const std::string& log = "agent.out") {
        return testing::start_run(config_path(), sandbox.dir() / log);
    }

    // The next `n` patch progress and result frames, in arrival order; counts the `patch_scan` frames passed.
    std::vector<Frame> patch_frames(WsPeer& peer, size_t n, size_t* scans = nullptr) {
        std::vector<Frame> out;
        while (out.size() < n) {
            auto f = peer.next_frame(20s);
            if (!f) break;
            if (f->type() == "patch_scan" && scans) ++*scans;
            if (!f->type().starts_with("patch_install")) continue;
            auto v = *wire::parse(f->data);
            auto s = [&](const char* k) {
                auto* m = v.find(k);
                return m && m->is_string() ? m->as_string() : std::string();
            };
            Frame frame{f->type(), s("attempt_id"), s("step"), s("message"), s("outcome")};
            if (auto* p = v.find("progress_percent")) frame.percent = p->as_u64();
            EXPECT_EQ(s("device_id"), "patch-device");
            out.push_back(frame);
        }
        return out;
    }

    testing::Sandbox sandbox;
};

TEST_F(PatchDaemon, InstallsAreQueuedBatchedAndReportedInOrder) {
    // A damaged queue from an earlier run: kept aside, and the agent carries on.
    const std::string damaged = R"({"jobs": [{"attempt_id": 5)";
    testing::write_file(queue_file(), damaged);
    sandbox.fake_tool("softwareupdate", "case \"$1\" in --install) echo \"Installed $3\";; esac");
    sandbox.fake_tool("brew",
                      "case \"$1:$3\" in\n"
                      "  outdated:*) echo '{}';;\n"
                      "  upgrade:gone) echo 'Error: No available formula with the name \"gone\".' >&2; exit 1;;\n"
                      "  upgrade:*) echo \"Upgraded $3\";;\n"
                      "  install:*) echo \"Installed $3 afresh\";;\n"
                      "esac");
    WsServer server;
    write_config(server.url());
    auto agent = start_agent();
    ASSERT_TRUE(server.wait_connections(1, 10s)) << agent->output();
    auto peer = server.connection(0);
    ASSERT_TRUE(peer->next_of_type("patch_scan", 10s)) << agent->output();

    peer->send_text(command("c1", "patch.install", R"({"patch_id":"Label 1","title":"One","kb_article_ids":["KB1",2]})"));
    peer->send_text(command("c2", "patch.install", R"({"patch_id":"3pp:homebrew.wget"})"));
    peer->send_text(command("c1", "patch.install", R"({"patch_id":"Label 1","title":"One"})"));
    peer->send_text(command("c3", "patch.install", R"({"patch_id":"3pp:homebrew.gone","reboot_until_done":"yes"})"));
    peer->send_text(command("c4", "patch.install", R"({"patch_id":123})"));
    peer->send_text(command("c5", "patch.scan", "null"));

    size_t scans = 0;
    auto f = patch_frames(*peer, 9, &scans);
    ASSERT_EQ(f.size(), 9u) << agent->output();
    const char* ids[] = {"c1", "c2", "c3"};
    const char* titles[] = {"One", "3pp:homebrew.wget", "3pp:homebrew.gone"};
    const char* results[] = {"Installed Label 1", "Upgraded wget", "Installed gone afresh"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(f[i].attempt_id, ids[i]);
        EXPECT_EQ(f[i].message, std::string("Queued for install: ") + titles[i]);
        EXPECT_EQ(f[i].percent, 5u);
        EXPECT_EQ(f[3 + i].attempt_id, ids[i]);
        EXPECT_EQ(f[3 + i].message, "Installing as part of a batch of 3");
        EXPECT_EQ(f[3 + i].percent, 40u);
        EXPECT_EQ(f[6 + i].type, "patch_install_result");
        EXPECT_EQ(f[6 + i].attempt_id, ids[i]);
        EXPECT_EQ(f[6 + i].outcome, "succeeded");
        EXPECT_EQ(f[6 + i].message, results[i]);
    }
    EXPECT_EQ(scans, 1u);  // the answer to "patch.scan"

    peer->send_text(command("c6", "patch.uninstall", R"({"patch_id":"3pp:homebrew.wget"})"));
    peer->send_text(command("c7", "patch.uninstall", R"({"patch_id":"Label 1","title":"One"})"));
    f = patch_frames(*peer, 6);
    ASSERT_EQ(f.size(), 6u) << agent->output();
    // Each request's reports in order; the two requests may interleave.
    std::vector<Frame> c6, c7;
    for (const auto& frame : f) (frame.attempt_id == "c6" ? c6 : c7).push_back(frame);
    ASSERT_EQ(c6.size(), 3u);
    ASSERT_EQ(c7.size(), 3u);
    EXPECT_EQ(c6[0].message, "Uninstall request accepted for 3pp:homebrew.wget");
    EXPECT_EQ(c6[1].message, "Removing the selected application");
    EXPECT_EQ(c6[2].message, "Homebrew package uninstalled successfully");
    EXPECT_EQ(c6[2].outcome, "succeeded");
    EXPECT_EQ(c7[0].message, "Uninstall request accepted for One");
    EXPECT_EQ(c7[2].outcome, "unsupported");

    auto out = agent->output();
    EXPECT_NE(out.find("discarding unreadable patch queue"), std::string::npos) << out;
    EXPECT_NE(out.find("patch command missing patch_id"), std::string::npos) << out;
    EXPECT_NE(out.find("queueing patch install"), std::string::npos) << out;
    EXPECT_NE(out.find("starting patch operation"), std::string::npos) << out;
    EXPECT_EQ(testing::read_file(fs::path(queue_file()) += ".damaged"), damaged);
    EXPECT_FALSE(fs::exists(queue_file()));  // the queue is empty again
    EXPECT_TRUE(agent->running());
}

TEST_F(PatchDaemon, AQueueSurvivesTheAgentKilledMidBatch) {
    const auto marks = sandbox.dir() / "marks";
    fs::create_directories(marks);
    sandbox.fake_tool("softwareupdate", "[ \"$1\" = --install ] || exit 0\n"
                                        "echo $$ > '" + marks.string() + "'/started-\"$3\"\n"
                                        "[ -e '" + marks.string() + "/release' ] && { echo \"done $3\"; exit 0; }\n"
                                        "exec sleep 60");
    WsServer server;
    write_config(server.url());
    auto agent = start_agent();
    ASSERT_TRUE(server.wait_connections(1, 10s)) << agent->output();
    auto peer = server.connection(0);
    ASSERT_TRUE(peer->next_of_type("patch_scan", 10s)) << agent->output();
    peer->send_text(command("c1", "patch.install", R"({"patch_id":"A","title":7,"kb_article_ids":["KB9",3,null,"KB10"]})"));
    peer->send_text(command("c2", "patch.install", R"({"patch_id":"B","reboot_until_done":true})"));
    auto f = patch_frames(*peer, 4);
    ASSERT_EQ(f.size(), 4u) << agent->output();
    EXPECT_EQ(f[3].message, "Installing as part of a batch of 2");
    testing::poll_until([&] { return fs::exists(marks / "started-A"); }, 5s, 10ms);
    ASSERT_TRUE(fs::exists(marks / "started-A"));

    ::kill(agent->pid(), SIGKILL);
    EXPECT_EQ(agent->wait_exit(10s), -1);  // ended by the signal
    const pid_t tool = std::stoi(testing::read_file(marks / "started-A"));
    ::kill(-tool, SIGKILL);  // the install's own process group outlives the agent

    auto saved = patch_queue::from_file_text(testing::read_file(queue_file()));
    ASSERT_TRUE(saved.ok());
    ASSERT_EQ(saved->jobs.size(), 2u);
    EXPECT_EQ(saved->jobs[0], (patch_queue::Job{"c1", "A", {"KB9", "KB10"}, "A", false, false}));
    EXPECT_EQ(saved->jobs[1], (patch_queue::Job{"c2", "B", {}, "B", false, true}));

    testing::write_file(marks / "release", "");
    agent = start_agent("agent-2.out");
    ASSERT_TRUE(server.wait_connections(2, 10s)) << agent->output();
    auto second = server.connection(1);
    f = patch_frames(*second, 4);
    ASSERT_EQ(f.size(), 4u) << agent->output();
    EXPECT_EQ(f[0].message, "Installing as part of a batch of 2");
    EXPECT_EQ(f[1].attempt_id, "c2");
    EXPECT_EQ(f[2].attempt_id, "c1");
    EXPECT_EQ(f[2].message, "done A");
    EXPECT_EQ(f[3].attempt_id, "c2");
    EXPECT_EQ(f[3].message, "done B");
    EXPECT_TRUE(agent->wait_for_output("resuming persisted patch queue after restart", 5s));
    EXPECT_NE(agent->output().find("count=2"), std::string::npos) << agent->output();
    testing::poll_until([&] { return !fs::exists(queue_file()); }, 5s, 10ms);
    EXPECT_FALSE(fs::exists(queue_file()));
}

}  // namespace
}  // namespace tarq
