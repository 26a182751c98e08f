// Work a stop or a crash of `tarq-agent run` cuts short, through the built daemon and a loopback server: each order
// the daemon was running gets its one result (a failure that says why), on the live link ahead of the close frame or
// from the file of kept results on the next start; and what the work started or left on disk (its processes, its
// scripts' folders, a chunked upload's partial file) is gone once the stop is through, or once the next start is.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include "../operations/daemon_fixture.hpp"
#include "common/paths.hpp"
#include "tarq/server_message.hpp"
#include "testing/poll_until.hpp"

namespace tarq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::WsFrame;
using testing::WsPeer;
using testing::WsServer;

constexpr int kScripts = 200;
constexpr std::string_view kStopped = "interrupted: the agent is stopping";
constexpr std::string_view kRestarted = "interrupted: the agent restarted while this ran, so its outcome is unknown";
const std::string kUploadId = "7d0f5c1e-3b2a-4c8d-9e6f-0a1b2c3d4e5f";

// What one connection carried of the work's answers: each script step's and the upload's error texts, in order.
struct Answers {
    std::map<std::string, std::vector<std::string>> scripts;
    std::vector<std::string> uploads;
    size_t before_close = 0;      // answers that came ahead of the close frame
    std::optional<int> close_code;  // of the close frame, when there was one
};

Answers answers_on(const WsPeer& peer) {
    Answers out;
    for (const auto& f : peer.frames()) {
        if (f.kind == WsFrame::Kind::close) {
            out.close_code = f.close_code;
            continue;
        }
        const std::string type = f.type();
        if (type == "script_result") {
            auto json = testing::frame_json(f);
            out.scripts[testing::text_member(json, "step_id")].push_back(testing::text_member(json, "error"));
        } else if (type == "file_transfer_result") {
            auto json = testing::frame_json(f);
            if (testing::text_member(json, "transfer_id") != kUploadId) continue;
            out.uploads.push_back(testing::text_member(json, "message"));
        } else {
            continue;
        }
        if (!out.close_code) ++out.before_close;
    }
    return out;
}

// Every step's one answer and (unless `upload` is false: it ended with its session) the upload's, each the failure
// `reason`; what is wrong, empty when nothing is.
std::string each_answered_once(const Answers& got, std::string_view reason, bool upload = true) {
    std::string wrong;
    for (int i = 0; i < kScripts; ++i) {
        const std::string step = "step-" + std::to_string(i);
        auto it = got.scripts.find(step);
        if (it == got.scripts.end()) {
            wrong += step + ": no result\n";
        } else if (it->second != std::vector<std::string>{std::string(reason)}) {
            wrong += step + ": " + std::to_string(it->second.size()) + " results, the first \"" + it->second[0] + "\"\n";
        }
    }
    if (got.scripts.size() != static_cast<size_t>(kScripts))
        wrong += std::to_string(got.scripts.size()) + " steps answered\n";
    if (got.uploads != (upload ? std::vector<std::string>{std::string(reason)} : std::vector<std::string>{}))
        wrong += "upload: " + std::to_string(got.uploads.size()) + " results\n";
    return wrong;
}

class WorkCutShort : public testing::DaemonFixture {
protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        fs::create_directories(pids_dir());
        fs::create_directories(uploads_dir());
    }

    fs::path pids_dir() const { return sandbox.dir() / "pids"; }
    fs::path uploads_dir() const { return sandbox.dir() / "uploads"; }
    fs::path state_dir() const { return sandbox.rooted(paths::kConfigDir); }
    fs::path kept_file() const { return state_dir() / "kept-results.json"; }

    // The agent connected to `on`, up to the end of its greeting.
    std::shared_ptr<WsPeer> connect(WsServer& on, size_t index) {
        if (!launch_agent(on)) return nullptr;
        if (!on.wait_connections(index + 1, 30s)) {
            ADD_FAILURE() << "the agent never connected\n" << agent->output();
            return nullptr;
        }
        auto peer = on.connection(index);
        if (!peer || !peer->next_of_type("patch_scan", 30s)) {
            ADD_FAILURE() << "no greeting\n" << agent->output();
            return nullptr;
        }
        return peer;
    }

    // 200 scripts that print nothing and wait, each noting its process id, and a chunked upload begun and never
    // ended; the scripts' processes once they all run.
    std::vector<pid_t> start_work(WsPeer& peer) {
        for (int i = 0; i < kScripts; ++i) {
            const fs::path noted = pids_dir() / std::to_string(i);
            peer.send_text(ServerMessage{ServerMessage::RunScript{"step-" + std::to_string(i), "bash",
                                                                  "echo $$ > '" + noted.string() + "'\nexec sleep 600\n",
                                                                  900, false, false}}
                               .to_json());
        }
        peer.send_text(ServerMessage{ServerMessage::FileTransferStart{"s1", kUploadId, "big.bin", 1u << 20,
                                                                      uploads_dir().string()}}
                           .to_json());
        std::vector<pid_t> pids;
        EXPECT_TRUE(testing::poll_until(
            [&] {
                pids.clear();
                for (int i = 0; i < kScripts; ++i) {
                    std::string text = testing::read_file(pids_dir() / std::to_string(i));
                    if (text.empty() || text.back() != '\n') return false;
                    pids.push_back(static_cast<pid_t>(std::stol(text)));
                }
                return !leftovers(uploads_dir(), ".part").empty();
            },
            120s, 50ms))
            << agent->output();
        return pids;
    }

    // The entries of `dir` whose name starts with `prefix` (or, for ".part", ends with it).
    static std::vector<std::string> leftovers(const fs::path& dir, const std::string& affix) {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec)) {
            const std::string name = e.path().filename().string();
            if (affix.starts_with(".") ? name.ends_with(affix) : name.starts_with(affix)) out.push_back(name);
        }
        return out;
    }

    static std::string still_running(const std::vector<pid_t>& pids) {
        std::string running;
        for (pid_t pid : pids)
            if (!testing::process_gone(pid)) running += " " + std::to_string(pid);
        return running;
    }

    // What the work leaves on disk, empty when nothing is.
    std::string left_on_disk() const {
        std::string left;
        for (const auto& name : leftovers(tmp_dir(), "tarq-script-")) left += " " + name;
        for (const auto& name : leftovers(uploads_dir(), ".part")) left += " " + name;
        return left;
    }
};

// SIGTERM or SIGINT, with the link up or down: each script and the upload get their one result, a failure that names
// the stop, ahead of the close frame (1001, going away) on the live link, or from the kept results on the next start,
// and never again after. The stop ends their processes and removes their folders and the partial file first.
TEST_F(WorkCutShort, AStopAnswersEveryOrderItEndsOnceOnTheLinkOrOnTheNextStart) {
    struct Case {
        const char* name;
        int signal;
        bool link_up;
    };
    for (const Case& c : {Case{"SIGTERM, link up", SIGTERM, true}, Case{"SIGINT, link up", SIGINT, true},
                          Case{"SIGTERM, no server", SIGTERM, false}}) {
        SCOPED_TRACE(c.name);
        for (const auto& e : fs::directory_iterator(pids_dir())) fs::remove(e.path());
        auto server = std::make_unique<WsServer>();
        const uint16_t port = server->port();
        auto peer = connect(*server, 0);
        ASSERT_TRUE(peer);
        const auto pids = start_work(*peer);
        ASSERT_EQ(pids.size(), static_cast<size_t>(kScripts));
        if (!c.link_up) {
            server.reset();
            ASSERT_TRUE(agent->wait_for_output("retrying in", 30s)) << agent->output();
        }

        ASSERT_EQ(::kill(agent->pid(), c.signal), 0);
        EXPECT_EQ(agent->wait_exit(30s), 0) << agent->output();
        EXPECT_EQ(still_running(pids), "") << "outlived the stop";
        EXPECT_EQ(left_on_disk(), "") << "left by the stop";
        if (c.link_up) {
            ASSERT_TRUE(peer->wait_ended(10s));
            const Answers got = answers_on(*peer);
            EXPECT_EQ(each_answered_once(got, kStopped), "") << agent->output();
            EXPECT_EQ(got.close_code, 1001);
            EXPECT_EQ(got.before_close, static_cast<size_t>(kScripts) + 1) << "an answer came after the close frame";
            EXPECT_FALSE(fs::exists(kept_file())) << testing::read_file(kept_file());
        } else {
            struct stat st {};
            ASSERT_EQ(::stat(kept_file().c_str(), &st), 0) << agent->output();
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_EQ(st.st_uid, ::geteuid());
            server = std::make_unique<WsServer>(nullptr, WsServer::Options{.port = port});
            auto next = connect(*server, 0);
            ASSERT_TRUE(next);
            ASSERT_TRUE(testing::poll_until([&] { return answers_on(*next).scripts.size() >= kScripts; }, 60s, 50ms))
                << agent->output();
            ASSERT_TRUE(testing::poll_until([&] { return !fs::exists(kept_file()); }, 20s, 50ms))
                << "the file outlived what the link carried";
            ASSERT_EQ(::kill(agent->pid(), SIGTERM), 0);
            EXPECT_EQ(agent->wait_exit(30s), 0) << agent->output();
            ASSERT_TRUE(next->wait_ended(10s));
            // The upload ended with the session that carried it, before the stop.
            EXPECT_EQ(each_answered_once(answers_on(*next), kStopped, false), "") << agent->output();
        }

        // Never twice: a later start has nothing left to answer.
        server = std::make_unique<WsServer>();
        auto later = connect(*server, 0);
        ASSERT_TRUE(later);
        later->send_text(ServerMessage{ServerMessage::RunScript{"probe", "bash", "true\n", 60, false, false}}.to_json());
        ASSERT_TRUE(testing::poll_until([&] { return answers_on(*later).scripts.contains("probe"); }, 30s, 50ms))
            << agent->output();
        EXPECT_EQ(answers_on(*later).scripts.size(), 1u) << agent->output();
        ASSERT_EQ(::kill(agent->pid(), SIGTERM), 0);
        EXPECT_EQ(agent->wait_exit(30s), 0) << agent->output();
    }
}

// After SIGKILL, with 200 quiet scripts running and an upload open, the next start ends the processes the killed
// daemon started (the one now holding the number of a script that ended meanwhile is left alone), removes the
// scripts' folders and the partial file, and answers each order once: it ran when the daemon went, so its outcome
// is unknown.
TEST_F(WorkCutShort, TheStartAfterACrashEndsWhatTheDaemonStartedAndAnswersEachOrderOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a process the number of one gone";
    auto server = std::make_unique<WsServer>();
    auto peer = connect(*server, 0);
    ASSERT_TRUE(peer);
    auto pids = start_work(*peer);
    ASSERT_EQ(pids.size(), static_cast<size_t>(kScripts));
    ASSERT_EQ(::kill(agent->pid(), SIGKILL), 0);
    agent->wait_exit(10s);
    auto crashed = std::move(agent);
    ASSERT_TRUE(peer->wait_ended(10s));
    EXPECT_TRUE(answers_on(*peer).scripts.empty());

    // One script ends while no daemon runs (its parent is this test now), and a process takes its number.
    const pid_t ended = pids.back();
    pids.pop_back();
    ASSERT_EQ(::kill(ended, SIGKILL), 0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    const pid_t bystander = testing::spawn_with_pid(ended, {"/bin/sleep", "600"});
    if (bystander < 0) GTEST_SKIP() << "a process cannot be given a chosen number here: " << std::strerror(errno);
    for (pid_t pid : pids) ASSERT_FALSE(testing::process_gone(pid)) << "a script went with the daemon";

    // Ended and removed before the first link.
    auto next = connect(*server, 1);
    ASSERT_TRUE(next);
    EXPECT_EQ(still_running(pids), "") << "outlived the daemon that started them";
    EXPECT_FALSE(testing::process_gone(bystander)) << "a process that holds a script's old number was ended";
    EXPECT_EQ(left_on_disk(), "");
    EXPECT_TRUE(testing::poll_until([&] { return answers_on(*next).scripts.size() >= kScripts; }, 60s, 50ms))
        << answers_on(*next).scripts.size() << " answered\n"
        << agent->output();
    ASSERT_EQ(::kill(agent->pid(), SIGTERM), 0);
    EXPECT_EQ(agent->wait_exit(30s), 0) << agent->output();
    ASSERT_TRUE(next->wait_ended(10s));
    EXPECT_EQ(each_answered_once(answers_on(*next), kRestarted), "") << agent->output();
    EXPECT_FALSE(testing::process_gone(bystander));
    ::kill(bystander, SIGKILL);
    ::waitpid(bystander, nullptr, 0);

    // Never twice.
    auto last = connect(*server, 2);
    ASSERT_TRUE(last);
    last->send_text(ServerMessage{ServerMessage::RunScript{"probe", "bash", "true\n", 60, false, false}}.to_json());
    ASSERT_TRUE(testing::poll_until([&] { return answers_on(*last).scripts.contains("probe"); }, 30s, 50ms))
        << agent->output();
    EXPECT_EQ(answers_on(*last).scripts.size(), 1u) << agent->output();
    EXPECT_EQ(answers_on(*last).uploads.size(), 0u) << agent->output();
}

}  // namespace
}  // namespace tarq
