// `make run` as a newcomer meets it: scripts/main-job run as a user would, against the built programs (and `make run`
// itself on a terminal), and its parts: the log lines as it shows them and the set-up step on a machine that lacks
// packages.
#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../operations/daemon_fixture.hpp"
#include "common/base64.hpp"
#include "common/child_process.hpp"
#include "testing/agent_run.hpp"
#include "../remote_desktop/hub_client.hpp"
#include "../remote_desktop/ws_test_client.hpp"
#include "testing/operator_hub.hpp"
#include "testing/local_user.hpp"
#include "testing/poll_until.hpp"
#include "testing/processes.hpp"
#include "testing/scoped_env.hpp"

namespace tarq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kScripts = fs::path(TARQ_SOURCE_DIR) / "scripts";

std::string text_member(const wire::Value& v, std::string_view key) {
    const auto* m = v.find(key);
    return m && m->is_string() ? m->as_string() : std::string{};
}

// The JSON of the first line that starts with `prefix`, or none.
std::optional<wire::Value> json_after(const std::string& output, const std::string& prefix) {
    for (size_t at = 0; at < output.size();) {
        size_t end = output.find('\n', at);
        if (end == std::string::npos) end = output.size();
        std::string_view line(output.data() + at, end - at);
        if (line.starts_with(prefix)) {
            auto v = wire::parse(line.substr(prefix.size()));
            if (!v.ok()) return std::nullopt;
            return std::move(v).value();
        }
        at = end + 1;
    }
    return std::nullopt;
}

TEST(AgentLines, EachLineIsMarkedAsItsSourcesWarningsStandOutAndNothingPassesRaw) {
    testing::Sandbox box;
    const std::string long_line(40000, 'a');
    struct Case {
        std::string what, source, in;
        std::optional<std::string> out;  // none: left out
    } cases[] = {
        {"an INFO line", "agent", "2026-01-01T10:00:00.000001Z  INFO connected url=ws://x", "agent |  2026-01-01T10:00:00.000001Z  INFO connected url=ws://x"},
        {"a WARN line", "agent", "2026-01-01T10:00:00.000001Z  WARN slow", "agent !! 2026-01-01T10:00:00.000001Z  WARN slow"},
        {"an ERROR line", "agent", "2026-01-01T10:00:00.000001Z ERROR failed", "agent !! 2026-01-01T10:00:00.000001Z ERROR failed"},
        {"a WARN in the message only", "agent", "2026-01-01T10:00:00.000001Z  INFO WARN x", "agent |  2026-01-01T10:00:00.000001Z  INFO WARN x"},
        {"terminal escapes", "agent", "a\x1b[2J\x1b]0;t\x07 b", "agent |  a\\x1b[2J\\x1b]0;t\\x07 b"},
        {"a carriage return and a forged line's start", "agent", "x\rserver -> {}", "agent |  x\\x0dserver -> {}"},
        {"a C1 control and DEL", "agent", "a\xc2\x9b" "1m\x7f", "agent |  a\\xc2\\x9b1m\\x7f"},
        {"bytes that are not UTF-8, and UTF-8 that is", "agent", "\xff\xfe é", "agent |  \\xff\\xfe é"},
        {"bidirectional controls, and a character beside them that is none", "agent",
         "name\u202egpj.exe \u2066x\u2069 \u061c \u200f \u2010",
         "agent |  name\\xe2\\x80\\xaegpj.exe \\xe2\\x81\\xa6x\\xe2\\x81\\xa9 \\xd8\\x9c \\xe2\\x80\\x8f \u2010"},
        {"the empty line the enrollment ends with", "agent", "", std::nullopt},
        {"a line of blanks", "agent", "  \t", std::nullopt},
        {"a line longer than the daemon's own limit", "agent", long_line,
         "agent |  " + long_line.substr(0, 16384) + " [cut at 16384 bytes, 23616 more left out]"},
        {"a helper's INFO line", "helper", "2026-01-01T10:00:00.000001Z  INFO started", "helper |  2026-01-01T10:00:00.000001Z  INFO started"},
        {"a helper's WARN line", "helper", "2026-01-01T10:00:00.000001Z  WARN no input", "helper !! 2026-01-01T10:00:00.000001Z  WARN no input"},
        {"what a helper's tool wrote", "helper", "sudo: \x1b[31mdenied", "helper |  sudo: \\x1b[31mdenied"},
    };
    for (const std::string source : {"agent", "helper"}) {
        std::string input;
        std::vector<std::pair<std::string, std::string>> expected;  // what, line
        for (const auto& c : cases) {
            if (c.source != source) continue;
            input += c.in + "\n";
            if (c.out) expected.emplace_back(c.what, *c.out);
        }
        std::vector<std::string> args{(kScripts / "agent-lines").string()};
        if (source != "agent") args.push_back(source);
        testing::AgentProcess filter("/usr/bin/python3", args, box.dir() / ("out-" + source), input);
        ASSERT_EQ(filter.wait_exit(30s), 0) << filter.output();
        std::istringstream lines(filter.output());
        for (const auto& [what, out] : expected) {
            SCOPED_TRACE(what);
            std::string line;
            ASSERT_TRUE(std::getline(lines, line));
            EXPECT_EQ(line, out);
        }
        std::string extra;
        EXPECT_FALSE(std::getline(lines, extra)) << "a line no case gave: " << extra;
    }
}

class MakeRun : public testing::DaemonFixture {
protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        // The run's folders are made where /tmp would hold them: in a folder every account may pass through.
        fs::permissions(sandbox.dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
    }
    // Waits until no process of the run is left; how many are.
    static long long processes_left() {
        testing::poll_until([] { return testing::count_live_descendants(::getpid()) == 0; }, 20s, 50ms);
        return testing::count_live_descendants(::getpid());
    }
};

const std::regex kStopped(R"(\nstopped the agent \(pid \d+\)( with its helpers \([^)]*\))? and the test server )"
                          R"(\(pid \d+\); the run's temporary folders are removed\n$)");

TEST_F(MakeRun, ShowsAGreetingAMacWouldSendTheAgentsAndHelpersLogsAndKeepsItsFilesToItsUser) {
    testing::AgentProcess run("/bin/bash", {(kScripts / "main-job").string(), TARQ_BIN_DIR}, sandbox.dir() / "run.out");
    ASSERT_TRUE(run.wait_for_output("\nagent -> {\"type\":\"patch_scan\"", 90s)) << run.output();
    ASSERT_TRUE(run.wait_for_output("agent -> heartbeat: 1 (more are summed up once a minute)", 30s)) << run.output();
    // The desktop helper the greeting's probe started logs its start.
    ASSERT_TRUE(run.wait_for_output("\nhelper |  ", 30s)) << run.output();
    const std::string out = run.output();

    // The greeting as JSON, whole, its token left out.
    auto hello = json_after(out, "agent -> ");
    ASSERT_TRUE(hello) << out;
    EXPECT_EQ(text_member(*hello, "type"), "hello");
    EXPECT_EQ(text_member(*hello, "device_token"), "(not shown)");
    EXPECT_NE(hello->find("capabilities"), nullptr);
    // The console user among the local accounts, and a patch scan that found nothing to update and failed nowhere.
    const bool root = ::geteuid() == 0;
    const std::string console_user = root ? "nobody" : std::string(::getenv("USER") ? ::getenv("USER") : "");
    const auto listed = std::regex(R"("users":\[\{"username":")" + (root ? console_user : std::string("[^\"]+")) +
                                   R"(","is_current":true\}\])");
    EXPECT_TRUE(std::regex_search(out, listed)) << out;
    std::smatch scan;
    ASSERT_TRUE(std::regex_search(out, scan, std::regex("agent -> (\\{\"type\":\"patch_scan\"[^\\n]*)"))) << out;
    EXPECT_EQ(scan[1].str().find("error"), std::string::npos) << scan[1];
    EXPECT_NE(scan[1].str().find(R"("patches":[])"), std::string::npos) << scan[1];
    // The daemon's own lines and the helpers', each marked as theirs; no message shown raw in between.
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\nagent \|  \S+Z  INFO )"))) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\nhelper \|  \S+Z  INFO macOS desktop helper listening )")))
        << out;
    EXPECT_EQ(out.find(R"({"type":"heartbeat")"), std::string::npos) << out;
    EXPECT_EQ(out.find("Hello {"), std::string::npos) << out;
    // The enrollment's exchange comes before what the enrollment printed of it, and no line is empty but for its mark.
    const size_t asked = out.find("\nenroll -> {"), answered = out.find("\nenroll <- {"),
                 printed = out.find("\nagent |  enrolled as device test-device-1\n");
    ASSERT_NE(printed, std::string::npos) << out;
    EXPECT_LT(asked, answered) << out;
    EXPECT_LT(answered, printed) << out;
    EXPECT_FALSE(std::regex_search(out, std::regex(R"(\n(agent|helper) (\||!!) *\n)"))) << out;
    // How to reach the page from another machine, and what works that way, beside its address.
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(/#key=[0-9a-f]+\n  \(from another machine: ssh -L (\d+):127\.0\.0\.1:\1 )"
                                                  R"([^\n]*WebCodecs and Relay work so, WebRTC only on this machine\)\n)")))
        << out;
    // A healthy run warns of nothing.
    EXPECT_EQ(out.find("\nagent !! "), std::string::npos) << out;
    EXPECT_EQ(out.find("\nhelper !! "), std::string::npos) << out;

    // The run's own folder, with the page's key in the test server's output, is its user's alone.
    std::optional<fs::path> own;
    for (const auto& entry : fs::directory_iterator(tmp_dir()))
        if (fs::exists(entry.path() / "server.out")) own = entry.path();
    ASSERT_TRUE(own) << "no folder of the run's own under " << tmp_dir();
    struct stat st{};
    ASSERT_EQ(::stat(own->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    const std::string key_file = (*own / "server.out").string();
    ASSERT_NE(testing::read_file(key_file).find("#key="), std::string::npos);
    if (root) {
        auto readable = testing::output_as_user([&] { return std::to_string(::access(key_file.c_str(), R_OK)); });
        EXPECT_EQ(readable, "-1") << "another account reads the page's key";
    }

    // Ctrl-C is how the run ends: a clean end that says what it stopped, leaving nothing behind. The agent goes
    // before its server, so it reports no lost connection.
    ::kill(-run.pid(), SIGINT);
    EXPECT_EQ(run.wait_exit(30s), 0) << run.output();
    const std::string ended = run.output().substr(out.size());
    EXPECT_TRUE(std::regex_search(ended, kStopped)) << ended;
    EXPECT_EQ(ended.find("agent run failed"), std::string::npos) << ended;
    EXPECT_TRUE(fs::is_empty(tmp_dir())) << "the run's folders are left";
    EXPECT_EQ(processes_left(), 0) << "a process of the run outlived it:\n" << testing::describe_live_descendants(::getpid());
    EXPECT_EQ(run.output().find("Traceback"), std::string::npos) << run.output();
}

// Run as root from a checkout the console user cannot open (a clone in /root is 0700), the helpers, which run as
// that user, still start: a page's session streams pictures.
TEST_F(MakeRun, AsRootFromAFolderTheConsoleUserCannotOpenASessionStreams) {
    if (::geteuid() != 0) GTEST_SKIP() << "only a run as root starts its helpers as another account";
    const fs::path checkout = sandbox.dir() / "root-clone";
    fs::create_directories(checkout / "build" / "bin");
    fs::permissions(checkout, fs::perms::owner_all);
    for (const char* program : {"tarq-agent", "tarq-test-server"})
        fs::copy_file(fs::path(TARQ_BIN_DIR) / program, checkout / "build" / "bin" / program);
    ASSERT_EQ(testing::output_as_user([&] { return std::to_string(::access(checkout.c_str(), X_OK)); }), "-1");

    // Started from the clone, as make starts it there.
    testing::AgentProcess run("/bin/bash",
                              {"-c", "cd \"$0\" && exec bash \"$1\" build/bin", checkout.string(),
                               (kScripts / "main-job").string()},
                              sandbox.dir() / "run.out");
    ASSERT_TRUE(run.wait_for_output("agent -> heartbeat: 1", 90s)) << run.output();
    std::smatch page;
    const std::string out = run.output();
    ASSERT_TRUE(std::regex_search(out, page, std::regex(R"(\n  (http://127\.0\.0\.1:\d+/#key=[0-9a-f]+)\n)"))) << out;
    testing::WsTestClient operator_page(testing::operator_socket_url(page[1]));
    ASSERT_TRUE(operator_page.connected());
    operator_page.send(testing::send_frame(
        "test-device-1", R"({"type":"remote_desktop_relay_request","session_id":"clone-1","target_width":320,)"
                         R"("target_height":180,"target_fps":5})"));
    std::string answer;
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         answer.empty() && std::chrono::steady_clock::now() < until;) {
        auto relayed = operator_page.next_of_type("agent_message", 1s);
        const auto* message = relayed ? relayed->find("message") : nullptr;
        if (!message || !message->is_object()) continue;
        const std::string type = testing::text_of(*message, "type");
        if (type == "remote_desktop_frame" || type == "remote_desktop_closed") answer = type;
    }
    EXPECT_EQ(answer, "remote_desktop_frame") << run.output();
    EXPECT_EQ(run.output().find("exit status: 126"), std::string::npos) << run.output();

    operator_page.send(testing::send_frame(
        "test-device-1", R"({"type":"remote_desktop_close","session_id":"clone-1","reason":"operator_closed"})"));
    ::kill(-run.pid(), SIGINT);
    EXPECT_EQ(run.wait_exit(30s), 0) << run.output();
    EXPECT_EQ(processes_left(), 0) << "a process of the run outlived it:\n" << testing::describe_live_descendants(::getpid());
}

// A program on a terminal of its own (a pseudo-terminal whose session it leads), as a user runs it there: what the
// terminal shows, and what the user types.
class Terminal {
public:
    // Everything is made before the fork: the child only execs.
    Terminal(std::vector<std::string> argv, std::vector<std::string> env) : argv_(std::move(argv)), env_(std::move(env)) {
        auto args = pointers(argv_), envp = pointers(env_);
        pid_ = ::forkpty(&fd_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            ::execvpe(args[0], args.data(), envp.data());
            ::_exit(127);
        }
    }
    ~Terminal() {
        if (fd_ >= 0) ::close(fd_);
        if (pid_ > 0 && status_ == -1) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool started() const { return pid_ > 0 && fd_ >= 0; }
    pid_t pid() const { return pid_; }
    void type(std::string_view keys) { ASSERT_EQ(::write(fd_, keys.data(), keys.size()), ssize_t(keys.size())); }
    // Reads what the terminal shows until `done` holds of what it showed since `from` (with none: until every
    // process of the terminal has closed it) or `timeout` passes; false when that never came.
    bool read_until(const std::function<bool(std::string_view)>& done, size_t from, std::chrono::milliseconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (!done || !done(std::string_view(shown_).substr(std::min(from, shown_.size())))) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left <= 0ms) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return !done;
            shown_.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    bool read_until(const std::string& text, std::chrono::milliseconds timeout, size_t from = 0) {
        return read_until([&](std::string_view s) { return s.find(text) != std::string_view::npos; }, from, timeout);
    }
    // The terminal closed (a hang-up, as when its window is closed).
    void hang_up() {
        ::close(fd_);
        fd_ = -1;
    }
    // The program's exit status as waitpid gives it; -1 when it has not ended within `timeout`.
    int wait_exit(std::chrono::milliseconds timeout) {
        return testing::poll_until([&] { return ::waitpid(pid_, &status_, WNOHANG) == pid_; }, timeout, 50ms) ? status_
                                                                                                                : -1;
    }
    // What it showed, with carriage returns as spaces.
    std::string shown() const {
        std::string out = shown_;
        for (auto& c : out)
            if (c == '\r') c = ' ';
        return out;
    }
    size_t size() const { return shown_.size(); }

private:
    static std::vector<char*> pointers(std::vector<std::string>& strings) {
        std::vector<char*> out;
        for (auto& text : strings) out.push_back(text.data());
        out.push_back(nullptr);
        return out;
    }
    std::vector<std::string> argv_, env_;
    pid_t pid_ = -1;
    int fd_ = -1;
    int status_ = -1;
    std::string shown_;
};

// `make run` as a user runs it on a terminal, its build step finding nothing to do: its cmake is a stand-in, the
// programs are built.
class MakeRunOnATerminal : public MakeRun {
protected:
    void SetUp() override {
        MakeRun::SetUp();
        fs::create_directories(stand_ins);
        testing::write_file(stand_ins / "cmake", "#!/bin/sh\nexit 0\n");
        fs::permissions(stand_ins / "cmake", fs::perms::owner_all);
        // A make of the user's own, not one of the make that may be running these tests.
        env.push_back("PATH=" + stand_ins.string() + ":" + (::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin"));
        env.push_back("PS1=" + kPrompt);
        for (char** e = environ; *e; ++e) {
            const std::string_view v(*e);
            if (!v.starts_with("PATH=") && !v.starts_with("MAKEFLAGS=") && !v.starts_with("MFLAGS=") &&
                !v.starts_with("MAKELEVEL=") && !v.starts_with("PS1="))
                env.emplace_back(v);
        }
    }
    std::string make_run() const {
        return "make --no-print-directory -C " + std::string(TARQ_SOURCE_DIR) + " -o configure run BUILD=" +
               fs::path(TARQ_BIN_DIR).parent_path().string();
    }
    // An interactive shell on a terminal of its own, at its prompt.
    std::unique_ptr<Terminal> shell() {
        auto t = std::make_unique<Terminal>(std::vector<std::string>{"bash", "--norc", "--noprofile", "-i"}, env);
        EXPECT_TRUE(t->started());
        EXPECT_TRUE(t->read_until(kPrompt, 30s)) << t->shown();
        return t;
    }
    // Types `line` at the shell's prompt and waits until the run it starts is up.
    static void start_run(Terminal& t, const std::string& line) {
        const size_t from = t.size();
        t.type(line + "\n");
        ASSERT_TRUE(t.read_until("agent -> heartbeat: 1", 90s, from)) << t.shown();
    }
    // Types `exit` once the shell shows its prompt after `from`; whether the shell ended.
    static bool leave(Terminal& t, size_t from) {
        if (!t.read_until(kPrompt, 60s, from)) return false;
        t.type("exit\n");
        return t.wait_exit(30s) != -1;
    }

    static inline const std::string kPrompt = "tarq-test-prompt$ ";
    const fs::path stand_ins = sandbox.dir() / "stand-ins";
    std::vector<std::string> env;
};

// `make run` on a terminal, as a newcomer types it: Ctrl-C ends it, and make reports no failure.
TEST_F(MakeRunOnATerminal, CtrlCOnTheTerminalEndsMakeRunWithStatusZero) {
    std::vector<std::string> args{"make", "--no-print-directory", "-C", TARQ_SOURCE_DIR, "-o", "configure", "run",
                                  "BUILD=" + fs::path(TARQ_BIN_DIR).parent_path().string()};
    Terminal make(args, env);
    ASSERT_TRUE(make.started());
    EXPECT_TRUE(make.read_until("agent -> heartbeat: 1", 90s)) << make.shown();
    make.type("\x03");  // Ctrl-C, as typed
    EXPECT_TRUE(make.read_until(nullptr, 0, 60s)) << make.shown();
    const int status = make.wait_exit(30s);
    const std::string shown = make.shown();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "make ended with " << status << ":\n" << shown;
    EXPECT_EQ(shown.find("make: ***"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\nstopped the agent (pid "), std::string::npos) << shown;
    EXPECT_EQ(processes_left(), 0) << "a process of the run outlived it:\n" << testing::describe_live_descendants(::getpid());
}

// The run's output kept as people keep it, in a file or through `tee`, typed at a shell: Ctrl-C still ends
// everything the run started, the run says so (the last line reaches the file too), every command of the line
// ends with status 0, and nothing of the run is left. One case per test: each is a whole run.
struct KeptOutput {
    std::string what, redirection;  // the redirection names the file as FILE
    size_t commands;
    bool file_has_the_end;  // the run's last line is in the file (else on the terminal)
};
void PrintTo(const KeptOutput& c, std::ostream* os) { *os << c.what; }
class MakeRunWithItsOutputKept : public MakeRunOnATerminal, public ::testing::WithParamInterface<KeptOutput> {};

TEST_P(MakeRunWithItsOutputKept, CtrlCEndsTheRunAndEverythingItStarted) {
    const auto& c = GetParam();
    const std::string kept = (sandbox.dir() / "kept.log").string();
    auto t = shell();
    ASSERT_NO_FATAL_FAILURE(start_run(*t, make_run() + " " + std::regex_replace(c.redirection, std::regex("FILE"), kept)));
    const size_t from = t->size();
    t->type("\x03");  // Ctrl-C, as typed
    ASSERT_TRUE(t->read_until(kPrompt, 60s, from)) << t->shown();
    const size_t asked = t->size();
    t->type("echo \"status: ${PIPESTATUS[*]} :end\"\n");
    ASSERT_TRUE(t->read_until(" :end\r\n", 30s, asked)) << t->shown();
    const std::string ended = t->shown().substr(from);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(ended, m, std::regex(R"(status: ([0-9 ]+) :end)"))) << ended;
    EXPECT_EQ(m[1].str(), c.commands == 1 ? "0" : "0 0") << ended;
    EXPECT_EQ(ended.find("make: ***"), std::string::npos) << ended;
    const std::string log = testing::read_file(kept);
    EXPECT_EQ(log.find("make: ***"), std::string::npos) << log;
    EXPECT_EQ(log.find("Traceback"), std::string::npos) << log;
    if (c.file_has_the_end) EXPECT_TRUE(std::regex_search(log, kStopped)) << "the run's last line\n" << log;
    else EXPECT_NE(ended.find("\nstopped the agent (pid "), std::string::npos) << ended;
    ASSERT_TRUE(leave(*t, asked)) << t->shown();
    EXPECT_EQ(processes_left(), 0) << "a process of the run outlived it:\n" << testing::describe_live_descendants(::getpid());
    EXPECT_TRUE(fs::is_empty(tmp_dir())) << "the run's folders are left";
}

INSTANTIATE_TEST_SUITE_P(Kept, MakeRunWithItsOutputKept,
                         ::testing::Values(KeptOutput{"StandardErrorToAFile", "2>FILE", 1, false},
                                           KeptOutput{"BothThroughTeeI", "2>&1 | tee -i FILE", 2, true},
                                           KeptOutput{"StandardOutputThroughTee", "| tee FILE", 2, true}),
                         [](const auto& test) { return test.param.what; });

// What one run shows as it goes: the lines after `from` that the terminal shows, carriage returns dropped.
std::string shown_since(const Terminal& t, size_t from) { return std::regex_replace(t.shown().substr(from), std::regex(" \n"), "\n"); }

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

// The base64 texts of a terminal's output in `shown`, decoded and joined.
std::string terminal_text(const std::string& shown, const std::string& session) {
    std::string out;
    const std::regex chunk("agent -> \\{\"type\":\"terminal_output\",[^\\n]*\"session_id\":\"" + session +
                           "\",\"data_base64\":\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(shown.begin(), shown.end(), chunk); it != std::sregex_iterator(); ++it)
        if (auto bytes = base64::decode((*it)[1].str()); bytes.ok()) out += *bytes;
    return out;
}

// The run's output kept in a file others may read (`| tee`), as people keep it: the line it prints to send an order
// from a shell works for its own account, and the answer shows in the run; another account that reads the file, key
// and all, is refused and steers nothing. A terminal ordered for another account is that account's where the run can
// switch to it (as root), and is refused by name where it cannot. A clipboard set over a session lands in the run's
// own folders, not in the account's home.
TEST_F(MakeRunOnATerminal, ItsOrderLineWorksForItsAccountAndTheKeptOutputSteersNothingForAnother) {
    const bool root = ::geteuid() == 0;
    const fs::path kept = sandbox.dir() / "kept.log";
    env.push_back("HISTFILE=" + (sandbox.dir() / "shell-history").string());
    auto t = shell();
    ASSERT_NO_FATAL_FAILURE(start_run(*t, make_run() + " 2>&1 | tee " + kept.string()));
    std::smatch m;
    std::string log = testing::read_file(kept);
    ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(\n  ((\S+)/tarq-test-server order '([^']+)' ('[^\n]+'))\n)")))
        << log;
    const std::string printed_line = m[1], page = m[3], order = m[4];
    EXPECT_NE(order.find(R"("type":"run_script")"), std::string::npos) << order;
    const std::string self = ::getpwuid(::geteuid())->pw_name;
    auto sh = [](const std::string& line, bool as_nobody) {
        child_process::Command c{.program = "/bin/sh", .args = {"-c", line}};
        if (as_nobody) c.args = {"-c", "exec setpriv --reuid=nobody --regid=nogroup --clear-groups -- sh -c \"$0\"", line};
        c.timeout = 30s;
        return child_process::run(c);
    };

    // The line as printed, typed into another shell of the same account.
    size_t from = t->size();
    auto sent = sh(printed_line, false);
    ASSERT_TRUE(sent.ok()) << sent.error().chain_text();
    EXPECT_EQ(sent->exit_code, 0) << sent->stderr_text;
    EXPECT_TRUE(sent->stdout_text.starts_with("sent run_script to test-device-1; ")) << sent->stdout_text;
    EXPECT_TRUE(t->read_until(R"("stream":"stdout","chunk":")" + self + R"(\n")", 30s, from)) << shown_since(*t, from);
    EXPECT_TRUE(t->read_until(R"(agent -> {"type":"script_result","step_id":"s1","exit_code":0,)", 30s, from))
        << shown_since(*t, from);

    if (root) {
        // Another account reads the kept file, the key in it, and sends the same order from a copy of the server's
        // program it can run.
        ASSERT_EQ(testing::output_as_user([&] { return std::to_string(::access(kept.c_str(), R_OK)); }), "0");
        const auto program = testing::runnable_by_every_account(fs::path(TARQ_BIN_DIR) / "tarq-test-server",
                                                                sandbox.dir() / "for-others");
        from = t->size();
        auto refused = sh(program.string() + " order '" + page + "' " +
                              std::regex_replace(order, std::regex("\"s1\""), "\"by-another\""),
                          true);
        ASSERT_TRUE(refused.ok()) << refused.error().chain_text();
        EXPECT_EQ(refused->exit_code, 1) << refused->stdout_text;
        EXPECT_TRUE(refused->stderr_text.starts_with("error: the server refused the operator connection")) << refused->stderr_text;
        EXPECT_TRUE(t->read_until(R"(-- operator connection refused: from the account "nobody" (uid 65534), which this)"
                                  R"( server takes no operator from)", 30s, from))
            << shown_since(*t, from);
    }

    // A terminal for another account: root's run opens it as that account; another's says why it cannot.
    from = t->size();
    const std::string user = root ? "daemon" : "root";
    const std::string base = (fs::path(TARQ_BIN_DIR) / "tarq-test-server").string() + " order '" + page + "' ";
    ASSERT_EQ(sh(base + "'{\"type\":\"terminal_request\",\"session_id\":\"t1\",\"user\":\"" + user + "\"}'", false)->exit_code, 0);
    if (root) {
        ASSERT_TRUE(t->read_until(R"("session_id":"t1","data_base64":")", 30s, from)) << shown_since(*t, from);
        // "echo as-$(id -un)-end" typed into it
        ASSERT_EQ(sh(base + "'{\"type\":\"terminal_input\",\"session_id\":\"t1\",\"data_base64\":\"ZWNobyBhcy0kKGlkIC11bikt"
                            "ZW5kCg==\"}'", false)->exit_code, 0);
        EXPECT_TRUE(t->read_until([](std::string_view shown) {
            return terminal_text(std::string(shown), "t1").find("as-daemon-end\r\n") != std::string::npos;
        }, from, 30s))
            << terminal_text(shown_since(*t, from), "t1");
        ASSERT_EQ(sh(base + "'{\"type\":\"terminal_close\",\"session_id\":\"t1\"}'", false)->exit_code, 0);
    } else {
        EXPECT_TRUE(t->read_until("sudo: cannot run a command as root: only root runs commands as another account, and "
                                  "this is " + self, 30s, from))
            << shown_since(*t, from);
    }

    // A clipboard set over a session of the page's.
    testing::WsTestClient operator_page(testing::operator_socket_url(page));
    ASSERT_TRUE(operator_page.connected());
    operator_page.send(testing::send_frame(
        "test-device-1", R"({"type":"remote_desktop_relay_request","session_id":"clip-1","target_width":320,)"
                         R"("target_height":180,"target_fps":5})"));
    // Input once its pictures come, as the page sends it.
    std::vector<std::string> seen;
    auto next_of = [&](const std::string& type) -> std::optional<wire::Value> {
        for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
            auto relayed = operator_page.next_of_type("agent_message", 1s);
            const auto* message = relayed ? relayed->find("message") : nullptr;
            if (!message || !message->is_object()) continue;
            seen.push_back(testing::text_of(*message, "type"));
            if (seen.back() == type) return *message;
        }
        return std::nullopt;
    };
    ASSERT_TRUE(next_of("remote_desktop_frame")) << joined(seen);
    operator_page.send(testing::send_frame(
        "test-device-1", R"({"type":"remote_desktop_input","session_id":"clip-1","events":[{"kind":"clipboard_set",)"
                         R"("text":"set from the page"}]})"));
    operator_page.send(testing::send_frame("test-device-1", R"({"type":"get_remote_clipboard","session_id":"clip-1"})"));
    const auto read_back = next_of("remote_clipboard");
    ASSERT_TRUE(read_back) << joined(seen);
    EXPECT_EQ(testing::text_of(*read_back, "text"), "set from the page");

    from = t->size();
    t->type("\x03");  // Ctrl-C, as typed
    ASSERT_TRUE(t->read_until(kPrompt, 60s, from)) << t->shown();
    ASSERT_TRUE(leave(*t, from)) << t->shown();
    EXPECT_EQ(processes_left(), 0) << "a process of the run outlived it:\n" << testing::describe_live_descendants(::getpid());
    std::vector<std::string> in_home;
    for (const auto& entry : fs::recursive_directory_iterator(home_dir())) in_home.push_back(entry.path().string());
    EXPECT_EQ(in_home, std::vector<std::string>{}) << "the run wrote into the account's home";
    log = testing::read_file(kept);
    EXPECT_EQ(log.find("by-another"), std::string::npos) << "another account's order reached the agent";
}

// A run killed outright, by a signal no trap sees or with its terminal gone: the agent, its helpers and the test
// server go with it, and so do the run's folders. One case per test: each is a whole run.
enum class Kill { make_group_without_a_terminal, make_on_a_terminal, terminal_hung_up };
void PrintTo(Kill k, std::ostream* os) { *os << static_cast<int>(k); }
class MakeRunKilledOutright : public MakeRunOnATerminal, public ::testing::WithParamInterface<Kill> {};

TEST_P(MakeRunKilledOutright, LeavesNothing) {
    std::string shown;
    switch (GetParam()) {
        case Kill::make_group_without_a_terminal: {
            testing::AgentProcess run("/bin/sh",
                                      {"-c", "unset MAKEFLAGS MFLAGS MAKELEVEL; PATH='" + stand_ins.string() +
                                                 "':\"$PATH\" exec " + make_run()},
                                      sandbox.dir() / "killed.out");
            ASSERT_TRUE(run.wait_for_output("agent -> heartbeat: 1", 90s)) << run.output();
            ::kill(-run.pid(), SIGKILL);
            EXPECT_EQ(run.wait_exit(30s), -1);
            shown = run.output();
            break;
        }
        case Kill::make_on_a_terminal: {
            auto t = shell();
            ASSERT_NO_FATAL_FAILURE(start_run(*t, make_run()));
            const size_t from = t->size();
            std::optional<pid_t> make;
            for (auto [pid, state] : testing::children_of(t->pid()))
                if (testing::read_file("/proc/" + std::to_string(pid) + "/comm") == "make\n") make = pid;
            ASSERT_TRUE(make) << t->shown();
            ::kill(*make, SIGKILL);
            ASSERT_TRUE(leave(*t, from)) << t->shown();
            shown = t->shown();
            break;
        }
        case Kill::terminal_hung_up: {
            auto t = shell();
            ASSERT_NO_FATAL_FAILURE(start_run(*t, make_run()));
            t->hang_up();
            EXPECT_NE(t->wait_exit(30s), -1);
            shown = t->shown();
            break;
        }
    }
    EXPECT_EQ(processes_left(), 0) << "a process of the run outlived it:\n" << testing::describe_live_descendants(::getpid()) << shown;
    EXPECT_TRUE(fs::is_empty(tmp_dir())) << "the run's folders are left\n" << shown;
}

INSTANTIATE_TEST_SUITE_P(By, MakeRunKilledOutright,
                         ::testing::Values(Kill::make_group_without_a_terminal, Kill::make_on_a_terminal,
                                           Kill::terminal_hung_up),
                         [](const auto& test) {
                             switch (test.param) {
                                 case Kill::make_group_without_a_terminal: return "MakesGroupWithoutATerminal";
                                 case Kill::make_on_a_terminal: return "MakeOnATerminal";
                                 case Kill::terminal_hung_up: return "TheTerminalHungUp";
                             }
                             return "";
                         });

// Run as root, the helpers run as the account TARQ_CONSOLE_USER names: one that cannot be a console user is refused
// by name before the run makes anything, and nothing is left.
TEST_F(MakeRun, AConsoleUserThatCannotBeOneIsRefusedByNameAndLeavesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "only a run as root runs its helpers as another account";
    const std::string needs = "; run as root, the helpers run as the local account TARQ_CONSOLE_USER names (default "
                              "nobody), which must exist and have uid 501 or above\n";
    struct Case {
        std::string user, said;
    } cases[] = {
        {"nosuchuser", "TARQ_CONSOLE_USER=nosuchuser: no such local account" + needs},
        {"daemon", "TARQ_CONSOLE_USER=daemon: its uid 1 is below 501" + needs},
        {"root", "TARQ_CONSOLE_USER=root: its uid 0 is below 501" + needs},
        {"no\x1b[2Jbody", "TARQ_CONSOLE_USER=$'no\\E[2Jbody': no such local account" + needs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        testing::ScopedEnv user("TARQ_CONSOLE_USER", c.user);
        testing::AgentProcess run("/bin/bash", {(kScripts / "main-job").string(), TARQ_BIN_DIR},
                                  sandbox.dir() / ("refused-" + std::to_string(&c - cases)));
        EXPECT_EQ(run.wait_exit(60s), 2) << run.output();
        EXPECT_EQ(run.output(), c.said);
        EXPECT_EQ(processes_left(), 0) << "a process of the run outlived it:\n" << testing::describe_live_descendants(::getpid());
        EXPECT_TRUE(fs::is_empty(tmp_dir())) << "the run's folders are left";
    }
}

// Two makes of one build folder at once, as two `make run` in a fresh checkout: the second waits for the first's
// configure and build, and says so, rather than configuring the same folder at the same time. (The steps run a
// stand-in cmake that records when each call starts and ends, the first held until the test lets it go.)
TEST(MakeBuild, TwoMakesOfOneBuildFolderTakeTurnsAndTheSecondSaysSo) {
    testing::Sandbox box;
    const fs::path stand_ins = box.dir() / "stand-ins", calls = box.dir() / "calls", gate = box.dir() / "gate";
    fs::create_directories(stand_ins);
    testing::write_file(stand_ins / "cmake", "#!/bin/sh\necho \"start $$\" >> '" + calls.string() + "'\n" +
                                                 "while [ ! -e '" + gate.string() + "' ]; do sleep 0.05; done\n" +
                                                 "echo \"end $$\" >> '" + calls.string() + "'\n");
    fs::permissions(stand_ins / "cmake", fs::perms::owner_all);
    const std::string make = "unset MAKEFLAGS MFLAGS MAKELEVEL; PATH='" + stand_ins.string() +
                             "':\"$PATH\" exec make --no-print-directory -C " + TARQ_SOURCE_DIR +
                             " -o setup build BUILD='" + (box.dir() / "build").string() + "'";
    auto started = [&] { return testing::count_of(fs::exists(calls) ? testing::read_file(calls) : "", "start"); };

    testing::AgentProcess first("/bin/sh", {"-c", make}, box.dir() / "first.out");
    testing::poll_until([&] { return started() != 0; }, 60s, 50ms);
    ASSERT_EQ(started(), 1u) << first.output();
    testing::AgentProcess second("/bin/sh", {"-c", make}, box.dir() / "second.out");
    EXPECT_TRUE(second.wait_for_output("another make is setting up or building " + (box.dir() / "build").string() +
                                           "; this one waits until it is done\n",
                                       60s))
        << second.output();
    EXPECT_EQ(started(), 1u) << "the second make's step began while the first's ran";
    testing::write_file(gate, "");
    EXPECT_EQ(first.wait_exit(60s), 0) << first.output();
    EXPECT_EQ(second.wait_exit(60s), 0) << second.output();
    EXPECT_NE(second.output().find("the other make is done with "), std::string::npos) << second.output();
    // Configure and build of each make, one at a time: every start is followed by its own end.
    std::istringstream lines(testing::read_file(calls));
    std::vector<std::string> seen;
    for (std::string what, pid; lines >> what >> pid;) seen.push_back(what + " " + pid);
    ASSERT_EQ(seen.size(), 8u) << testing::read_file(calls);
    for (size_t i = 0; i < seen.size(); i += 2)
        EXPECT_EQ("end" + seen[i].substr(5), seen[i + 1]) << testing::read_file(calls);
}

// scripts/setup on a machine where every package is missing, with stand-ins of the Debian tools that record what
// they were asked; the script itself copied into a checkout of its own (with no webrtcbin headers unpacked).
struct SetupRun {
    SetupRun(const fs::path& dir, bool as_root, bool with_sudo) {
        checkout = dir / "checkout";
        bin = dir / "bin";
        fs::create_directories(checkout / "scripts");
        fs::create_directories(bin);
        fs::copy_file(kScripts / "setup", checkout / "scripts" / "setup");
        for (const char* tool : {"bash", "dirname", "mktemp", "chmod", "chown", "rm", "mkdir", "cat", "stat", "touch"})
            fs::create_symlink(fs::path("/usr/bin") / tool, bin / tool);
        const std::string calls = (dir / "calls").string();
        auto tool = [&](const std::string& name, const std::string& body) {
            testing::write_file(bin / name, "#!/bin/bash\n" + body + "\n");
            fs::permissions(bin / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
        };
        // Only the user the run is said to be; every other question goes to the real tool.
        tool("id", std::string("[ \"$*\" = -u ] && { echo ") + (as_root ? "0" : "1000") + "; exit; }\nexec /usr/bin/id \"$@\"");
        tool("dpkg", "if [ \"$1\" = -x ]; then mkdir -p \"$3/usr/include/gstreamer-1.0/gst/webrtc\"; "
                     "touch \"$3/usr/include/gstreamer-1.0/gst/webrtc/webrtc.h\"; exit 0; fi\nexit 1");
        tool("dpkg-query", "echo 1.22.0-4");
        tool("apt-get", "echo \"apt-get $* (in a folder of $(stat -c %U .))\" >> " + calls +
                            "\n[ \"$1\" = download ] && touch libgstreamer-plugins-bad1.0-dev_1.22.0-4_amd64.deb\nexit 0");
        if (with_sudo) tool("sudo", "echo \"sudo $*\" >> " + calls + "\nexec \"$@\"");
        process = std::make_unique<testing::AgentProcess>(
            "/usr/bin/env", std::vector<std::string>{"-i", "PATH=" + bin.string(), "/usr/bin/bash",
                                                     (checkout / "scripts" / "setup").string()},
            dir / "setup.out");
        status = process->wait_exit(60s);
        this->calls = fs::exists(calls) ? testing::read_file(calls) : "";
    }
    fs::path checkout, bin;
    std::unique_ptr<testing::AgentProcess> process;
    int status = -1;
    std::string calls;
};

TEST(Setup, AnOrdinaryUserWithoutSudoIsToldWhatIsMissingAndToRunItAsRoot) {
    testing::Sandbox box;
    SetupRun setup(box.dir(), false, false);
    const std::string out = setup.process->output();
    EXPECT_EQ(setup.status, 1) << out;
    EXPECT_EQ(setup.calls, "") << "nothing is installed";
    EXPECT_NE(out.find("these packages are missing: build-essential cmake ninja-build"), std::string::npos) << out;
    EXPECT_NE(out.find("run `make setup` as root (or `sudo make setup` where sudo is"), std::string::npos) << out;
    EXPECT_EQ(out.find("command not found"), std::string::npos) << out;
}

TEST(Setup, InstallsTheMissingPackagesAsRootOrThroughSudo) {
    for (bool as_root : {true, false}) {
        SCOPED_TRACE(as_root ? "as root" : "with sudo");
        if (as_root && ::geteuid() != 0) continue;  // it gives a folder to _apt
        testing::Sandbox box;
        SetupRun setup(box.dir(), as_root, !as_root);
        EXPECT_EQ(setup.status, 0) << setup.process->output();
        const std::string sudo = as_root ? "" : "sudo apt-get update -q\n";
        EXPECT_TRUE(setup.calls.starts_with(sudo + "apt-get update -q")) << setup.calls;
        EXPECT_NE(setup.calls.find("apt-get install -y -q --no-install-recommends build-essential cmake"),
                  std::string::npos) << setup.calls;
        EXPECT_NE(setup.calls.find("apt-get download -q libgstreamer-plugins-bad1.0-dev=1.22.0-4"), std::string::npos)
            << setup.calls;
        EXPECT_TRUE(fs::exists(setup.checkout / ".deps/gst-webrtc/usr/include/gstreamer-1.0/gst/webrtc/webrtc.h"));
        // Run by root, apt downloads as _apt into a folder of _apt's, so it never warns that it downloads as root.
        if (as_root && ::system("id -u _apt >/dev/null 2>&1") == 0) {
            EXPECT_NE(setup.calls.find("download -q libgstreamer-plugins-bad1.0-dev=1.22.0-4 (in a folder of _apt)"),
                      std::string::npos) << setup.calls;
        }
    }
}

}  // namespace
}  // namespace tarq
