#include "helpers/daemon/helper_process.hpp"

#include <boost/asio/io_context.hpp>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/paths.hpp"
#include "testing/poll_until.hpp"
#include "testing/processes.hpp"
#include "testing/sandbox.hpp"

namespace tarq {
namespace {

using namespace std::chrono_literals;
using helper_process::HelperProcessHandle;

// A group leader with a long-lived descendant in its group; the descendant's pid lands in `pid_file`.
child_process::Child start_group(const std::filesystem::path& pid_file) {
    child_process::Command cmd{.program = "/bin/sh",
                               .args = {"-c", "sleep 30 & echo $! > '" + pid_file.string() + "'; wait"},
                               .new_process_group = true};
    auto child = child_process::spawn(cmd, {});
    EXPECT_TRUE(child.ok());
    testing::poll_until([&] { return !testing::read_file(pid_file).empty(); }, 5s, 10ms);
    return *child;
}

pid_t read_pid(const std::filesystem::path& file) { return static_cast<pid_t>(std::stol(testing::read_file(file))); }

TEST(HelperProcess, TokenIsTwoVersion4UuidsInLowercaseHex) {
    auto a = helper_process::make_helper_token();
    auto b = helper_process::make_helper_token();
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(*a, *b);
    for (const auto& t : {*a, *b}) {
        ASSERT_EQ(t.size(), 64u);
        EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
        EXPECT_EQ(t[12], '4');
        EXPECT_EQ(t[44], '4');
        EXPECT_NE(std::string("89ab").find(t[16]), std::string::npos) << t;
        EXPECT_NE(std::string("89ab").find(t[48]), std::string::npos) << t;
    }
}

TEST(HelperProcess, RemoteHelperArgumentsFollowTheConsoleSessionRule) {
    auto command = helper_process::remote_helper_command({"u1", 501}, "/x/tarq-agent", 52731, "d1");
    // The token itself is read from standard input, out of sight of other users' process lists.
    EXPECT_EQ(command.program, "/bin/launchctl");
    EXPECT_EQ(command.args, (std::vector<std::string>{"asuser", "501", "/usr/bin/sudo", "-u", "u1", "/x/tarq-agent",
                                              "remote-helper", "--connect", "127.0.0.1:52731", "--device-id", "d1",
                                              "--token", "-"}));
}

TEST(HelperProcess, KillEndsTheWholeGroupAndReapsOnce) {
    testing::Sandbox box;
    auto pid_file = box.dir() / "pid";
    auto child = start_group(pid_file);
    pid_t descendant = read_pid(pid_file);
    HelperProcessHandle handle(child);
    EXPECT_EQ(handle.pid(), child.pid);
    handle.kill();
    EXPECT_FALSE(handle.pid());
    // Reaped by the reaper's thread, not by the caller.
    EXPECT_TRUE(testing::wait_process_vanished(child.pid, 2s));
    EXPECT_TRUE(testing::wait_process_gone(descendant, 2s));
    handle.kill();  // spent: nothing left to do
}

TEST(HelperProcess, KillingAnExitedHelperReapsTheZombie) {
    auto child = child_process::spawn({.program = "/bin/sh", .args = {"-c", "exit 0"}, .new_process_group = true}, {});
    ASSERT_TRUE(child.ok());
    testing::wait_process_gone(child->pid, 2s);
    { HelperProcessHandle handle(*child); }  // dropping kills
    EXPECT_TRUE(testing::wait_process_vanished(child->pid, 2s));
}

TEST(HelperProcess, DelayedKillOutlivesTheTableShare) {
    testing::Sandbox box;
    auto pid_file = box.dir() / "pid";
    auto child = start_group(pid_file);
    auto table_share = std::make_shared<HelperProcessHandle>(child);
    boost::asio::io_context io;
    helper_process::schedule_kill(io.get_executor(), table_share, 50ms);
    table_share.reset();  // the entry goes; the delayed task still holds the helper
    EXPECT_FALSE(testing::process_gone(child.pid));
    io.run();
    EXPECT_TRUE(testing::wait_process_vanished(child.pid, 2s));
    EXPECT_TRUE(testing::wait_process_gone(read_pid(pid_file), 2s));
}

class RemoteHelperLaunch : public ::testing::Test {
protected:
    void SetUp() override {
        box.fake_tool("stat", "echo u1");
        box.fake_tool("id", "echo 501");
        // Records its arguments and its standard input, writes to both streams and stays up with a descendant in
        // its group.
        box.fake_tool("launchctl", "printf '%s\\n' \"$@\" > '" + (box.dir() / "args").string() + "'\ncat > '" +
                                       (box.dir() / "stdin").string() +
                                       "'\necho to-stdout\necho to-stderr >&2\nsleep 30 & echo $! > '" +
                                       (box.dir() / "pid").string() + "'\nwait");
        std::filesystem::create_directories(box.rooted("/tmp"));
    }
    std::filesystem::path log() const { return box.rooted(paths::kHelperLog); }
    pid_t wait_for_descendant() {
        testing::poll_until([&] { return !testing::read_file(box.dir() / "pid").empty(); }, 5s, 10ms);
        return read_pid(box.dir() / "pid");
    }
    testing::Sandbox box;
};

TEST_F(RemoteHelperLaunch, LaunchesThroughLaunchctlWithItsStderrInTheHelperLog) {
    auto handle = helper_process::spawn_remote_helper(52731, "d1", "tok");
    ASSERT_TRUE(handle.ok()) << handle.error().chain_text();
    pid_t descendant = wait_for_descendant();
    auto exe = helper_process::current_executable();
    ASSERT_TRUE(exe.ok());
    EXPECT_EQ(testing::read_file(box.dir() / "args"),
              "asuser\n501\n/usr/bin/sudo\n-u\nu1\n" + exe->string() +
                  "\nremote-helper\n--connect\n127.0.0.1:52731\n--device-id\nd1\n--token\n-\n");
    EXPECT_EQ(testing::read_file(box.dir() / "stdin"), "tok\n");
    EXPECT_EQ(testing::read_file(log()), "to-stderr\n");
    // The console user's own: the helpers write to it as that user, and no one else may.
    struct stat st {};
    ASSERT_EQ(::stat(log().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid() == 0 ? 501u : ::geteuid());
    (*handle)->kill();
    EXPECT_TRUE(testing::wait_process_gone(descendant, 2s));
}

// What another account planted at the log's path is neither written through nor kept: the helper's errors go to a
// log of the console user's own made in its place.
TEST_F(RemoteHelperLaunch, PlantedLinkOrForeignLogIsReplacedByALogOfTheConsoleUsersOwn) {
    auto target = box.dir() / "target";
    testing::write_file(target, "keep");
    std::filesystem::create_symlink(target, log());
    {
        auto handle = helper_process::spawn_remote_helper(1, "d1", "tok");
        ASSERT_TRUE(handle.ok()) << handle.error().chain_text();
        wait_for_descendant();
    }
    EXPECT_EQ(testing::read_file(target), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(log()));
    EXPECT_EQ(testing::read_file(log()), "to-stderr\n");
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a file owned by another user";
    std::filesystem::remove(log());
    std::filesystem::remove(box.dir() / "pid");
    testing::write_file(log(), "forged\n");
    ASSERT_EQ(::chown(log().c_str(), 4242, 4242), 0);
    ASSERT_EQ(::chmod(log().c_str(), 0666), 0);
    {
        auto handle = helper_process::spawn_remote_helper(1, "d1", "tok");
        ASSERT_TRUE(handle.ok());
        wait_for_descendant();
    }
    EXPECT_EQ(testing::read_file(log()), "to-stderr\n");
    struct stat st {};
    ASSERT_EQ(::stat(log().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 501u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RemoteHelperLaunch, NeedsARegularConsoleUser) {
    box.fake_tool("stat", "echo root");
    box.fake_tool("id", "echo 0");
    auto handle = helper_process::spawn_remote_helper(1, "d1", "tok");
    ASSERT_FALSE(handle.ok());
    EXPECT_EQ(handle.error().chain_text(), "no interactive console user is available for macOS remote desktop");
}

TEST_F(RemoteHelperLaunch, StartFailureNamesTheUser) {
    std::filesystem::remove(box.tools() / "launchctl");
    auto handle = helper_process::spawn_remote_helper(1, "d1", "tok");
    ASSERT_FALSE(handle.ok());
    EXPECT_EQ(handle.error().chain_text(),
              "spawning macOS remote helper for u1 (501): No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tarq
