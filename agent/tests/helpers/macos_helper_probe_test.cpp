// The daemon's probe against a scripted desktop helper started through fake launchctl and sudo. Run as root, the
// fake sudo really switches to the console user's (unprivileged) uid, so the peer check sees real credentials.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "helpers/macos_helper.hpp"
#include "common/paths.hpp"
#include "testing/sandbox.hpp"

namespace tarq {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using macos_helper::ProbeSettings;

constexpr std::string_view kFakeHelper = R"(#!/usr/bin/python3
import os, socket
state = os.environ['FAKE_HELPER_STATE']
path = os.path.join(os.environ['TARQ_ROOT'], 'tmp', 'tarq-macos-helper.sock')
try:
    os.unlink(path)
except OSError:
    pass
s = socket.socket(socket.AF_UNIX)
s.bind(path)
os.chmod(path, 0o600)
s.listen(8)
with open(os.path.join(state, 'starts'), 'a') as f:
    f.write('%d %d\n' % (os.getpid(), os.getuid()))
while True:
    c, _ = s.accept()
    buf = b''
    while True:
        data = c.recv(4096)
        if not data:
            break
        buf += data
        while b'\n' in buf:
            line, buf = buf.split(b'\n', 1)
            with open(os.path.join(state, 'requests'), 'a') as f:
                f.write(line.decode() + '\n')
            answer = open(os.path.join(state, 'answer')).read().strip()
            if answer != 'silent':
                c.sendall(answer.encode() + b'\n')
    c.close()
)";

std::string permissions(bool screen, bool access, int displays) {
    auto b = [](bool v) { return v ? "true" : "false"; };
    return std::string(R"({"type":"permissions","state":{"screen_recording":)") + b(screen) +
           R"(,"accessibility":)" + b(access) + R"(,"input_monitoring":)" + b(access) +
           R"(,"display_count":)" + std::to_string(displays) + "}}";
}

size_t count_lines(const fs::path& file) {
    std::ifstream in(file);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

bool process_gone(pid_t pid) {
    for (int i = 0; i < 300; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!stat || !std::getline(stat, line)) return true;
        auto close = line.rfind(')');
        if (close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

class Probe : public ::testing::Test {
protected:
    void SetUp() override {
        uid = ::geteuid() == 0 ? 65534 : ::getuid();
        if (uid < 500) GTEST_SKIP() << "needs root or a regular user to act as the console user";
        state = box.dir() / "state";
        fs::create_directories(state);
        fs::create_directories(box.rooted("/tmp"));
        for (const auto& d : {box.dir(), box.root(), box.tools()}) fs::permissions(d, fs::perms(0755));
        fs::permissions(state, fs::perms(0777));
        for (const char* shared : {"starts", "requests"}) {  // helpers of two users append to them
            testing::write_file(state / shared, "");
            fs::permissions(state / shared, fs::perms(0666));
        }
        fs::permissions(box.rooted("/tmp"), fs::perms(01777));
        ::setenv("FAKE_HELPER_STATE", state.c_str(), 1);
        box.fake_tool("stat", "cat \"$FAKE_HELPER_STATE/user\"");
        box.fake_tool("id", "cat \"$FAKE_HELPER_STATE/uid\"");
        box.fake_tool("launchctl", "printf '%s\\n' \"$@\" >> \"$FAKE_HELPER_STATE/launches\"\n"
                                   "shift 2; p=$1; shift; exec \"$TARQ_TOOL_DIR/$(basename \"$p\")\" \"$@\"");
        box.fake_tool("sudo", "shift 2\nu=$(cat \"$FAKE_HELPER_STATE/run_uid\")\n"
                              "if [ \"$(id -u)\" = 0 ]; then exec setpriv --reuid=\"$u\" --regid=\"$u\" "
                              "--clear-groups \"$@\"; fi\nexec \"$@\"");
        helper = box.dir() / "fake-helper";
        testing::write_file(helper, kFakeHelper);
        fs::permissions(helper, fs::perms(0755));
        console("u1", uid);
        answer(permissions(true, true, 0));
        settings.executable = helper;
        settings.owner = &owner;
    }
    void TearDown() override {
        std::ifstream in(state / "starts");
        for (pid_t pid; in >> pid;) {
            ::kill(pid, SIGKILL);
            uint32_t ignored;
            in >> ignored;
        }
        ::unsetenv("FAKE_HELPER_STATE");
    }
    void console(const std::string& user, uint32_t console_uid, std::optional<uint32_t> runs_as = std::nullopt) {
        testing::write_file(state / "user", user + "\n");
        testing::write_file(state / "uid", std::to_string(console_uid) + "\n");
        testing::write_file(state / "run_uid", std::to_string(runs_as.value_or(console_uid)));
    }
    void answer(const std::string& line) { testing::write_file(state / "answer", line); }
    std::vector<pid_t> started() {
        std::vector<pid_t> out;
        std::ifstream in(state / "starts");
        for (pid_t pid; in >> pid;) {
            out.push_back(pid);
            uint32_t ignored;
            in >> ignored;
        }
        return out;
    }
    RemoteDesktopCapabilities probe() {
        boost::asio::io_context io;
        auto f = boost::asio::co_spawn(io, macos_helper::probe_capabilities(settings), boost::asio::use_future);
        io.run();
        return f.get();
    }
    std::string reason() {
        auto c = probe();
        EXPECT_EQ(c.diagnostic_code, "macos.console_user_helper_unavailable");
        EXPECT_FALSE(c.capture_available || c.input_available || c.clipboard_available || c.permissions_granted);
        return c.unavailable_reason.value_or("");
    }

    testing::Sandbox box;
    uint32_t uid = 0;
    fs::path state, helper;
    macos_helper::DesktopHelperOwner owner;
    ProbeSettings settings;
};

TEST_F(Probe, NoConsoleUserStartsNothing) {
    fs::remove(state / "user");
    owner.set({"old", 777, 0});
    EXPECT_EQ(reason(), "macOS console-user desktop helper unavailable: no interactive console user signed in");
    EXPECT_FALSE(fs::exists(state / "launches"));
    EXPECT_EQ(owner.get()->uid, 777u);
}

TEST_F(Probe, StartsTheHelperOnceAndReusesIt) {
    auto c = probe();
    EXPECT_EQ(testing::read_file(state / "launches"), "asuser\n" + std::to_string(uid) + "\n/usr/bin/sudo\n-u\nu1\n" +
                                                          helper.string() + "\nmacos-desktop-helper\n");
    EXPECT_EQ(c.supported_transports, (std::vector<std::string>{"webrtc", "webcodecs", "relay"}));
    EXPECT_TRUE(c.permissions_granted && c.input_available && c.clipboard_available);
    EXPECT_FALSE(c.capture_available);  // no display
    EXPECT_EQ(c.display_count, 0u);
    EXPECT_FALSE(c.unavailable_reason || c.diagnostic_code || c.chunked_file_transfer);
    ASSERT_TRUE(owner.get());
    EXPECT_EQ(owner.get()->user, "u1");
    EXPECT_EQ(owner.get()->uid, uid);

    probe();
    EXPECT_EQ(started().size(), 1u);
    EXPECT_EQ(testing::read_file(state / "requests"), "{\"type\":\"query_permissions\"}\n{\"type\":\"query_permissions\"}\n");
}

TEST_F(Probe, AHelperThatIsGoneIsStartedAgain) {
    probe();
    ASSERT_EQ(started().size(), 1u);
    ::kill(started()[0], SIGKILL);
    ASSERT_TRUE(process_gone(started()[0]));
    fs::remove(box.rooted(paths::kDesktopHelperSocket));
    EXPECT_TRUE(probe().permissions_granted);
    EXPECT_EQ(started().size(), 2u);
}

TEST_F(Probe, GrantsMapToTheirNotices) {
    answer(permissions(true, false, 2));
    auto c = probe();
    EXPECT_TRUE(c.capture_available);
    EXPECT_FALSE(c.input_available || c.permissions_granted);
    EXPECT_EQ(c.display_count, 2u);
    EXPECT_EQ(c.unavailable_reason,
              "macOS Accessibility permission is not granted to Tarq Agent in the logged-in user's session.");
    EXPECT_EQ(c.diagnostic_code, "macos.accessibility_permission_missing");
}

TEST_F(Probe, WithoutScreenRecordingTheHelperIsEndedForAFreshStart) {
    answer(permissions(false, false, 0));
    auto c = probe();
    EXPECT_FALSE(c.capture_available || c.permissions_granted);
    EXPECT_TRUE(c.clipboard_available);
    EXPECT_EQ(c.unavailable_reason,
              "macOS Screen Recording permission is not granted to Tarq Agent in the logged-in user's session.");
    EXPECT_EQ(c.diagnostic_code, "macos.screen_recording_permission_required");
    EXPECT_FALSE(owner.get());
    ASSERT_EQ(started().size(), 1u);
    EXPECT_TRUE(process_gone(started()[0]));
    EXPECT_FALSE(fs::exists(box.rooted(paths::kDesktopHelperSocket)));
    probe();
    EXPECT_EQ(started().size(), 2u);
}

TEST_F(Probe, AnswerFailures) {
    const std::string prefix = "macOS console-user desktop helper unavailable: ";
    settings.answer_limit = 200ms;
    answer("silent");
    EXPECT_EQ(reason(), prefix + "macOS desktop helper did not respond to QueryPermissions within 200ms");
    answer(R"({"type":"ack"})");
    EXPECT_EQ(reason(), prefix + "unexpected macOS helper capability response: Ack");
    answer(R"({"type":"error","message":"capture broke"})");
    EXPECT_EQ(reason(), prefix + "capture broke");
    answer(R"({"type":"permissions"})");
    EXPECT_EQ(reason(), prefix + "decoding helper response: missing field `state` at line 1 column 22");
    EXPECT_EQ(started().size(), 1u);  // the same helper answered each time
}

TEST_F(Probe, StartFailures) {
    settings.start_deadline = 300ms;
    const std::string never = (box.dir() / "never").string();
    testing::write_file(never, "#!/bin/sh\nexit 0\n");
    fs::permissions(never, fs::perms(0755));
    settings.executable = never;
    EXPECT_EQ(reason(), "macOS console-user desktop helper unavailable: timed out waiting for macOS desktop helper "
                        "to start: connecting to macOS desktop helper socket: No such file or directory (os error 2)");
    EXPECT_FALSE(owner.get());
    fs::remove(box.tools() / "launchctl");
    EXPECT_EQ(reason(), "macOS console-user desktop helper unavailable: spawning macOS desktop helper for uid " +
                            std::to_string(uid) + ": No such file or directory (os error 2)");
}

TEST_F(Probe, AListenerOfAnotherUserIsNotTrusted) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the helper as another user";
    console("u1", uid, 65533);
    settings.start_deadline = 2s;  // long enough for the helper to come up even on a loaded machine
    EXPECT_EQ(reason(), "macOS console-user desktop helper unavailable: timed out waiting for macOS desktop helper "
                        "to start: connecting to macOS desktop helper socket: helper socket peer uid 65533 is not "
                        "the console user's uid " + std::to_string(uid));
    EXPECT_EQ(count_lines(state / "requests"), 0u);
}

TEST_F(Probe, AUserSwitchEndsTheOldUsersHelper) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run helpers as two users";
    probe();
    ASSERT_EQ(started().size(), 1u);
    console("u2", 65533);
    EXPECT_TRUE(probe().permissions_granted);
    EXPECT_TRUE(process_gone(started()[0]));
    ASSERT_EQ(started().size(), 2u);
    ASSERT_TRUE(owner.get());
    EXPECT_EQ(owner.get()->user, "u2");
    EXPECT_EQ(owner.get()->uid, 65533u);
}

TEST_F(Probe, TheAgentsOwnHelperRoleAnswersWithoutGrantsHere) {
    settings.executable = fs::path(TARQ_BIN_DIR) / "tarq-agent";
    auto c = probe();
    EXPECT_EQ(c.diagnostic_code, "macos.screen_recording_permission_required");
    EXPECT_FALSE(c.capture_available || c.permissions_granted || c.input_available);
    EXPECT_EQ(c.display_count, 0u);
    EXPECT_FALSE(owner.get());  // ended so that a later grant is seen by a fresh helper
    EXPECT_FALSE(fs::exists(box.rooted(paths::kDesktopHelperSocket)));
}

TEST_F(Probe, WatcherSendsOnlyChangesThatCountAndStopsWithItsSession) {
    settings.watch_interval = 20ms;
    answer(permissions(true, false, 1));
    std::vector<RemoteDesktopCapabilities> sent;
    std::atomic<bool> open = true;
    auto send = [&](RemoteDesktopCapabilities c) -> boost::asio::awaitable<bool> {
        if (open) sent.push_back(std::move(c));
        co_return open;
    };
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, macos_helper::capabilities_watcher(send, settings), boost::asio::use_future);
    std::thread runner([&] { io.run(); });
    auto requests = [&] { return count_lines(state / "requests"); };
    auto wait_requests = [&](size_t n) {
        for (int i = 0; i < 500 && requests() < n; ++i) std::this_thread::sleep_for(10ms);
    };
    wait_requests(3);
    answer(permissions(true, true, 1));  // granted now
    wait_requests(requests() + 3);
    answer(permissions(true, true, 3));  // one more display
    wait_requests(requests() + 3);
    open = false;                         // the session ends
    answer(permissions(true, false, 3));
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    io.stop();
    runner.join();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[0].permissions_granted);
    EXPECT_EQ(sent[0].display_count, 1u);
    EXPECT_EQ(sent[1].display_count, 3u);
}

}  // namespace
}  // namespace tarq
