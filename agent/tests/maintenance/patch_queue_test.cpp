#include "maintenance/patch_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <map>
#include <sys/stat.h>

#include "common/paths.hpp"
#include "patch_test_support.hpp"
#include "tarq/wire/json.hpp"
#include "testing/sandbox.hpp"

namespace tarq::patch_queue {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using patch_test::Outbound;
using patch_test::Runner;

// --- The state file -----------------------------------------------------------------------------------------------

class StateFile : public ::testing::Test {
protected:
    fs::path path() const { return box.rooted(paths::kPatchQueueFile); }
    testing::Sandbox box;
};

TEST_F(StateFile, SavedPrettyAndWholeBesideTheDefaultConfig) {
    PatchQueueState state;
    state.jobs.push_back({"a1", "3pp:homebrew.wget", {}, "", false, true});
    state.fruitless_reboots = 2;
    ASSERT_FALSE(fs::exists(path().parent_path()));  // the first save creates the directory
    save(state);
    EXPECT_EQ(testing::read_file(path()),
              "{\n"
              "  \"jobs\": [\n"
              "    {\n"
              "      \"attempt_id\": \"a1\",\n"
              "      \"patch_id\": \"3pp:homebrew.wget\",\n"
              "      \"kb_article_ids\": [],\n"
              "      \"title\": \"\",\n"
              "      \"awaiting_reboot\": false,\n"
              "      \"reboot_until_done\": true\n"
              "    }\n"
              "  ],\n"
              "  \"fruitless_reboots\": 2\n"
              "}");
    EXPECT_EQ(path(), box.root() / "Library/Application Support/tarq/patch-queue.json");
    EXPECT_FALSE(fs::exists(fs::path(path()) += ".tmp"));

    state.jobs.push_back({"a2", "Label \"x\"", {"KB1", "KB2"}, "Two", true, false});
    save(state);
    auto loaded = load();
    EXPECT_EQ(loaded.jobs, std::vector<Job>(state.jobs.begin(), state.jobs.end()));
    EXPECT_EQ(loaded.fruitless_reboots, 2u);

    state.jobs.clear();
    save(state);
    EXPECT_FALSE(fs::exists(path()));
    save(state);  // nothing to delete: nothing happens
    EXPECT_EQ(load(), Persisted{});
}

TEST_F(StateFile, ReadsWhatTheFormatAllows) {
    const std::pair<const char*, Persisted> cases[] = {
        {R"({"jobs":[{"attempt_id":"a","patch_id":"p"}]})", {{{"a", "p", {}, "", false, false}}, 0}},
        {R"({"jobs":[],"fruitless_reboots":4294967295})", {{}, 4294967295u}},
        {R"({"extra":1,"jobs":[{"patch_id":"p","attempt_id":"a","other":{"x":[]},"awaiting_reboot":true}]})",
         {{{"a", "p", {}, "", true, false}}, 0}},
        {R"({"jobs":[["a","p",["K"],"T",false,true]],"fruitless_reboots":1})", {{{"a", "p", {"K"}, "T", false, true}}, 1}},
        {R"([[{"attempt_id":"a","patch_id":"p"}],3])", {{{"a", "p", {}, "", false, false}}, 3}},
    };
    for (const auto& [text, want] : cases) {
        auto got = from_file_text(text);
        ASSERT_TRUE(got.ok()) << text << ": " << got.error().chain_text();
        EXPECT_EQ(*got, want) << text;
    }
}

TEST_F(StateFile, AnUnreadableFileIsKeptAsideAndReadAsEmpty) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "EOF"},
        {"{\"jobs\": [", "EOF"},
        {"not json", "expected"},
        {R"({"jobs":[{"patch_id":"p"}]})", "missing field `attempt_id`"},
        {R"({"fruitless_reboots":1})", "missing field `jobs`"},
        {R"({"jobs":[],"jobs":[]})", "duplicate field `jobs`"},
        {R"({"jobs":[7]})", "struct Job"},
        {R"("jobs")", "struct Persisted"},
        {R"({"jobs":[{"attempt_id":"a","patch_id":"p","kb_article_ids":[1]}]})", "invalid type"},
        {R"({"jobs":[],"fruitless_reboots":4294967296})", "u32"},
        {R"({"jobs":[],"fruitless_reboots":-1})", "u32"},
        {R"({"jobs":[]} x)", "trailing"},
        {"{\"jobs\":[{\"attempt_id\":\"\xff\",\"patch_id\":\"p\"}]}", ""},
        {std::string(kMaxStateFileBytes + 1, ' '), "larger"},
    };
    for (const auto& [text, said] : cases) {
        if (text.size() < 200) {
            auto parsed = from_file_text(text);
            EXPECT_FALSE(parsed.ok()) << text;
            if (!parsed.ok()) {
                EXPECT_NE(parsed.error().chain_text().find(said), std::string::npos)
                    << text << " -> " << parsed.error().chain_text();
            }
        }
        testing::write_file(path(), text);
        EXPECT_EQ(load(), Persisted{}) << text.substr(0, 80);
        EXPECT_FALSE(fs::exists(path()));
        EXPECT_EQ(testing::read_file(fs::path(path()) += ".damaged"), text);
    }
}

TEST_F(StateFile, AMissingOrUnopenableFileIsAnEmptyQueueLeftAlone) {
    EXPECT_EQ(load(), Persisted{});
    fs::create_directories(path().parent_path());
    fs::create_symlink(box.dir() / "elsewhere.json", path());  // never followed
    testing::write_file(box.dir() / "elsewhere.json", R"({"jobs":[{"attempt_id":"a","patch_id":"p"}]})");
    EXPECT_EQ(load(), Persisted{});
    EXPECT_TRUE(fs::is_symlink(path()));
}

TEST(ReadyJobs, SkipsTheParkedOnesInQueueOrder) {
    std::deque<Job> jobs{{"1", "p1", {}, "", false, false}, {"2", "p2", {}, "", true, false},
                         {"3", "p3", {}, "", false, true}};
    auto ready = ready_jobs(jobs);
    ASSERT_EQ(ready.size(), 2u);
    EXPECT_EQ(ready[0].attempt_id, "1");
    EXPECT_EQ(ready[1].attempt_id, "3");
}

// --- The worker ---------------------------------------------------------------------------------------------------

struct Message {
    std::string type, attempt_id, step, message;
    uint64_t percent = 0;
    std::string outcome;
    bool success = false;
};

Message read_message(const std::string& text) {
    auto v = *wire::parse(text);
    auto s = [&](const char* k) { auto* m = v.find(k); return m && m->is_string() ? m->as_string() : std::string(); };
    Message m{s("type"), s("attempt_id"), s("step"), s("message")};
    if (auto* p = v.find("progress_percent")) m.percent = p->as_u64();
    m.outcome = s("outcome");
    if (auto* ok = v.find("success")) m.success = ok->as_bool();
    return m;
}

// A scripted installer: each patch id's outcomes in turn ("succeeded" after the script runs out); notes the calls
// and whether two ever ran at once.
struct ScriptedInstaller {
    std::mutex mutex;
    std::map<std::string, std::vector<PatchOutcome>> script;
    std::vector<std::string> calls;
    int running = 0;
    bool overlapped = false;

    boost::asio::awaitable<std::optional<PatchOutcome>> install(std::string patch_id, patch_install::Deadline) {
        PatchOutcome outcome{"ok " + patch_id, "succeeded", true};
        {
            std::lock_guard lock(mutex);
            calls.push_back(patch_id);
            overlapped = overlapped || running > 0;
            ++running;
            auto& queue = script[patch_id];
            if (!queue.empty()) {
                outcome = queue.front();
                queue.erase(queue.begin());
            }
        }
        boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
        boost::asio::steady_timer pause(executor, 20ms);
        co_await pause.async_wait(boost::asio::use_awaitable);
        std::lock_guard lock(mutex);
        --running;
        co_return outcome;
    }
};

const PatchOutcome kRebootPending{"needs a restart", "reboot_pending", false, false};

class Worker : public ::testing::Test {
protected:
    void SetUp() override {
        reset_process_state_for_tests();
        WorkerSeams seams;
        seams.installer = [this](std::string id, patch_install::Deadline d) {
            return installer.install(std::move(id), d);
        };
        seams.settle_check_interval = 20ms;
        seams.settle_unchanged_for = 200ms;
        seams.settle_longest_wait = 2s;
        set_worker_seams(seams);
    }
    void TearDown() override {
        EXPECT_TRUE(wait_idle());
        set_worker_seams({});
        reset_process_state_for_tests();
    }

    bool wait_idle() {
        for (int i = 0; i < 500; ++i) {
            bool running = runner.await([]() -> boost::asio::awaitable<bool> {
                auto& q = force_queue_state();
                auto locking = q.lock.acquire();
                AsyncSemaphore::Permit held = co_await std::move(locking);
                co_return q.state.worker_running;
            }());
            if (!running) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    void order(const std::string& id, const std::string& patch, bool reboot_until_done = false,
               const std::string& title = "") {
        // Awaited, so that orders queue in the order given (spawned tasks race on the runner's two threads).
        runner.await(enqueue(id, patch, {"KB1"}, title.empty() ? patch : title, reboot_until_done, "dev",
                             outbound.sender));
    }
    std::vector<Message> messages(size_t n) {
        std::vector<Message> out;
        for (const auto& t : outbound.wait_for(n)) out.push_back(read_message(t));
        return out;
    }
    Persisted file() const {
        auto text = testing::read_file(box.rooted(paths::kPatchQueueFile));
        auto parsed = from_file_text(text);
        return parsed.ok() ? *parsed : Persisted{};
    }
    void write_state(const Persisted& p) const {
        testing::write_file(box.rooted(paths::kPatchQueueFile), to_file_text(p));
    }
    void start_session() { runner.spawn(resume_after_restart("dev", outbound.sender)); }

    testing::Sandbox box;
    ScriptedInstaller installer;
    Runner runner;
    Outbound outbound{runner};
};

TEST_F(Worker, JobsOrderedTogetherFormOneBatchReportedInOrder) {
    order("c1", "p1", false, "First");
    order("c2", "p2");
    order("c1", "p1");  // the same command again while queued: ignored
    order("c3", "p3");
    auto m = messages(9);
    ASSERT_EQ(m.size(), 9u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(m[i].step, "accepted");
        EXPECT_EQ(m[i].percent, 5u);
        EXPECT_EQ(m[3 + i].step, "installing");
        EXPECT_EQ(m[3 + i].percent, 40u);
        EXPECT_EQ(m[3 + i].message, "Installing as part of a batch of 3");
        EXPECT_EQ(m[6 + i].type, "patch_install_result");
        EXPECT_EQ(m[6 + i].attempt_id, "c" + std::to_string(i + 1));
        EXPECT_EQ(m[6 + i].message, "ok p" + std::to_string(i + 1));
    }
    EXPECT_EQ(m[0].message, "Queued for install: First");
    EXPECT_EQ(installer.calls, (std::vector<std::string>{"p1", "p2", "p3"}));
    EXPECT_FALSE(installer.overlapped);
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(outbound.texts().size(), 9u);
    EXPECT_FALSE(fs::exists(box.rooted(paths::kPatchQueueFile)));
}

TEST_F(Worker, ASettleThatNeverQuietensEndsAtTheLongestWait) {
    WorkerSeams seams;
    seams.installer = [this](std::string id, patch_install::Deadline d) { return installer.install(std::move(id), d); };
    seams.settle_check_interval = 20ms;
    seams.settle_unchanged_for = 10s;
    seams.settle_longest_wait = 300ms;
    set_worker_seams(seams);
    bool batch_seen = false;
    for (int i = 0; i < 100 && !batch_seen; ++i) {
        order(fmt::format("k{}", i), fmt::format("p{}", i));
        std::this_thread::sleep_for(40ms);
        for (const auto& t : outbound.texts()) batch_seen = batch_seen || read_message(t).step == "installing";
    }
    EXPECT_TRUE(batch_seen);  // while jobs kept arriving
}

TEST_F(Worker, AParkedJobWaitsForTheNextStartWhileLaterJobsInstall) {
    installer.script["p1"] = {kRebootPending};
    order("c1", "p1");
    auto m = messages(3);
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[2].outcome, "reboot_pending");
    ASSERT_TRUE(wait_idle());
    auto parked = file();
    ASSERT_EQ(parked.jobs.size(), 1u);
    EXPECT_TRUE(parked.jobs[0].awaiting_reboot);
    EXPECT_EQ(parked.jobs[0].kb_article_ids, std::vector<std::string>{"KB1"});

    order("c2", "p2");
    m = messages(6);
    ASSERT_EQ(m.size(), 6u);
    EXPECT_EQ(m[4].message, "Installing as part of a batch of 1");
    EXPECT_EQ(m[5].attempt_id, "c2");
    EXPECT_EQ(installer.calls, (std::vector<std::string>{"p1", "p2"}));
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(file().jobs.size(), 1u);  // still parked

    // A new process: the parked job is ready again, its outcome counts, and the file goes with the queue.
    reset_process_state_for_tests();
    start_session();
    start_session();  // a second session of the same process does not load again
    m = messages(8);
    ASSERT_EQ(m.size(), 8u);
    EXPECT_EQ(m[7].attempt_id, "c1");
    EXPECT_EQ(m[7].outcome, "succeeded");
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(outbound.texts().size(), 8u);
    EXPECT_FALSE(fs::exists(box.rooted(paths::kPatchQueueFile)));
}

TEST_F(Worker, ARequiredRebootIsAnnouncedBeforeTheResult) {
    installer.script["p1"] = {{"done", "succeeded", true, true}};
    installer.script["p2"] = {{"broke", "failed", false, true}};
    order("c1", "p1");
    order("c2", "p2");
    auto m = messages(8);
    ASSERT_EQ(m.size(), 8u);
    EXPECT_EQ(m[4].step, "reboot_pending");
    EXPECT_EQ(m[4].percent, 95u);
    EXPECT_EQ(m[4].message, "Install completed; a reboot is required to finish applying it.");
    EXPECT_EQ(m[5].type, "patch_install_result");
    EXPECT_EQ(m[6].message, "broke");
    EXPECT_EQ(m[7].message, "broke");
}

TEST_F(Worker, RebootUntilDoneRestartsThroughShutdownAndResumesAfterIt) {
    box.fake_tool("shutdown", "printf '%s\\n' \"$@\" > '" + (box.dir() / "shutdown-args").string() + "'");
    installer.script["p1"] = {kRebootPending};
    order("c1", "p1", true);
    auto m = messages(4);
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[3].type, "power_action_result");
    auto power = *wire::parse(outbound.texts()[3]);
    EXPECT_EQ(power.find("action")->as_string(), "reboot");
    EXPECT_TRUE(power.find("success")->as_bool());
    EXPECT_EQ(power.find("message")->as_string(), "Restarting to continue patch installation");
    EXPECT_EQ(testing::read_file(box.dir() / "shutdown-args"), "-r\nnow\n");
    ASSERT_TRUE(wait_idle());
    auto saved = file();
    EXPECT_EQ(saved.fruitless_reboots, 1u);
    ASSERT_EQ(saved.jobs.size(), 1u);
    EXPECT_TRUE(saved.jobs[0].awaiting_reboot);
    EXPECT_TRUE(saved.jobs[0].reboot_until_done);

    // After the restart: ready again, installed, the counter back to 0 with the file gone.
    reset_process_state_for_tests();
    start_session();
    m = messages(6);
    ASSERT_EQ(m.size(), 6u);
    EXPECT_EQ(m[4].message, "Installing as part of a batch of 1");
    EXPECT_EQ(m[5].outcome, "succeeded");
    ASSERT_TRUE(wait_idle());
    EXPECT_FALSE(fs::exists(box.rooted(paths::kPatchQueueFile)));
}

TEST_F(Worker, AfterThreeFruitlessRestartsTheParkedJobsAreGivenUp) {
    box.fake_tool("shutdown", "touch '" + (box.dir() / "restarted").string() + "'");
    installer.script["p1"] = {kRebootPending};
    installer.script["p2"] = {kRebootPending};
    write_state({{{"c1", "p1", {}, "One", true, true}, {"c2", "p2", {}, "Two", false, false}}, 3});
    start_session();
    auto m = messages(6);
    ASSERT_EQ(m.size(), 6u);
    EXPECT_EQ(m[1].message, "Installing as part of a batch of 2");
    EXPECT_EQ(m[2].outcome, "reboot_pending");
    EXPECT_EQ(m[3].outcome, "reboot_pending");
    for (int i : {4, 5}) {
        EXPECT_EQ(m[i].type, "patch_install_result");
        EXPECT_EQ(m[i].outcome, "failed");
        EXPECT_FALSE(m[i].success);
        EXPECT_EQ(m[i].message,
                  "Still blocked on a reboot after 3 automatic restarts, none of which installed anything. Check the "
                  "endpoint's Windows servicing state (pending CBS transaction, failed rollback) before retrying.");
    }
    EXPECT_EQ(m[4].attempt_id, "c1");
    EXPECT_EQ(m[5].attempt_id, "c2");
    ASSERT_TRUE(wait_idle());
    EXPECT_FALSE(fs::exists(box.dir() / "restarted"));
    EXPECT_FALSE(fs::exists(box.rooted(paths::kPatchQueueFile)));
}

TEST_F(Worker, WithoutAShutdownToolTheRestartFailsAsAMissingProgram) {
    installer.script["p1"] = {kRebootPending};
    order("c1", "p1", true);
    auto m = messages(4);
    ASSERT_EQ(m.size(), 4u);
    auto power = *wire::parse(outbound.texts()[3]);
    EXPECT_FALSE(power.find("success")->as_bool());
    EXPECT_EQ(power.find("message")->as_string(), "spawning shutdown: No such file or directory (os error 2)");
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(file().fruitless_reboots, 1u);
}

TEST_F(Worker, AnInstallPastItsLimitIsEndedBeforeTheNextOneStarts) {
    // The real installer with fake tools: "slow" leaves a grandchild; "fast" notes whether it is still there.
    const auto pids = box.dir() / "pids";
    box.fake_tool("softwareupdate", "if [ \"$3\" = slow ]; then sleep 60 & echo $! > '" + pids.string() +
                                        "'; wait; fi\n"
                                        "state=gone; read -r _ _ state _ < /proc/$(cat '" + pids.string() +
                                        "')/stat 2>/dev/null\n"
                                        "case $state in gone|Z) echo alone;; *) echo beside;; esac");
    WorkerSeams seams;
    seams.install_time_limit = 500ms;
    seams.settle_check_interval = 20ms;
    seams.settle_unchanged_for = 200ms;
    set_worker_seams(seams);
    order("c1", "slow");
    order("c2", "fast");
    auto m = messages(6);
    ASSERT_EQ(m.size(), 6u);
    EXPECT_EQ(m[4].message, "Patch install timed out after 1800s");
    EXPECT_EQ(m[4].outcome, "failed");
    EXPECT_EQ(m[5].message, "alone");
}

}  // namespace
}  // namespace tarq::patch_queue
