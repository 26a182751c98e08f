#include "common/reaper.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include "common/child_process.hpp"
#include "common/process_identity.hpp"
#include "testing/poll_until.hpp"
#include "testing/processes.hpp"
#include "testing/sandbox.hpp"

namespace tarq {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::string described(const std::optional<reaper::Exit>& exit) {
    if (!exit) return "running";
    auto out = child_process::from_exit(*exit);
    return out.ok() ? child_process::describe_exit(*out) : out.error().chain_text();
}

pid_t read_pid(const std::filesystem::path& file) {
    EXPECT_TRUE(testing::poll_until([&] { return !testing::read_file(file).empty(); }, 10s, 10ms));
    return static_cast<pid_t>(std::stol(testing::read_file(file)));
}

// However a child ends and whoever its owner is, the reaper has reaped it by the time /proc stops showing it, with
// nobody waiting; its owner then reads how it ended.
TEST(Reaper, AChildIsReapedWhenItEndsWithNobodyWaiting) {
    struct Case {
        const char* script;
        bool own_group;
        const char* ended;
    };
    const Case cases[] = {
        {"exit 0", false, "exit status: 0"},
        {"exit 3", true, "exit status: 3"},
        {"kill -KILL $$", true, "signal: 9 (SIGKILL)"},
        {"kill -TERM $$", false, "signal: 15 (SIGTERM)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto child = child_process::spawn({.program = "/bin/sh", .args = {"-c", c.script},
                                           .new_process_group = c.own_group},
                                          {});
        ASSERT_TRUE(child.ok()) << child.error().chain_text();
        EXPECT_TRUE(testing::wait_process_vanished(child->pid, 10s)) << "never reaped";
        EXPECT_EQ(described(child->process->status()), c.ended);
        EXPECT_EQ(described(child->process->wait_until(Clock::now())), c.ended);
    }
}

// What the awaits of one test have seen, written on the io_context's thread and read on the test's.
struct Seen {
    std::mutex mutex;
    std::vector<std::string> ended;
    std::optional<std::string> early;
};

asio::awaitable<void> await_end(reaper::ChildPtr child, Clock::time_point deadline, std::shared_ptr<Seen> seen,
                                size_t index) {
    auto waiting = reaper::ended(std::move(child), deadline);
    const std::string out = described(co_await std::move(waiting));
    std::lock_guard lock(seen->mutex);
    if (index == SIZE_MAX) {
        seen->early = out;
    } else {
        seen->ended[index] = out;
    }
}

// Many ends awaited on one thread, none of them holding it: each await resumes with its child's end, and one whose
// deadline comes first resumes with nothing while its child runs on.
TEST(Reaper, EndsAreAwaitedOnOneThreadEachWithItsDeadline) {
    testing::Sandbox box;
    constexpr size_t kChildren = 40;
    std::vector<child_process::Child> children;
    for (size_t i = 0; i < kChildren; ++i) {
        // Each ends with the status it reads: the test decides when.
        auto child = child_process::spawn({.program = "/bin/sh", .args = {"-c", "read n; exit $n"}},
                                          {.pipe_stdin = true});
        ASSERT_TRUE(child.ok());
        children.push_back(std::move(child).value());
    }
    asio::io_context io;
    auto seen = std::make_shared<Seen>();
    seen->ended.resize(kChildren);
    for (size_t i = 0; i < kChildren; ++i)
        asio::co_spawn(io, await_end(children[i].process, Clock::time_point::max(), seen, i), asio::detached);
    asio::co_spawn(io, await_end(children.front().process, Clock::now() + 50ms, seen, SIZE_MAX), asio::detached);
    std::thread io_thread([&io] {
        auto work = asio::make_work_guard(io);
        io.run_for(60s);
    });
    auto early = [&seen] {
        std::lock_guard lock(seen->mutex);
        return seen->early;
    };
    ASSERT_TRUE(testing::poll_until([&] { return early().has_value(); }, 10s, 10ms));
    EXPECT_EQ(*early(), "running");
    for (size_t i = 0; i < kChildren; ++i) {
        const std::string status = std::to_string(i % 7) + "\n";
        ASSERT_EQ(::write(children[i].stdin_fd, status.data(), status.size()), static_cast<ssize_t>(status.size()));
        ::close(children[i].stdin_fd);
    }
    const bool all = testing::poll_until(
        [&] {
            std::lock_guard lock(seen->mutex);
            return std::none_of(seen->ended.begin(), seen->ended.end(), [](const auto& e) { return e.empty(); });
        },
        30s, 10ms);
    io.stop();
    io_thread.join();
    ASSERT_TRUE(all);
    for (size_t i = 0; i < kChildren; ++i) EXPECT_EQ(seen->ended[i], "exit status: " + std::to_string(i % 7));
}

// A leader that ends leaving a process in its group is reaped at once; the group is held while its owner holds the
// child, so ending it later reaches what was left; once the group has emptied, a signal reaches no one, not even a
// new group that took up its number.
TEST(Reaper, AGroupOutlivesItsLeaderAsLongAsAMemberLives) {
    testing::Sandbox box;
    const auto member_file = box.dir() / "member";
    const std::string leave_one = "sleep 30 & echo $! > '" + member_file.string() + "'";
    {
        auto child = child_process::spawn({.program = "/bin/sh", .args = {"-c", leave_one}, .new_process_group = true}, {});
        ASSERT_TRUE(child.ok());
        const pid_t member = read_pid(member_file);
        EXPECT_TRUE(testing::wait_process_vanished(child->pid, 10s)) << "the leader was left a zombie";
        EXPECT_FALSE(testing::process_gone(member));
        EXPECT_TRUE(child->process->group_held());
        EXPECT_EQ(child->process->signal(SIGKILL), 0);
        EXPECT_TRUE(testing::wait_process_gone(member, 10s)) << "the group's kill missed what the leader left";
    }

    std::filesystem::remove(member_file);
    auto child = child_process::spawn({.program = "/bin/sh", .args = {"-c", leave_one}, .new_process_group = true}, {});
    ASSERT_TRUE(child.ok());
    const pid_t leader = child->pid;
    const pid_t member = read_pid(member_file);
    ASSERT_TRUE(testing::wait_process_vanished(leader, 10s));
    ASSERT_EQ(::kill(member, SIGKILL), 0);
    // Where this process is the subreaper of what its children leave, the member is its own to reap.
    while (::waitpid(member, nullptr, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(testing::poll_until([&] { return !child->process->group_held(); }, 10s, 10ms))
        << "the emptied group is still held";
    EXPECT_EQ(child->process->signal(SIGKILL), ESRCH);

    // Another group under the same number, once whoever reaps the member has: what the child's owner sends does not
    // reach it.
    ASSERT_TRUE(testing::poll_until([&] { return ::kill(-leader, 0) != 0 && errno == ESRCH; }, 10s, 10ms));
    const pid_t stranger = testing::spawn_with_pid(leader, {"/usr/bin/setsid", "/usr/bin/sleep", "30"});
    if (stranger < 0) GTEST_SKIP() << "a process cannot be given a chosen number here: " << std::strerror(errno);
    EXPECT_TRUE(testing::poll_until([&] { return process_identity::group_of(stranger) == leader; }, 10s, 10ms));
    EXPECT_EQ(child->process->signal(SIGKILL), ESRCH);
    EXPECT_FALSE(testing::process_gone(stranger)) << "the signal reached a group that took up the number";
    ::kill(stranger, SIGKILL);
    ::waitpid(stranger, nullptr, 0);
}

// The processes a script started, one number a line in `file` once it has written them all.
std::vector<pid_t> read_pids(const std::filesystem::path& file, size_t count) {
    std::vector<pid_t> pids;
    EXPECT_TRUE(testing::poll_until(
        [&] {
            pids.clear();
            std::istringstream in(testing::read_file(file));
            for (long pid; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
            return pids.size() >= count;
        },
        10s, 10ms));
    return pids;
}

// Awaits reaper::gone on an io_context of its own; what it gave.
bool await_gone(const reaper::ChildPtr& child, Clock::time_point deadline) {
    asio::io_context io;
    std::optional<bool> gone;
    asio::co_spawn(io, reaper::gone(child, deadline), [&gone](std::exception_ptr, bool g) { gone = g; });
    io.run();
    return gone.value_or(false);
}

// Ending a child is a signal, then a wait until it is gone: once the wait says so, nothing the child left in its
// group still runs, however many it left and whether the leader ended before the kill or with it. Until the kill,
// the wait's deadline comes first. Waited for blocking and awaited alike.
TEST(Reaper, AKilledChildIsGoneOnlyOnceAllItLeftInItsGroupHasEnded) {
    testing::Sandbox box;
    struct Case {
        const char* name;
        int members;        // background processes the leader starts
        bool leader_waits;  // the leader runs on until the kill, or ends at once leaving them
        bool awaited;
    };
    const Case cases[] = {
        {"a leader killed with its one member", 1, true, false},
        {"a leader killed with many members", 24, true, true},
        {"members left by a leader that ended", 24, false, false},
        {"one member left, awaited", 1, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = box.dir() / (std::string("members-") + std::to_string(&c - cases));
        const std::string script = "for i in $(seq " + std::to_string(c.members) + "); do sleep 30 & echo $! >> '" +
                                   file.string() + "'; done" + (c.leader_waits ? "; wait" : "");
        auto child = child_process::spawn({.program = "/bin/sh", .args = {"-c", script}, .new_process_group = true}, {});
        ASSERT_TRUE(child.ok()) << child.error().chain_text();
        const auto members = read_pids(file, static_cast<size_t>(c.members));
        ASSERT_EQ(members.size(), static_cast<size_t>(c.members));
        if (!c.leader_waits) {
            ASSERT_TRUE(testing::wait_process_vanished(child->pid, 10s));
        }
        auto gone = [&](Clock::time_point deadline) {
            return c.awaited ? await_gone(child->process, deadline) : child->process->gone_until(deadline);
        };
        EXPECT_FALSE(gone(Clock::now() + 100ms)) << "gone while its members run";
        ASSERT_EQ(child->process->signal(SIGKILL), 0);
        ASSERT_TRUE(gone(Clock::now() + 10s));
        // Looked at once, at the moment the wait returned: no member may still be on its way out.
        for (pid_t member : members) EXPECT_TRUE(testing::process_gone(member)) << "member " << member << " runs";
        EXPECT_EQ(described(child->process->status()), c.leader_waits ? "signal: 9 (SIGKILL)" : "exit status: 0");
    }
}

}  // namespace
}  // namespace tarq
