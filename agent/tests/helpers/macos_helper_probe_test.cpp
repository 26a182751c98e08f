// The daemon's probe against a scripted desktop helper started through fake launchctl and sudo. Run as root, the
// fake sudo really switches to the console user's (unprivileged) uid, so the peer check sees real credentials.
// What the test acts on (the helpers' pids, which its teardown kills) is written by the fake launchctl, which runs
// as the test's user, into a directory only that user can write; the helpers, running as other users, write only
// what they heard into a directory of their own. The fake tools and helpers find their folders through TARQ_...
// variables: of the daemon's environment only those (with the search path and the locale) reach a console session.
#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <cstring>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "helpers/daemon/macos_helper_probe.hpp"
#include "helpers/macos_helper_channel.hpp"
#include "common/paths.hpp"
#include "platform/standin_desktop.hpp"
#include "testing/poll_until.hpp"
#include "testing/processes.hpp"
#include "testing/runner.hpp"
#include "testing/sandbox.hpp"
#include "testing/scoped_env.hpp"

#include "python_helper_socket.hpp"

namespace tarq {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using macos_helper::ProbeSettings;

// A desktop helper that listens at the socket the state directory's `socket` names (the console user's), answers
// each request with what its `answer` holds ("silent": nothing), and notes what it heard.
std::string fake_helper_script() {
    return R"(#!/usr/bin/python3
import os, socket
state = os.environ['TARQ_FAKE_HELPER_STATE']
heard = os.path.join(os.environ['TARQ_FAKE_HELPER_HEARD'], 'requests.%d' % os.getuid())
path = open(os.path.join(state, 'socket')).read()
try:
    os.unlink(path)
except OSError:
    pass
s = socket.socket(socket.AF_UNIX)
s.bind(path)
os.chmod(path, 0o600)
s.listen(8)
if os.environ.get('TARQ_FAKE_HELPER_HANDS_OVER'):
    # The listener goes; a process of its own keeps the socket and answers, as a planted socket would.
    if os.fork():
        os._exit(0)
    os.setsid()
)" + testing::python_request_loop(R"(            with open(heard, 'a') as f:
                f.write(line.decode() + '\n')
            answer = open(os.path.join(state, 'answer')).read().strip()
            if answer != 'silent':
                c.sendall(answer.encode() + b'\n')
)");
}

std::string permissions(bool screen, bool access, int displays) {
    auto b = [](bool v) { return v ? "true" : "false"; };
    return std::string(R"({"type":"permissions","state":{"screen_recording":)") + b(screen) +
           R"(,"accessibility":)" + b(access) + R"(,"input_monitoring":)" + b(access) +
           R"(,"display_count":)" + std::to_string(displays) + "}}";
}

// Whether `pid` is still one of this test's fake helpers (and not a process that reused the number).
bool is_fake_helper(pid_t pid, const fs::path& helper) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return cmdline.find(helper.string()) != std::string::npos;
}

// Polls until a connect to the unix socket at `path` succeeds, or `timeout` passes.
bool wait_connectable(const fs::path& path, std::chrono::milliseconds timeout) {
    return testing::poll_until(
        [&] {
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
            const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            ::close(fd);
            return connected;
        },
        timeout, 20ms);
}

// Whether `pid` is no process at all, not even a zombie: alive or a zombie both mean nobody has ended and reaped it.
class Probe : public ::testing::Test {
protected:
    void SetUp() override {
        uid = ::geteuid() == 0 ? 65534 : ::getuid();
        if (uid < 500) GTEST_SKIP() << "needs root or a regular user to act as the console user";
        state = box.dir() / "state";
        heard = box.dir() / "heard";
        fs::create_directories(state);
        fs::create_directories(heard);
        fs::create_directories(box.rooted("/tmp"));
        for (const auto& d : {box.dir(), box.root(), box.tools(), state}) fs::permissions(d, fs::perms(0755));
        testing::write_file(state / "starts", "");
        // Helpers of two users each write their own file here; nothing read from it is acted on.
        fs::permissions(heard, fs::perms(01777));
        fs::permissions(box.rooted("/tmp"), fs::perms(01777));
        ::setenv("TARQ_FAKE_HELPER_STATE", state.c_str(), 1);
        ::setenv("TARQ_FAKE_HELPER_HEARD", heard.c_str(), 1);
        box.fake_tool("stat", "cat \"$TARQ_FAKE_HELPER_STATE/user\"");
        box.fake_tool("id", "cat \"$TARQ_FAKE_HELPER_STATE/uid\"");
        // Each exec keeps the process id, so the pid recorded here is the helper's.
        box.fake_tool("launchctl", "printf '%s\\n' \"$@\" >> \"$TARQ_FAKE_HELPER_STATE/launches\"\n"
                                   "echo \"$$ $2\" >> \"$TARQ_FAKE_HELPER_STATE/starts\"\n"
                                   "shift 2; p=$1; shift; exec \"$TARQ_TOOL_DIR/$(basename \"$p\")\" \"$@\"");
        box.fake_tool("sudo", "shift 2\nu=$(cat \"$TARQ_FAKE_HELPER_STATE/run_uid\")\n"
                              "if [ \"$(id -u)\" = 0 ]; then exec setpriv --reuid=\"$u\" --regid=\"$u\" "
                              "--clear-groups \"$@\"; fi\nexec \"$@\"");
        helper = box.dir() / "fake-helper";
        testing::write_file(helper, fake_helper_script());
        fs::permissions(helper, fs::perms(0755));
        console("u1", uid);
        answer(permissions(true, true, 0));
        settings.executable = helper;
        settings.owner = &owner;
    }
    void TearDown() override {
        for (pid_t pid : started())
            if (pid > 1 && is_fake_helper(pid, helper)) ::kill(pid, SIGKILL);
        ::unsetenv("TARQ_FAKE_HELPER_STATE");
        ::unsetenv("TARQ_FAKE_HELPER_HEARD");
    }
    // Every request the helpers heard, those of each user together.
    std::string requests() {
        std::string all;
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(heard)) files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        for (const auto& f : files) all += testing::read_file(f);
        return all;
    }
    size_t request_count() {
        auto text = requests();
        return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    void console(const std::string& user, uint32_t console_uid, std::optional<uint32_t> runs_as = std::nullopt) {
        testing::write_file(state / "user", user + "\n");
        testing::write_file(state / "uid", std::to_string(console_uid) + "\n");
        testing::write_file(state / "run_uid", std::to_string(runs_as.value_or(console_uid)));
        testing::write_file(state / "socket", macos_helper::socket_path(console_uid).string());
    }
    // Replaced whole, so that a helper answering meanwhile reads the old answer or the new one, never half of one.
    void answer(const std::string& line) {
        testing::write_file(state / "answer.new", line);
        fs::rename(state / "answer.new", state / "answer");
    }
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
    RemoteDesktopCapabilities probe() { return testing::run_to_end(macos_helper::probe_capabilities(settings)); }
    std::string reason() {
        auto c = probe();
        EXPECT_EQ(c.diagnostic_code, "macos.console_user_helper_unavailable");
        EXPECT_FALSE(c.capture_available || c.input_available || c.clipboard_available || c.permissions_granted);
        return c.unavailable_reason.value_or("");
    }

    testing::Sandbox box;
    uint32_t uid = 0;
    fs::path state, heard, helper;
    macos_helper::DesktopHelperOwner owner;
    ProbeSettings settings;
};

TEST_F(Probe, NoConsoleUserStartsNothing) {
    fs::remove(state / "user");
    owner.set({"old", 777, {}});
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
    EXPECT_EQ(requests(), "{\"type\":\"query_permissions\"}\n{\"type\":\"query_permissions\"}\n");
}

TEST_F(Probe, AHelperThatIsGoneIsStartedAgain) {
    probe();
    ASSERT_EQ(started().size(), 1u);
    ::kill(started()[0], SIGKILL);
    ASSERT_TRUE(testing::wait_process_gone(started()[0], 20s));
    fs::remove(macos_helper::socket_path(uid));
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
    EXPECT_TRUE(testing::wait_process_gone(started()[0], 20s));
    EXPECT_FALSE(fs::exists(macos_helper::socket_path(uid)));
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

// A helper program under the sandbox that runs `body`.
TEST_F(Probe, StartFailures) {
    const std::string prefix = "macOS console-user desktop helper unavailable: ";
    struct Case {
        const char* name;
        std::string program;  // the helper's script
        std::chrono::milliseconds deadline;
        std::string reason;
    };
    const Case cases[] = {
        {"socket missing", "#!/bin/sh\nexec sleep 60\n", 300ms,
         "timed out waiting for macOS desktop helper to start: connecting to macOS desktop helper socket: No such "
         "file or directory (os error 2)"},
        // Well inside the deadline: a helper that is gone is not waited for.
        {"exits", "#!/bin/sh\nexit 3\n", 120s,
         "macOS desktop helper exited before it could be reached: exit status: 3"},
        {"killed", "#!/bin/sh\nkill -TERM $$\n", 120s,
         "macOS desktop helper exited before it could be reached: signal: 15 (SIGTERM)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto program = box.dir() / (std::string("helper-") + std::to_string(&c - cases));
        testing::write_file(program, c.program);
        fs::permissions(program, fs::perms(0755));
        settings.executable = program;
        settings.start_deadline = c.deadline;
        const auto before = started().size();
        const auto begun = std::chrono::steady_clock::now();
        EXPECT_EQ(reason(), prefix + c.reason);
        EXPECT_LT(std::chrono::steady_clock::now() - begun, 60s);
        EXPECT_FALSE(owner.get());
        ASSERT_EQ(started().size(), before + 1);
        // Ended and reaped by the probe: no zombie is left for anyone else to collect.
        EXPECT_TRUE(testing::wait_process_vanished(started().back(), 20s));
        EXPECT_FALSE(owner.launched_pid());
    }
    fs::remove(box.tools() / "launchctl");
    EXPECT_EQ(reason(), prefix + "spawning macOS desktop helper for uid " + std::to_string(uid) +
                            ": No such file or directory (os error 2)");
}

// The fault seen as root: the helper comes up, but as another uid than the one the console-user lookup gives. Each
// probe ends the helper it could not trust before the next probe starts another, so at most one is ever alive. Only
// root, or the daemon's own account when it is not root, can listen in the console user's socket folder.
TEST_F(Probe, AHelperThatFailsTheCheckIsEndedBeforeTheNextIsStarted) {
    const bool root = ::geteuid() == 0;
    const uint32_t reported = root ? uid : uid + 1;
    const uint32_t runs_as = root ? 0 : uid;
    console("u1", reported, runs_as);
    // Each probe waits out the whole deadline; the helper must have bound its socket by then, on a loaded machine too.
    settings.start_deadline = 3s;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reason(), "macOS console-user desktop helper unavailable: timed out waiting for macOS desktop "
                            "helper to start: connecting to macOS desktop helper socket: helper socket peer uid " +
                                std::to_string(runs_as) + " is not the console user's uid " + std::to_string(reported));
        ASSERT_EQ(started().size(), static_cast<size_t>(i + 1));
        EXPECT_TRUE(testing::wait_process_vanished(started().back(), 20s));
    }
    EXPECT_FALSE(owner.launched_pid());
    EXPECT_EQ(request_count(), 0u);
}

// A probe whose io_context stops while it waits for its helper (the session that ran it ended) leaves no helper.
TEST_F(Probe, AProbeStoppedWhileItsHelperStartsEndsThatHelper) {
    const auto slow = box.dir() / "slow-helper";
    testing::write_file(slow, "#!/bin/sh\nexec sleep 60\n");
    fs::permissions(slow, fs::perms(0755));
    settings.executable = slow;
    {
        testing::Runner runner;
        runner.spawn(macos_helper::probe_capabilities(settings));
        // The launch is known to the owner a moment before the launched program has noted itself.
        testing::poll_until([&] { return owner.launched_pid() && !started().empty(); }, 20s, 10ms);
        ASSERT_TRUE(owner.launched_pid());
        ASSERT_EQ(started().size(), 1u);
    }
    EXPECT_TRUE(testing::wait_process_vanished(started()[0], 20s));
    EXPECT_FALSE(owner.launched_pid());
}

// Probes that overlap (a new session's greeting and the watcher of the one before) share one launched helper.
TEST_F(Probe, OverlappingProbesNeverKeepTwoHelpers) {
    const auto slow = box.dir() / "slow-helper";
    testing::write_file(slow, "#!/bin/sh\nexec sleep 60\n");
    fs::permissions(slow, fs::perms(0755));
    settings.executable = slow;
    settings.start_deadline = 3s;
    std::atomic<bool> done = false;
    auto probing = [&] {
        for (int i = 0; i < 2; ++i) probe();
    };
    std::thread a(probing), b(probing);
    size_t most = 0;
    std::thread watch([&] {
        while (!done) {
            size_t alive = 0;
            for (pid_t pid : started())
                if (!testing::process_gone(pid)) ++alive;
            most = std::max(most, alive);
            std::this_thread::sleep_for(5ms);
        }
    });
    a.join();
    b.join();
    done = true;
    watch.join();
    // Two probes that overlap share a launch, so how many there were depends on the timing: one per round at least.
    EXPECT_GE(started().size(), 2u);
    EXPECT_LE(started().size(), 4u);
    EXPECT_LE(most, 1u);
    for (pid_t pid : started()) EXPECT_TRUE(testing::wait_process_vanished(pid, 20s));
}

// A helper that runs as another account than the console user's cannot even listen in the folder of the console
// user's socket: that folder is the console user's alone.
TEST_F(Probe, AHelperOfAnotherAccountCannotListenAtTheConsoleUsersSocket) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the helper as another user";
    console("u1", uid, 65533);
    EXPECT_EQ(reason(), "macOS console-user desktop helper unavailable: macOS desktop helper exited before it could "
                        "be reached: exit status: 1");
    EXPECT_FALSE(fs::exists(macos_helper::socket_path(uid)));
    EXPECT_EQ(request_count(), 0u);
}

TEST_F(Probe, AUserSwitchEndsTheOldUsersHelper) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run helpers as two users";
    probe();
    ASSERT_EQ(started().size(), 1u);
    console("u2", 65533);
    EXPECT_TRUE(probe().permissions_granted);
    EXPECT_TRUE(testing::wait_process_gone(started()[0], 20s));
    ASSERT_EQ(started().size(), 2u);
    ASSERT_TRUE(owner.get());
    EXPECT_EQ(owner.get()->user, "u2");
    EXPECT_EQ(owner.get()->uid, 65533u);
}

// A helper the probe did not launch (one left from before a restart, or whatever the user put at the socket) answers
// without Screen Recording: it is ended only when, at that moment, it is still that user's desktop helper. The
// listener's number names whoever has it by then: a root process that took it up is never signalled.
TEST_F(Probe, OnlyThatUsersOwnDesktopHelperIsEverSignalled) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);  // the listener's heir comes to this process, which ends it
    answer(permissions(false, true, 0));
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        bool hands_over;  // the listener exits and leaves its socket to a process of its own
        bool ended;
    };
    const std::string python = "/usr/bin/python3";
    const Case cases[] = {
        {"the user's desktop helper", {python, helper.string(), "macos-desktop-helper"}, false, true},
        {"another program of the user", {python, helper.string(), "something-else"}, false, false},
        {"a root process on the number of a listener gone since", {python, helper.string(), "macos-desktop-helper"},
         true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<testing::ScopedEnv> hand_over;
        if (c.hands_over) {
            if (::geteuid() != 0) continue;  // only root can have a process take up a given number
            hand_over.emplace("TARQ_FAKE_HELPER_HANDS_OVER", "1");
        }
        // As the daemon left the folder when it last started a helper.
        auto socket = macos_helper::prepare_socket_folder(uid);
        ASSERT_TRUE(socket.ok()) << socket.error().chain_text();
        fs::remove(*socket);
        const pid_t listener = testing::spawn_as(uid, c.argv);
        ASSERT_GT(listener, 0);
        ASSERT_TRUE(wait_connectable(*socket, 20s));
        pid_t watched = listener;
        if (c.hands_over) {
            ASSERT_EQ(::waitpid(listener, nullptr, 0), listener);
            // A root process that looks like a helper in all but its user takes the listener's number.
            watched = testing::spawn_with_pid(listener, {python, "-c", "import time; time.sleep(600)",
                                                         "macos-desktop-helper"});
            if (watched < 0) GTEST_SKIP() << "a process cannot be given a number here: " << std::strerror(errno);
        }
        EXPECT_EQ(probe().diagnostic_code, "macos.screen_recording_permission_required");
        EXPECT_TRUE(started().empty());  // it reached what was at the socket
        EXPECT_FALSE(owner.get());
        if (c.ended) {
            EXPECT_TRUE(testing::wait_process_gone(watched, 20s));
        } else {
            EXPECT_FALSE(testing::process_gone(watched));
        }
        ::kill(watched, SIGKILL);
        ::waitpid(watched, nullptr, 0);
        for (auto [pid, state] : testing::children_of(::getpid()))
            if (is_fake_helper(pid, helper)) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
    }
}

// The agent's own role answers for the stand-in desktop, the one the remote helper captures: both grants and its
// one display, and the helper serves the next probe too. Without Screen Recording it is ended at each probe.
TEST_F(Probe, TheAgentsOwnHelperRoleAnswersForTheStandInDesktop) {
    settings.executable = fs::path(TARQ_BIN_DIR) / "tarq-agent";
    box.fake_tool("sw_vers", "echo 14.4.1");
    auto c = probe();
    EXPECT_TRUE(c.capture_available && c.permissions_granted && c.input_available) << c.unavailable_reason.value_or("");
    EXPECT_EQ(c.display_count, 1u);
    EXPECT_FALSE(c.unavailable_reason || c.diagnostic_code);
    EXPECT_TRUE(owner.get());
    EXPECT_TRUE(probe().capture_available);
    EXPECT_EQ(started().size(), 1u);
    ASSERT_TRUE(owner.launched_pid());
    const pid_t first = *owner.launched_pid();

    testing::ScopedEnv refused(platform::macos::kStandInScreenRecordingEnv.data(), "denied");
    fs::remove(macos_helper::socket_path(uid));  // the next probe starts a helper that sees the setting
    owner.end_launched();
    EXPECT_TRUE(testing::wait_process_vanished(first, 20s));
    c = probe();
    EXPECT_EQ(c.diagnostic_code, "macos.screen_recording_permission_required");
    EXPECT_FALSE(c.capture_available || c.permissions_granted);
    EXPECT_TRUE(c.input_available);
    EXPECT_EQ(c.display_count, 0u);
    EXPECT_FALSE(owner.get());  // ended so that a later grant is seen by a fresh helper
    EXPECT_FALSE(owner.launched_pid());
    EXPECT_FALSE(fs::exists(macos_helper::socket_path(uid)));
    EXPECT_EQ(started().size(), 2u);
}

// Lets the console-user lookup go on only from the probe's own thread, and only once that thread is free.
boost::asio::awaitable<RemoteDesktopCapabilities> probe_releasing_from_its_thread(ProbeSettings settings,
                                                                                  fs::path go) {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::post(executor, [go] { testing::write_file(go, ""); });
    co_return co_await macos_helper::probe_capabilities(settings);
}

// The probe's tools and launches run on the blocking pool: while the console-user lookup waits for its tool, the
// probe's one worker thread serves other work (here, the work the tool waits for).
TEST_F(Probe, ItsBlockingStepsLeaveItsThreadFree) {
    box.fake_tool("stat", "while [ ! -e \"$TARQ_FAKE_HELPER_STATE/go\" ]; do sleep 0.01; done\n"
                          "cat \"$TARQ_FAKE_HELPER_STATE/user\"");
    testing::Runner runner(1);
    auto done = runner.start(probe_releasing_from_its_thread(settings, state / "go"));
    // Held on its thread, the lookup would wait for its tool's 30 s deadline and find no console user.
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    auto c = done.get();
    EXPECT_TRUE(c.permissions_granted) << c.unavailable_reason.value_or("");
    EXPECT_EQ(started().size(), 1u);
}

// Its session stops the watcher by cancelling it. Wherever the watcher waits, it ends at once and cleanly (nothing
// escapes it as a failure), and a helper it launched and did not reach goes with it.
TEST_F(Probe, ACancelledWatcherEndsAtOnceAndLeavesNoHelperItLaunched) {
    namespace asio = boost::asio;
    const auto slow = box.dir() / "slow-helper";
    testing::write_file(slow, "#!/bin/sh\nexec sleep 60\n");
    fs::permissions(slow, fs::perms(0755));
    struct Case {
        const char* name;
        bool reaches_helper;  // false: it waits for a helper that never comes up
    };
    const Case cases[] = {{"waiting for its helper to come up", false}, {"waiting for the helper's answer", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings.executable = c.reaches_helper ? helper : slow;
        settings.start_deadline = 120s;
        settings.answer_limit = 120s;
        answer("silent");
        const auto before = started().size();
        const auto heard = request_count();
        auto send = [](RemoteDesktopCapabilities) -> asio::awaitable<bool> { co_return true; };
        testing::Runner runner;
        auto strand = asio::make_strand(runner.executor());
        asio::cancellation_signal cancel;  // used on the strand only
        auto done = asio::co_spawn(strand, macos_helper::capabilities_watcher(send, settings),
                                   asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
        auto waiting = [&] {
            return c.reaches_helper ? request_count() == heard : !owner.launched_pid() || started().size() == before;
        };
        for (int i = 0; i < 2000 && waiting(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_FALSE(waiting());
        asio::post(strand, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
        ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
        EXPECT_NO_THROW(done.get());
        if (!c.reaches_helper) {
            EXPECT_TRUE(testing::wait_process_vanished(started().back(), 20s));
            EXPECT_FALSE(owner.launched_pid());
        }
    }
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
    testing::Runner runner;
    auto done = runner.start(macos_helper::capabilities_watcher(send, settings));
    auto wait_requests = [&](size_t n) {
        testing::poll_until([&] { return request_count() >= n; }, 5s, 10ms);
    };
    wait_requests(3);
    answer(permissions(true, true, 1));  // granted now
    wait_requests(request_count() + 3);
    answer(permissions(true, true, 3));  // one more display
    wait_requests(request_count() + 3);
    open = false;                         // the session ends
    answer(permissions(true, false, 3));
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    runner.stop();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[0].permissions_granted);
    EXPECT_EQ(sent[0].display_count, 1u);
    EXPECT_EQ(sent[1].display_count, 3u);
}

}  // namespace
}  // namespace tarq
