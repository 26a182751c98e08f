// The orders owed their answers: who gives each answer (the work or a stop, never both), and what the notes of a
// run that ended outright give the next: the answers, the leftovers removed, and nothing read that is not its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "session/running_orders.hpp"
#include "testing/poll_until.hpp"
#include "testing/sandbox.hpp"

namespace tarq::run {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

RunningOrders::Interrupted script_answer(std::string step_id) {
    return [step_id = std::move(step_id)](std::string_view reason) {
        std::vector<AgentMessage> out;
        out.push_back(AgentMessage{AgentMessage::ScriptResult{step_id, std::nullopt, false, std::string(reason), 0}});
        return out;
    };
}

std::string step_and_error(const AgentMessage& m) {
    const auto* r = m.get<AgentMessage::ScriptResult>();
    return r ? r->step_id + ": " + r->error.value_or("") : std::string(m.tag());
}

size_t files_in(const fs::path& dir) {
    size_t n = 0;
    if (fs::exists(dir))
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

// Whoever claims first answers: a stop answers the orders whose work has not, in the order they came, and the work
// then sends nothing; an order owed nothing (a detached run's folder) is not the stop's to answer.
TEST(RunningOrders, AStopAnswersWhatTheWorkHasNotAndTheWorkThenSendsNothing) {
    RunningOrders orders;
    auto answered = orders.open(script_answer("answered"));
    auto a = orders.open(script_answer("a"));
    auto only_a_folder = orders.open(nullptr);
    auto b = orders.open(script_answer("b"));
    EXPECT_TRUE(answered->claim());
    EXPECT_EQ(orders.owed(), 2u);

    const auto answers = orders.claim_all(kInterruptedByStop);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(step_and_error(answers[0]), "a: interrupted: the agent is stopping");
    EXPECT_EQ(step_and_error(answers[1]), "b: interrupted: the agent is stopping");
    EXPECT_FALSE(a->claim());
    EXPECT_FALSE(b->claim());
    EXPECT_TRUE(only_a_folder->claim());
    EXPECT_TRUE(orders.claim_all(kInterruptedByStop).empty());
    EXPECT_EQ(orders.owed(), 0u);
}

class RunningOrdersNotes : public ::testing::Test {
protected:
    testing::Sandbox sandbox;
    fs::path notes = sandbox.dir() / "state" / "running";
    fs::path work = sandbox.dir() / "work";
    // The shares a run that ended outright never let go of; let go at the test's end, after the next run's recovery.
    std::vector<owed::SharedAnswer> held;
    void SetUp() override { fs::create_directories(work); }
};

// The orders a run ended outright were running are answered by the next run's recovery (saying the agent
// restarted), what their work left is removed, and every note goes; an order whose work had answered, or a stop had,
// left no note behind.
TEST_F(RunningOrdersNotes, TheNextRunAnswersWhatACrashCutShortAndRemovesItsLeftovers) {
    const fs::path folder = work / "tarq-script-abc123", part = work / ".big.bin.id.part";
    fs::create_directories(folder / "inner");
    testing::write_file(folder / "tarq-script-s1.sh", "sleep 600\n");
    testing::write_file(folder / "inner" / "made-by-the-script", "x");
    testing::write_file(part, std::string(1000, 'x'));
    {
        RunningOrders earlier(notes);
        auto crashed = earlier.open(script_answer("s1"));
        crashed->note({folder});
        auto upload = earlier.open(script_answer("s2"));
        upload->note({part});
        auto finished = earlier.open(script_answer("s3"));
        finished->note({});
        ASSERT_TRUE(finished->claim());
        finished.reset();  // its work answered and ended: its note goes
        ASSERT_TRUE(testing::poll_until([&] { return files_in(notes) == 2; }, 5s, 5ms));
        struct stat st {};
        ASSERT_EQ(::stat(notes.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        // The run ends outright: its orders' work never lets go of them.
        held.push_back(crashed);
        held.push_back(upload);
    }
    RunningOrders next(notes);
    RunningOrders::Recovered recovered = next.recover();
    EXPECT_EQ(recovered.orders, 2u);
    EXPECT_EQ(recovered.leftovers, 2u);
    EXPECT_EQ(recovered.unreadable, 0u);
    std::vector<std::string> got;
    for (const auto& a : recovered.answers) got.push_back(step_and_error(a));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"s1: " + std::string(kInterruptedByRestart),
                                             "s2: " + std::string(kInterruptedByRestart)}));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(files_in(notes), 0u);
    EXPECT_TRUE(next.recover().answers.empty());
}

// A stop answers its orders, and once their processes are gone removes their leftovers and notes: the next run finds
// nothing to answer twice.
TEST_F(RunningOrdersNotes, AStopLeavesNothingForTheNextRunToAnswerAgain) {
    const fs::path folder = work / "tarq-script-def456";
    fs::create_directories(folder);
    {
        RunningOrders stopping(notes);
        auto running = stopping.open(script_answer("s1"));
        running->note({folder});
        auto answered = stopping.open(script_answer("s2"));
        answered->note({});
        ASSERT_TRUE(answered->claim());
        answered.reset();
        EXPECT_EQ(stopping.claim_all(kInterruptedByStop).size(), 1u);
        stopping.settle_after_stop();
        EXPECT_FALSE(fs::exists(folder));
        EXPECT_EQ(files_in(notes), 0u);
        held.push_back(running);  // the run's task never got to let go before the process ended
    }
    RunningOrders next(notes);
    EXPECT_EQ(next.recover().orders, 0u);
}

// A detached run outlives the daemon on purpose: its folder stays while its process runs, through any number of
// starts, and the first start after it has ended removes it.
TEST_F(RunningOrdersNotes, ADetachedRunsFolderStaysWhileItsProcessRuns) {
    const fs::path folder = work / "tarq-script-det001";
    fs::create_directories(folder);
    testing::write_file(folder / "tarq-script-d1.sh", "sleep 600\n");
    const pid_t run = ::fork();
    ASSERT_GE(run, 0);
    if (run == 0) {
        ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    {
        RunningOrders earlier(notes);
        auto detached = earlier.open(nullptr);
        detached->note({folder}, run);
        held.push_back(detached);
    }
    for (int start = 0; start < 2; ++start) {
        RunningOrders next(notes);
        RunningOrders::Recovered recovered = next.recover();
        EXPECT_EQ(recovered.orders, 0u);
        EXPECT_TRUE(recovered.answers.empty());
        EXPECT_EQ(recovered.leftovers, 0u);
        EXPECT_TRUE(fs::exists(folder / "tarq-script-d1.sh")) << "start " << start;
        EXPECT_EQ(files_in(notes), 1u);
    }
    ::kill(run, SIGKILL);
    ASSERT_EQ(::waitpid(run, nullptr, 0), run);
    RunningOrders after(notes);
    EXPECT_EQ(after.recover().leftovers, 1u);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(files_in(notes), 0u);
}

// What a note names is removed only where it is this account's own and no link: a link planted in place of a leftover
// goes nowhere, and neither it nor what it names is removed; a note that cannot be read is removed and counted.
TEST_F(RunningOrdersNotes, ANoteRemovesOnlyWhatIsItsOwn) {
    const fs::path target = sandbox.dir() / "precious";
    fs::create_directories(target);
    testing::write_file(target / "keep", "x");
    const fs::path planted = work / "tarq-script-xyz789";
    {
        RunningOrders earlier(notes);
        auto order = earlier.open(script_answer("s1"));
        order->note({planted});
        held.push_back(order);
    }
    fs::create_directory_symlink(target, planted);
    testing::write_file(notes / "1-9.json", "{not json");
    RunningOrders next(notes);
    RunningOrders::Recovered recovered = next.recover();
    EXPECT_EQ(recovered.orders, 1u);
    EXPECT_EQ(recovered.leftovers, 0u);
    EXPECT_EQ(recovered.unreadable, 1u);
    EXPECT_TRUE(fs::is_symlink(planted));
    EXPECT_TRUE(fs::exists(target / "keep"));
    EXPECT_EQ(files_in(notes), 0u);
}

}  // namespace
}  // namespace tarq::run
