// The keep-awake child and pulse in this process, with a fake caffeinate, and the keep-awake command's payload rule.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "logging/logbuf.hpp"
#include "logging/log_pipeline.hpp"
#include "logging/logging.hpp"
#include "testing/agent_process.hpp"
#include "operations/mouse_jiggler.hpp"
#include "platform/keep_awake.hpp"
#include "testing/poll_until.hpp"
#include "testing/processes.hpp"
#include "testing/sandbox.hpp"
#include "testing/test_logging.hpp"

namespace tarq {
namespace {

using namespace std::chrono_literals;

bool gone(pid_t pid) { return testing::wait_process_vanished(pid, 5s); }

class KeepAwake : public ::testing::Test {
protected:
    void SetUp() override {
        box.fake_tool("caffeinate",
                      "echo \"$*\" >> \"$TARQ_ROOT/log\"\n"
                      "if [ \"$1\" = -i ]; then echo $$ >> \"$TARQ_ROOT/pids\"; exec sleep 30; fi");
    }
    void TearDown() override {
        (void)platform::macos::set_keep_awake(false);
        for (pid_t p : pids()) ::kill(p, SIGKILL);
    }
    std::vector<pid_t> pids() const {
        std::vector<pid_t> out;
        std::ifstream in(box.root() / "pids");
        for (pid_t p; in >> p;) out.push_back(p);
        return out;
    }
    // The keep-awake guards this process has started and not reaped: they lead the children.
    static std::vector<pid_t> live_children() {
        std::vector<pid_t> out;
        for (auto [pid, state] : testing::children_of(::getpid()))
            if (state != 'Z') out.push_back(pid);
        return out;
    }
    // Waits for the n-th keep-awake child to have written its pid.
    bool started(size_t n) const {
        return testing::poll_until([&] { return pids().size() >= n; }, 5s);
    }
    testing::Sandbox box;
};

TEST_F(KeepAwake, OneChildWhileEnabledAndNoneAfter) {
    ASSERT_TRUE(platform::macos::set_keep_awake(true).ok());
    ASSERT_TRUE(started(1));
    const std::vector<pid_t> guard = live_children();
    ASSERT_EQ(guard.size(), 1u) << testing::describe_live_descendants(::getpid());
    ASSERT_TRUE(platform::macos::set_keep_awake(true).ok());
    // Another child, in place of the first or beside it, would be this process's child the moment the call returned.
    ASSERT_EQ(live_children(), guard) << testing::describe_live_descendants(::getpid());
    ASSERT_EQ(pids().size(), 1u);
    EXPECT_EQ(testing::read_file(box.root() / "log"), "-i -m -d -u\n");

    // It died on its own: enabling again starts another.
    ::kill(pids()[0], SIGKILL);
    ASSERT_TRUE(gone(pids()[0]));
    // The guard notices and ends; until it has, enabling finds it running.
    bool enabled = true;
    EXPECT_TRUE(testing::poll_until(
        [&] {
            enabled = enabled && platform::macos::set_keep_awake(true).ok();
            return !enabled || pids().size() == 2;
        },
        5s, 20ms));
    ASSERT_TRUE(enabled);
    ASSERT_TRUE(started(2));
    ASSERT_TRUE(platform::macos::set_keep_awake(false).ok());
    EXPECT_TRUE(gone(pids()[1]));
    // Disabling twice, or when never enabled, is nothing to do.
    EXPECT_TRUE(platform::macos::set_keep_awake(false).ok());
}

TEST_F(KeepAwake, StartAndPulseErrors) {
    EXPECT_TRUE(platform::macos::keep_awake_pulse().ok());
    EXPECT_EQ(testing::read_file(box.root() / "log"), "-u -t 1\n");
    box.fake_tool("caffeinate", "exit 3");
    EXPECT_EQ(platform::macos::keep_awake_pulse().error().chain_text(),
              "caffeinate activity pulse failed: exit status: 3");
    ::unlink((box.tools() / "caffeinate").c_str());
    EXPECT_EQ(platform::macos::keep_awake_pulse().error().chain_text(),
              "pulse caffeinate: No such file or directory (os error 2)");
    EXPECT_EQ(platform::macos::set_keep_awake(true).error().chain_text(),
              "start caffeinate: No such file or directory (os error 2)");
}

TEST_F(KeepAwake, FirstPeriodicPulseIsLoggedOncePerProcess) {
    testing::install_test_logging("info");
    auto count = [] {
        size_t n = 0;
        for (const auto& e : logbuf::log_ring().entries())
            n += e.line.find("mouse jiggler emitted its first keep-awake pulse") != std::string::npos;
        return n;
    };
    bool first_logged = false;
    mouse_jiggler::pulse_tick(first_logged);  // off: no pulse
    EXPECT_FALSE(std::filesystem::exists(box.root() / "log"));
    mouse_jiggler::set_enabled(true);
    mouse_jiggler::pulse_tick(first_logged);
    mouse_jiggler::pulse_tick(first_logged);
    EXPECT_EQ(count(), 1u);
    EXPECT_EQ(testing::count_of(testing::read_file(box.root() / "log"), "-u -t 1\n"), 3u);  // immediate + two
    mouse_jiggler::set_enabled(false);
    EXPECT_FALSE(mouse_jiggler::enabled());
}

TEST(JigglerCommand, OnlyABooleanTrueInAnObjectEnables) {
    auto payload = [](const char* text) { return *wire::parse(text); };
    EXPECT_EQ(run::jiggler_command_enabled("mouse_jiggler", payload(R"({"enabled":true})")), true);
    EXPECT_EQ(run::jiggler_command_enabled("mouse_jiggler", payload(R"({"enabled":false})")), false);
    EXPECT_EQ(run::jiggler_command_enabled("mouse_jiggler", payload(R"({"enabled":"true"})")), false);
    EXPECT_EQ(run::jiggler_command_enabled("mouse_jiggler", payload("[true]")), false);
    EXPECT_EQ(run::jiggler_command_enabled("mouse_jiggler", payload("null")), false);
    EXPECT_EQ(run::jiggler_command_enabled("Mouse_Jiggler", payload(R"({"enabled":true})")), std::nullopt);
}

}  // namespace
}  // namespace tarq
