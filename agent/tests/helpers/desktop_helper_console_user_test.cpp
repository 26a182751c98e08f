// The built daemon with its desktop helper started through the console-user launch stand-ins, as `make run` starts
// it: run as root, the helpers run as another local account (nobody). One helper serves every probe of the run,
// with standard streams of its own; without Screen Recording each probe starts a fresh one; and a root process that
// took up the number of a planted socket's listener is never signalled; what a planted socket answers reaches the
// server bounded and escaped.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <pwd.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "console_user_daemon.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "helpers/daemon/macos_helper_probe.hpp"
#include "helpers/macos_helper_channel.hpp"
#include "platform/standin_desktop.hpp"
#include "testing/local_user.hpp"
#include "testing/scoped_env.hpp"

#include "python_helper_socket.hpp"

namespace tarq {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::WsPeer;
using testing::WsServer;

constexpr auto kProbesWait = testing::kConsoleDaemonWait;  // for what takes a few probes on an idle machine

// A socket planted by the console user at the path its first argument names: its listener leaves it to a process
// of its own and exits, and that process answers every request as a helper without Screen Recording would.
std::string planter_script() {
    return R"(#!/usr/bin/python3
import os, socket, sys
path = sys.argv[1]
s = socket.socket(socket.AF_UNIX)
s.bind(path)
os.chmod(path, 0o600)
s.listen(8)
if os.fork():
    os._exit(0)
os.setsid()
answer = b'{"type":"permissions","state":{"screen_recording":false,"accessibility":true,' \
         b'"input_monitoring":true,"display_count":0}}\n'
)" + testing::python_request_loop("            c.sendall(answer)\n");
}

std::string fd_target(pid_t pid, int fd) {
    std::error_code ec;
    auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
    return ec ? "" : target.string();
}

// The real uid in /proc/PID/status.
std::optional<uint32_t> real_uid_of(pid_t pid) {
    std::istringstream in(testing::read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("Uid:")) return static_cast<uint32_t>(std::stoul(line.substr(4)));
    return std::nullopt;
}

// The environment of a process, from /proc.
std::map<std::string, std::string> environment_of(pid_t pid) {
    std::map<std::string, std::string> env;
    std::istringstream in(testing::read_file("/proc/" + std::to_string(pid) + "/environ"));
    for (std::string entry; std::getline(in, entry, '\0');) {
        const auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return env;
}

// `text` as a python string literal.
std::string py_text(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return out + "'";
}

// Runs `argv` as `uid` and waits for it; its exit status, or -1.
int run_as(uid_t uid, const std::vector<std::string>& argv) {
    const pid_t pid = testing::spawn_as(uid, argv);
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

bool capability_set(const wire::Value& capabilities, const char* name) {
    const auto* v = capabilities.find(name);
    return v && v->kind() == wire::Value::Kind::boolean && v->as_bool();
}

class ConsoleUserDesktopHelper : public testing::ConsoleUserDaemon {
protected:
    void SetUp() override {
        ConsoleUserDaemon::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        env.emplace_back(std::make_unique<testing::ScopedEnv>(macos_helper::kProbeIntervalEnv.data(), "200"));
        env.emplace_back(std::make_unique<testing::ScopedEnv>("TARQ_LOG", "info,tarq_agent::macos_helper=debug"));
    }

    // The desktop helpers launched so far, in launch order.
    std::vector<pid_t> desktop_helpers() const { return helpers(std::string(macos_helper::kRole)); }
    size_t answered() const {
        std::error_code ec;
        if (!fs::exists(helper_log(), ec)) return 0;
        return testing::count_of(testing::read_file(helper_log()), "answered helper request");
    }

    // The console user's socket, in its folder as the daemon leaves it when it starts a helper (the test is the
    // daemon's account).
    std::string prepared_socket() const {
        auto path = macos_helper::prepare_socket_folder(console_uid);
        EXPECT_TRUE(path.ok()) << path.error().chain_text();
        return path.ok() ? path->string() : std::string();
    }

    // The capabilities of the daemon's greeting.
    wire::Value start_agent() {
        if (!start_daemon()) return {};
        auto hello = peer->frames().empty() ? std::nullopt : std::optional(peer->frames().front());
        if (!hello || hello->type() != "hello") return {};
        auto greeting = testing::frame_json(*hello);
        const auto* capabilities = greeting.find("capabilities");
        return capabilities ? *capabilities : wire::Value{};
    }
};

TEST_F(ConsoleUserDesktopHelper, OneHelperServesEveryProbeWithStreamsOfItsOwn) {
    auto capabilities = start_agent();
    ASSERT_TRUE(capabilities.is_object()) << agent->output();
    // The greeting tells what the stand-in desktop offers, as the remote helper finds it.
    EXPECT_TRUE(capability_set(capabilities, "capture_available") && capability_set(capabilities, "input_available") &&
                capability_set(capabilities, "permissions_granted"))
        << peer->frames().front().data;
    const auto* displays = capabilities.find("display_count");
    ASSERT_TRUE(displays && displays->kind() == wire::Value::Kind::u64) << peer->frames().front().data;
    EXPECT_EQ(displays->as_u64(), 1u);
    EXPECT_FALSE(capabilities.find("unavailable_reason") && !capabilities.find("unavailable_reason")->is_null());

    // Many probes later the first helper still serves them all.
    ASSERT_TRUE(eventually_within([&] { return answered() >= 8; }, kProbesWait)) << testing::read_file(helper_log());
    const auto helpers = desktop_helpers();
    ASSERT_EQ(helpers.size(), 1u) << agent->output();
    const pid_t helper = helpers[0];
    ASSERT_FALSE(testing::process_gone(helper));
    EXPECT_EQ(real_uid_of(helper), console_uid);

    // Nothing of the daemon's: its input and output are the null device, its errors go to the helper log.
    EXPECT_EQ(fd_target(helper, 0), "/dev/null");
    EXPECT_EQ(fd_target(helper, 1), "/dev/null");
    EXPECT_EQ(fd_target(helper, 2), helper_log().string());
    const std::string daemon_output = fd_target(agent->pid(), 1);
    ASSERT_FALSE(daemon_output.empty());
    for (int fd : {0, 1, 2}) EXPECT_NE(fd_target(helper, fd), daemon_output) << "fd " << fd;
    EXPECT_NE(testing::read_file(helper_log()).find("macOS desktop helper listening"), std::string::npos);
    EXPECT_EQ(agent->output().find("macOS desktop helper listening"), std::string::npos) << agent->output();
    // Nothing changed, so nothing was reported after the greeting.
    for (const auto& frame : peer->frames()) EXPECT_NE(frame.type(), "capabilities_update") << frame.data;
}

TEST_F(ConsoleUserDesktopHelper, TheHelperGetsAShortListOfTheDaemonsEnvironmentAndNoSecret) {
    // Root's environment is not the console user's: a secret in it would be readable by every process of that user.
    env.emplace_back(std::make_unique<testing::ScopedEnv>("AWS_SECRET_ACCESS_KEY", "daemon-secret-1"));
    env.emplace_back(std::make_unique<testing::ScopedEnv>("SSH_AUTH_SOCK", "/tmp/daemon-secret-2"));
    ASSERT_TRUE(start_agent().is_object()) << agent->output();
    // Serving probes, the helper is past its launch's execs: its environment is the program's own.
    ASSERT_TRUE(eventually_within([&] { return answered() >= 1; }, kProbesWait)) << testing::read_file(helper_log());
    const auto helpers = desktop_helpers();
    ASSERT_FALSE(helpers.empty()) << agent->output();
    const auto seen = environment_of(helpers[0]);
    ASSERT_FALSE(seen.empty());

    const std::set<std::string> fixed = {"PATH", "HOME", "LANG", "TZ", "NO_COLOR", "TERM", "SHELL", "USER", "LOGNAME",
                                         "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"};
    for (const auto& [name, value] : seen) {
        EXPECT_TRUE(fixed.contains(name) || name.starts_with("TARQ_") || name.starts_with("LC_")) << name;
        EXPECT_EQ(value.find("daemon-secret"), std::string::npos) << name;
    }
    // What the helper needs does arrive: the search path, the run's folders and settings, its own account.
    const auto value_of = [&](const std::string& name) {
        auto it = seen.find(name);
        return it == seen.end() ? std::string("<unset>") : it->second;
    };
    EXPECT_EQ(value_of("PATH"), std::getenv("PATH"));
    EXPECT_EQ(value_of("TARQ_ROOT"), sandbox.root().string());
    EXPECT_EQ(value_of("TARQ_TOOL_DIR"), sandbox.tools().string());
    EXPECT_EQ(value_of("TARQ_LOG"), "info,tarq_agent::macos_helper=debug");
    const passwd* account = ::getpwuid(console_uid);
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(value_of("USER"), account->pw_name);
    EXPECT_EQ(value_of("LOGNAME"), account->pw_name);
}

TEST_F(ConsoleUserDesktopHelper, WithoutScreenRecordingEachProbeStartsAFreshHelper) {
    env.emplace_back(std::make_unique<testing::ScopedEnv>(platform::macos::kStandInScreenRecordingEnv.data(), "denied"));
    auto capabilities = start_agent();
    ASSERT_TRUE(capabilities.is_object()) << agent->output();
    const auto* code = capabilities.find("diagnostic_code");
    ASSERT_TRUE(code && code->is_string()) << agent->output();
    EXPECT_EQ(code->as_string(), "macos.screen_recording_permission_required");
    EXPECT_FALSE(capability_set(capabilities, "capture_available") || capability_set(capabilities, "permissions_granted"));
    EXPECT_TRUE(capability_set(capabilities, "input_available"));

    ASSERT_TRUE(eventually_within([&] { return desktop_helpers().size() >= 3; }, kProbesWait)) << agent->output();
    const auto helpers = desktop_helpers();
    // Each helper that answered was ended and reaped by the daemon before the next was started.
    for (size_t i = 0; i + 1 < helpers.size(); ++i)
        EXPECT_TRUE(testing::wait_process_vanished(helpers[i], 20s)) << "helper " << helpers[i] << " left behind";
}

// The fault reproduced against the root daemon: the console user plants a socket whose listener exits, a root
// process takes up the listener's number, and the probe that reaches the socket learns that number from its peer
// credentials. The daemon signals what it holds, never that number.
TEST_F(ConsoleUserDesktopHelper, ARootProcessOnAPlantedListenersNumberIsNeverSignalled) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for another account and for a given process number";
    const fs::path planter = sandbox.dir() / "planter";
    testing::write_file(planter, planter_script());
    fs::permissions(planter, fs::perms(0755));
    const pid_t listener = testing::spawn_as(console_uid, {"/usr/bin/python3", planter.string(), prepared_socket()});
    ASSERT_GT(listener, 0);
    int status = -1;
    ASSERT_EQ(::waitpid(listener, &status, 0), listener);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // A root process that looks like a desktop helper in all but its user takes the number.
    const pid_t bystander = testing::spawn_with_pid(
        listener, {"/usr/bin/python3", "-c", "import time; time.sleep(600)", std::string(macos_helper::kRole)});
    if (bystander < 0) GTEST_SKIP() << "a process cannot be given a number here: " << std::strerror(errno);
    ASSERT_EQ(bystander, listener);

    auto capabilities = start_agent();
    ASSERT_TRUE(capabilities.is_object()) << agent->output();
    const auto* code = capabilities.find("diagnostic_code");
    ASSERT_TRUE(code && code->is_string()) << agent->output();
    EXPECT_EQ(code->as_string(), "macos.screen_recording_permission_required");  // the planted socket answered
    // The daemon then gave up that socket and started a helper of its own, which answers the probes after it.
    ASSERT_TRUE(eventually_within([&] { return answered() >= 3; }, kProbesWait)) << agent->output();
    EXPECT_EQ(desktop_helpers().size(), 1u);
    auto state = testing::process_state(bystander);
    ASSERT_TRUE(state) << agent->output();
    EXPECT_NE(*state, 'Z') << agent->output();
    ::kill(bystander, SIGKILL);
    ::waitpid(bystander, nullptr, 0);
}

// Another local account races the daemon for the helper socket's place, as it could while the socket had a fixed
// name in the shared temporary folder: over and over it plants a folder that is not empty, or a socket of its own,
// at that old name, and at every place on the way to the socket now (the daemon's folder of sockets, the console
// user's folder in it, the socket itself, a folder beside the console user's). It can create nothing but at the old
// name, so no helper start fails: without Screen Recording every probe starts a fresh helper, and each answers.
TEST_F(ConsoleUserDesktopHelper, AnotherAccountRacingForTheSocketsPlaceNeverKeepsTheHelperOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for another account";
    env.emplace_back(std::make_unique<testing::ScopedEnv>(platform::macos::kStandInScreenRecordingEnv.data(), "denied"));
    const uid_t stranger = console_uid - 1;
    const fs::path socket = macos_helper::socket_path(console_uid);
    const fs::path old_place = sandbox.rooted("/tmp/tarq-macos-helper.sock");
    const std::vector<std::string> places = {old_place.string(), socket.parent_path().parent_path().string(),
                                             socket.parent_path().string(), socket.string(),
                                             (socket.parent_path().parent_path() / std::to_string(stranger)).string()};
    const fs::path racer = sandbox.dir() / "racer";
    testing::write_file(racer, R"(#!/usr/bin/python3
import os, socket, sys, time
held = []
turn = 0
while True:
    for place in sys.argv[1:]:
        if os.path.lexists(place):
            continue
        turn += 1
        try:
            if turn % 2:
                os.mkdir(place)
                with open(os.path.join(place, 'note'), 'w') as f:
                    f.write('planted')
            else:
                s = socket.socket(socket.AF_UNIX)
                s.bind(place)
                s.listen(8)
                held.append(s)
        except OSError:
            pass
    time.sleep(0.0002)
)");
    fs::permissions(racer, fs::perms(0755));
    std::vector<std::string> argv = {"/usr/bin/python3", racer.string()};
    argv.insert(argv.end(), places.begin(), places.end());
    const pid_t racing = testing::spawn_as(stranger, argv);
    ASSERT_GT(racing, 0);
    struct stat st {};
    ASSERT_TRUE(eventually_within([&] { return ::lstat(old_place.c_str(), &st) == 0; }, 20s));
    ASSERT_EQ(st.st_uid, stranger);  // the racer is at work

    auto capabilities = start_agent();
    ASSERT_TRUE(capabilities.is_object()) << agent->output();
    const auto* code = capabilities.find("diagnostic_code");
    ASSERT_TRUE(code && code->is_string()) << agent->output();
    EXPECT_EQ(code->as_string(), "macos.screen_recording_permission_required")
        << peer->frames().front().data << "\n" << agent->output() << testing::read_file(helper_log());
    // Helper after helper binds its socket and answers, the racer at work all the while.
    EXPECT_TRUE(eventually_within([&] { return answered() >= 6; }, kProbesWait))
        << agent->output() << testing::read_file(helper_log());
    EXPECT_GE(desktop_helpers().size(), 6u);
    EXPECT_FALSE(testing::process_gone(racing));
    EXPECT_EQ(agent->output().find("macOS desktop helper unavailable"), std::string::npos) << agent->output();
    EXPECT_EQ(testing::read_file(helper_log()).find("binding helper socket"), std::string::npos)
        << testing::read_file(helper_log());
    // Nothing of the racer's is on the way to the socket.
    for (const auto& dir : {socket.parent_path().parent_path(), socket.parent_path()}) {
        std::error_code ec;
        for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, console_uid) << it->path();
        }
        EXPECT_FALSE(ec) << dir << ": " << ec.message();
    }
    ::kill(racing, SIGKILL);
    ::waitpid(racing, nullptr, 0);
}

// The helpers' log lies in the shared temporary folder. Another account's file there, made first, neither silences the
// helpers nor keeps what it was given to say: the log the helpers write is the console user's own, and no other
// account can add to it or empty it.
TEST_F(ConsoleUserDesktopHelper, TheHelpersLogIsTheConsoleUsersAloneWhoeverMadeThePathFirst) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for another account";
    const uid_t stranger = console_uid - 1;
    const std::string log = helper_log().string();
    const std::string plant = "import os\nfd = os.open(" + py_text(log) +
                              ", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)\nos.fchmod(fd, 0o666)\n"
                              "os.write(fd, b'FORGED: helper says all is well\\n')\n";
    ASSERT_EQ(run_as(stranger, {"/usr/bin/python3", "-c", plant}), 0);

    ASSERT_TRUE(start_agent().is_object()) << agent->output();
    // The helpers' own lines reach it.
    ASSERT_TRUE(eventually_within([&] { return answered() >= 1; }, 30s))
        << agent->output() << testing::read_file(helper_log());
    struct stat st {};
    ASSERT_EQ(::lstat(log.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, console_uid);
    EXPECT_EQ(st.st_mode & 0077, 0u) << std::oct << st.st_mode;
    EXPECT_EQ(testing::read_file(log).find("FORGED"), std::string::npos);
    // Another account can neither append to it nor empty it.
    for (const char* mode : {"a", "w"}) {
        const std::string attempt =
            "import sys\ntry:\n    open(" + py_text(log) + ", '" + mode + "')\nexcept OSError:\n"
            "    sys.exit(3)\n";
        EXPECT_EQ(run_as(stranger, {"/usr/bin/python3", "-c", attempt}), 3) << mode;
    }
    EXPECT_NE(testing::read_file(log).find("answered helper request"), std::string::npos);
}

// A socket planted by the console user whose listener answers every request with `answer` (a python bytes
// expression), left on its own connection as it is.
std::string answering_script(const std::string& answer) {
    return R"(#!/usr/bin/python3
import os, socket, sys
path = sys.argv[1]
s = socket.socket(socket.AF_UNIX)
s.bind(path)
os.chmod(path, 0o600)
s.listen(8)
answer = )" + answer + R"(
while True:
    c, _ = s.accept()
    try:
        c.recv(4096)
        c.sendall(answer)
    except OSError:
        pass  # the daemon stopped reading
    c.close()
)";
}

// The answer of a process at the helper socket is the console user's text on its way to the server: the greeting's
// reason holds it escaped as the log escapes it and within a few hundred bytes, and an answer longer than any
// answer can need is not read.
class PlantedAnswer : public ConsoleUserDesktopHelper {
protected:
    // The greeting's unavailable_reason while the planted socket answers `answer`.
    std::string reason_for(const std::string& answer) {
        const fs::path planted = sandbox.dir() / "answering";
        testing::write_file(planted, answering_script(answer));
        fs::permissions(planted, fs::perms(0755));
        const fs::path socket = prepared_socket();
        listener = testing::spawn_as(console_uid, {"/usr/bin/python3", planted.string(), socket.string()});
        EXPECT_GT(listener, 0);
        std::error_code ec;
        EXPECT_TRUE(eventually_within([&] { return fs::exists(socket, ec); }, 20s));
        auto capabilities = start_agent();
        EXPECT_TRUE(capabilities.is_object()) << agent->output();
        const auto* reason = capabilities.find("unavailable_reason");
        EXPECT_TRUE(reason && reason->is_string()) << agent->output();
        return reason && reason->is_string() ? reason->as_string() : "";
    }
    void TearDown() override {
        if (listener > 0) {
            ::kill(listener, SIGKILL);
            ::waitpid(listener, nullptr, 0);
        }
        ConsoleUserDesktopHelper::TearDown();
    }
    pid_t listener = -1;
    static constexpr std::string_view kPrefix = "macOS console-user desktop helper unavailable: ";
};

TEST_F(PlantedAnswer, AnErrorsMessageReachesTheServerEscapedAndBounded) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for another account";
    // Reordering, a line feed and a terminal control, then 2 KiB of text.
    const std::string reason = reason_for(
        R"(b'{"type":"error","message":"\\u202eevil\\n\\u001b[2J' + b'x' * 2048 + b'"}\n')");
    EXPECT_LE(reason.size(), text::kMaxForeignTextBytes) << reason;
    EXPECT_TRUE(reason.starts_with(std::string(kPrefix) + "\\u{202e}evil\\n\\u{1b}[2Jxxx")) << reason;
    // The raw reason's bytes: U+202E is three, "evil", the line feed, the escape, "[2J", the text.
    const std::string whole = std::to_string(kPrefix.size() + 3 + 4 + 1 + 1 + 3 + 2048);
    EXPECT_TRUE(reason.ends_with(" of " + whole + " bytes]")) << reason;
    EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
    EXPECT_EQ(reason.find('\x1b'), std::string::npos) << reason;
    EXPECT_EQ(reason.find("\u202e"), std::string::npos) << reason;
}

TEST_F(PlantedAnswer, AnAnswerLongerThanAnyAnswerCanNeedIsNotRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for another account";
    const std::string reason = reason_for(R"(b'{"type":"error","message":"' + b'y' * (8 << 20) + b'"}\n')");
    EXPECT_EQ(reason, std::string(kPrefix) + "reading helper response: line longer than 65536 bytes");
}

}  // namespace
}  // namespace tarq
