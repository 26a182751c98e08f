// Terminal sessions: the user and shell rules, and bash on a real pseudo-terminal through the built agent and a
// loopback server.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "common/base64.hpp"
#include "daemon_fixture.hpp"
#include "operations/terminal.hpp"
#include "testing/poll_until.hpp"
#include "tarq/server_message.hpp"

namespace tarq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DaemonFixture;
using testing::WsFrame;
using testing::WsPeer;
using testing::WsServer;

// `sudo -u NAME -H -- PROGRAM ARGS...`: runs the program with FAKE_SUDO_USER set, refuses the account "nosuch".
constexpr std::string_view kFakeSudo = R"(
[ "$1" = "-u" ] && [ "$3" = "-H" ] && [ "$4" = "--" ] || { echo "fake sudo: bad arguments: $*" >&2; exit 64; }
name=$2
shift 4
if [ "$name" = "nosuch" ]; then echo "  sudo: unknown user nosuch  " >&2; exit 1; fi
export FAKE_SUDO_USER="$name"
exec "$@"
)";

// Builds the expected notice with the agent's own helper, so a test looks for the same bytes the
// agent puts on the screen and holds no copy of the format.
std::string banner(std::string_view text) { return agent_messages::terminal_text::notice_bytes(text); }

// Small limits scale the bound down (256 gives 10, 48 gives 2), but it stays at least 1 even for a
// limit of 3. Large limits stop at kMaxTerminals, and UINT64_MAX, the value of an unlimited rlimit
// on 64-bit Linux, must not overflow on the way there.
TEST(TerminalRules, TheBoundFollowsTheOpenFileLimit) {
    EXPECT_EQ(terminal::terminal_limit(10240), terminal::kMaxTerminals);
    EXPECT_EQ(terminal::terminal_limit(4096), 32u);
    EXPECT_EQ(terminal::terminal_limit(256), 10u);
    EXPECT_EQ(terminal::terminal_limit(48), 2u);
    EXPECT_EQ(terminal::terminal_limit(3), 1u);
    EXPECT_EQ(terminal::terminal_limit(UINT64_MAX), terminal::kMaxTerminals);
}

// No value means the agent's own account. Blanks around a name are trimmed, and "current" and
// "default" in either case count as no name, but only as whole words: "currently" and "CURRENT1"
// stay account names.
TEST(TerminalRules, UserNormalisation) {
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {std::nullopt, std::nullopt}, {"current", std::nullopt},   {" DeFault\t", std::nullopt},
        {"   ", std::nullopt},        {"", std::nullopt},          {" alice ", "alice"},
        {"currently", "currently"},   {"CURRENT1", "CURRENT1"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(terminal::normalize_user(in), out) << in.value_or("(none)");
    EXPECT_TRUE(terminal::keyword_eq_ignore_case("CuRrEnT", "current"));
    EXPECT_FALSE(terminal::keyword_eq_ignore_case("curren", "curren"));
    EXPECT_EQ(terminal::display_user(std::nullopt), "agent default");
    EXPECT_EQ(terminal::display_user("bob"), "bob");
}

class ShellCommandTest : public ::testing::Test {
protected:
    // The tests change process-wide environment variables, so their values are kept first. The
    // fake sudo lets the account rules run without real accounts or privileges, and HOME points
    // into the sandbox so that the directory fallback has a known result.
    void SetUp() override {
        for (const char* name : {"SHELL", "HOME", "TARQ_TERMINAL_CWD"}) {
            const char* v = std::getenv(name);
            // An unset variable is stored as nullopt, apart from one set to the empty string,
            // because TearDown has to restore the two differently.
            saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        sandbox.fake_tool("sudo", kFakeSudo);
        fs::create_directories(sandbox.dir() / "home");
        ::setenv("HOME", (sandbox.dir() / "home").c_str(), 1);
    }
    void TearDown() override {
        for (const auto& [name, value] : saved) {
            // A variable that was unset before is removed again; setting it to "" would leave
            // later tests a different environment.
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    testing::Sandbox sandbox;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(ShellCommandTest, ShellFromTheEnvironment) {
    // The first value is SHELL, nullopt for unset, and the second the program expected. A path
    // ending in /sh, an empty value and an unset one all give /bin/zsh, while another shell is
    // taken as it stands.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"/bin/sh", "/bin/zsh"}, {"/usr/local/bin/sh", "/bin/zsh"}, {"", "/bin/zsh"},
        {std::nullopt, "/bin/zsh"}, {"/usr/bin/fish", "/usr/bin/fish"}, {"/bin/bash", "/bin/bash"},
    };
    for (const auto& [shell, program] : cases) {
        if (shell)
            ::setenv("SHELL", shell->c_str(), 1);
        else
            ::unsetenv("SHELL");
        auto command = terminal::build_shell_command(std::nullopt);
        ASSERT_TRUE(command.ok()) << command.error().chain_text();
        EXPECT_EQ(command->program, program) << shell.value_or("(unset)");
        EXPECT_TRUE(command->args.empty());
        EXPECT_FALSE(command->env.at("TERM").empty());
    }
}

// The choice goes from TARQ_TERMINAL_CWD to HOME to the fixed path. Each step makes one more
// candidate unusable, and the earlier ones stay that way, so the order matters.
TEST_F(ShellCommandTest, WorkingDirectoryFallsBack) {
    const auto home = sandbox.dir() / "home";
    const auto work = sandbox.dir() / "work";
    fs::create_directories(work);
    // A path that exists but is no directory: existence alone must not be enough for a working
    // directory.
    testing::write_file(sandbox.dir() / "file", "x");
    ::setenv("TARQ_TERMINAL_CWD", work.c_str(), 1);
    EXPECT_EQ(terminal::build_shell_command(std::nullopt)->cwd, work.string());
    ::setenv("TARQ_TERMINAL_CWD", (sandbox.dir() / "file").c_str(), 1);
    EXPECT_EQ(terminal::build_shell_command(std::nullopt)->cwd, home.string());
    // The last resort is a fixed path, under TARQ_ROOT like every other.
    ::setenv("HOME", (sandbox.dir() / "absent").c_str(), 1);
    // Here TARQ_TERMINAL_CWD still names the plain file and HOME a directory that does not exist,
    // so neither can be used.
    EXPECT_EQ(terminal::build_shell_command(std::nullopt)->cwd, sandbox.rooted("/tmp").string());
}

TEST_F(ShellCommandTest, AnotherAccountGoesThroughSudoAfterAProbe) {
    ::setenv("SHELL", "/bin/bash", 1);
    // The blanks around the name are trimmed before it reaches sudo, so the arguments below hold
    // plain "alice".
    auto command = terminal::build_shell_command(" alice ");
    ASSERT_TRUE(command.ok()) << command.error().chain_text();
    EXPECT_EQ(command->program, "sudo");
    EXPECT_EQ(command->args, (std::vector<std::string>{"-u", "alice", "-H", "--", "/bin/bash"}));
    // Building the command already runs sudo once as a probe, so a refused account fails here and
    // not later inside a terminal. The fake sudo pads its message with spaces, which must be gone
    // from the error text.
    auto refused = terminal::build_shell_command("nosuch");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().chain_text(), "user 'nosuch' not available: sudo: unknown user nosuch");
    // Without the tool the probe cannot even start. The error keeps the same opening words but
    // ends with the system's text for ENOENT instead of sudo's message.
    fs::remove(sandbox.tools() / "sudo");
    auto no_sudo = terminal::build_shell_command("alice");
    ASSERT_FALSE(no_sudo.ok());
    EXPECT_EQ(no_sudo.error().chain_text(), "user 'alice' not available: No such file or directory (os error 2)");
}

// Drives the agent from the server's side: the short helpers each send one message, and the
// readers go through the frames received so far afresh on each call. They keep no position, so a
// test that wants only new output notes peer->frames().size() first and passes it as `from`. The
// helpers need start() to have set `peer`.
class TerminalSessionTest : public DaemonFixture {
protected:
    // The agent is not started here but in start(), so a test can still change its environment,
    // such as SHELL, beforehand.
    void SetUp() override {
        DaemonFixture::SetUp();
        sandbox.fake_tool("sudo", kFakeSudo);
    }

    void start() {
        peer = connect_agent(server);
        ASSERT_TRUE(peer);
    }

    void send(const ServerMessage& m) { peer->send_text(m.to_json()); }
    void request(const std::string& id, std::optional<std::string> user = std::nullopt) {
        send(ServerMessage{ServerMessage::TerminalRequest{id, std::string("operator"), std::move(user)}});
    }
    // Keys travel as base64, so control bytes such as Ctrl-D pass through the JSON message like
    // text.
    void type(const std::string& id, std::string_view keys) {
        send(ServerMessage{ServerMessage::TerminalInput{id, base64::encode(keys)}});
    }
    void resize(const std::string& id, uint16_t cols, uint16_t rows) {
        send(ServerMessage{ServerMessage::TerminalResize{id, cols, rows}});
    }
    void change_user(const std::string& id, std::optional<std::string> user) {
        send(ServerMessage{ServerMessage::TerminalChangeUser{id, std::move(user)}});
    }
    void close(const std::string& id) { send(ServerMessage{ServerMessage::TerminalClose{id}}); }

    // Everything the terminal `id` has shown so far, from frame `from` on.
    std::string screen(const std::string& id, size_t from = 0) const {
        std::string out;
        auto frames = peer->frames();
        // The decoded pieces are joined before anyone searches them, because a word may be split
        // over two output frames. The index counts frames of every type and terminal, which is why
        // `from` is taken from the whole list.
        for (size_t i = from; i < frames.size(); ++i) {
            if (frames[i].type() != "terminal_output") continue;
            auto v = testing::frame_json(frames[i]);
            if (v.find("session_id")->as_string() != id) continue;
            auto bytes = base64::decode(v.find("data_base64")->as_string());
            // Undecodable output fails the test but does not stop it: ASSERT_TRUE cannot be used
            // in a function that returns a value.
            EXPECT_TRUE(bytes.ok());
            if (bytes.ok()) out += *bytes;
        }
        return out;
    }
    bool wait_screen(const std::string& id, const std::string& needle, std::chrono::milliseconds timeout,
                     size_t from = 0) const {
        return testing::poll_until([&] { return screen(id, from).find(needle) != std::string::npos; }, timeout);
    }
    // The shell's process id, as the shell itself tells it.
    pid_t shell_pid(const std::string& id) {
        // Taken before typing, so that an answer to an earlier call for the same id cannot be
        // mistaken for this one.
        size_t from = peer->frames().size();
        // The terminal also echoes the typed line, but that has "$$" where the pattern wants
        // digits. The final dot shows that the number is complete: "pid=12" from a half-received
        // "pid=1234." does not match.
        type(id, "echo pid=$$.\n");
        static const std::regex kPid("pid=([0-9]+)\\.");
        std::smatch match;
        // The match holds iterators into this string, so it has to outlive the lambda; searching
        // the temporary that screen() returns would leave them dangling.
        std::string text;
        if (testing::poll_until([&] { return std::regex_search(text = screen(id, from), match, kPid); }, 10s))
            return std::stoi(match[1]);
        ADD_FAILURE() << "no pid from terminal " << id << ": " << screen(id, from);
        // No real process has this id, so callers check for a value above 0 before they use it.
        return -1;
    }
    // Returns all the matching frames and not just the first, so that tests can check that a
    // terminal was reported closed exactly once.
    std::vector<wire::Value> closed_frames(const std::string& id) const {
        std::vector<wire::Value> out;
        for (const auto& f : peer->frames()) {
            if (f.type() != "terminal_closed") continue;
            auto v = testing::frame_json(f);
            if (v.find("session_id")->as_string() == id) out.push_back(std::move(v));
        }
        return out;
    }
    bool wait_closed(const std::string& id, std::chrono::milliseconds timeout) const {
        return testing::poll_until([&] { return !closed_frames(id).empty(); }, timeout);
    }
    static bool wait_reaped(pid_t pid, std::chrono::milliseconds timeout) {
        return testing::wait_process_vanished(pid, timeout);
    }

    WsServer server;
    std::shared_ptr<WsPeer> peer;
};

TEST_F(TerminalSessionTest, BashEchoesResizesAndEndsOnClose) {
    start();
    request("t1");
    // The echoed input reads "hello-$((6*7))", so "hello-42" can only come from a shell that
    // evaluated it. The other tests use small sums in the same way.
    type("t1", "echo hello-$((6*7))\n");
    ASSERT_TRUE(wait_screen("t1", "hello-42", 10s)) << screen("t1") << agent->output();
    pid_t shell = shell_pid("t1");
    ASSERT_GT(shell, 0);

    // A second request for the live terminal only reattaches: same shell, no second start.
    request("t1");
    ASSERT_TRUE(agent->wait_for_output("reattaching console to existing terminal session", 5s));
    EXPECT_EQ(shell_pid("t1"), shell);
    // The log still holds one opening after two requests, so together with the unchanged process
    // id it shows that the second request started nothing.
    EXPECT_EQ(testing::count_of(agent->output(), "opening terminal session"), 1u);

    size_t from = peer->frames().size();
    resize("t1", 100, 30);
    type("t1", "stty size\n");
    // stty prints rows before columns, while resize() takes columns first: 100 columns and 30 rows
    // read "30 100".
    EXPECT_TRUE(wait_screen("t1", "30 100", 10s, from)) << screen("t1", from);
    type("t1", "echo $TERM\n");
    EXPECT_TRUE(wait_screen("t1", "xterm-256color", 10s, from)) << screen("t1", from);

    close("t1");
    ASSERT_TRUE(wait_closed("t1", 5s)) << agent->output();
    // The closed frame alone does not prove that the shell is gone, so its process is checked
    // separately.
    EXPECT_TRUE(wait_reaped(shell, 5s));
    auto closed = closed_frames("t1");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].find("reason")->as_string(), "closed by operator");
    EXPECT_EQ(closed[0].find("device_id")->as_string(), device_id);
    EXPECT_NE(agent->output().find("closing terminal session"), std::string::npos);

    // Input for the closed id goes nowhere; the same id opens a new terminal.
    type("t1", "echo gone\n");
    request("t1");
    type("t1", "echo again-$((2+3))\n");
    EXPECT_TRUE(wait_screen("t1", "again-5", 10s)) << screen("t1");
    // screen() still includes what the first terminal with this id showed, so a new process id is
    // the proof of a new shell.
    EXPECT_NE(shell_pid("t1"), shell);
    // The new terminal has answered, and the old one was closed only once.
    EXPECT_EQ(closed_frames("t1").size(), 1u);
    close("t1");
    EXPECT_TRUE(wait_closed("t1", 5s));
}

TEST_F(TerminalSessionTest, UserSwitchThroughSudo) {
    start();
    request("u1", "alice");
    // The fake sudo exports this variable before it runs the shell, so its value tells which
    // account the shell was started for, and it is empty without sudo.
    type("u1", "echo who=[$FAKE_SUDO_USER]\n");
    ASSERT_TRUE(wait_screen("u1", "who=[alice]", 10s)) << screen("u1") << agent->output();
    pid_t first = shell_pid("u1");

    // The name is trimmed before it is compared with the current account, so this is no change:
    // the operator gets a notice and the shell keeps running.
    change_user("u1", " alice ");
    EXPECT_TRUE(wait_screen("u1", banner("already running as alice"), 10s)) << screen("u1");
    EXPECT_EQ(shell_pid("u1"), first);

    // A failed change must not cost the operator the running shell. The error appears as a notice,
    // and the process id below is still the first one.
    change_user("u1", "nosuch");
    EXPECT_TRUE(wait_screen("u1", banner("user change failed: user 'nosuch' not available: sudo: unknown user nosuch"),
                            10s))
        << screen("u1");
    EXPECT_EQ(shell_pid("u1"), first);

    // The keyword counts in capitals too and means the agent's own account, so the new shell
    // starts without sudo. The old shell has to be reaped as part of the switch.
    change_user("u1", "DEFAULT");
    EXPECT_TRUE(wait_screen("u1", banner("switched to user: agent default"), 10s)) << screen("u1");
    EXPECT_TRUE(wait_reaped(first, 5s));
    size_t from = peer->frames().size();
    type("u1", "echo who=[$FAKE_SUDO_USER]\n");
    EXPECT_TRUE(wait_screen("u1", "who=[]", 10s, from)) << screen("u1", from);

    change_user("u1", "bob");
    EXPECT_TRUE(wait_screen("u1", banner("switched to user: bob"), 10s)) << screen("u1");
    // Marked anew after the switch, so that only output from the new shell can satisfy the wait.
    from = peer->frames().size();
    type("u1", "echo who=[$FAKE_SUDO_USER]\n");
    EXPECT_TRUE(wait_screen("u1", "who=[bob]", 10s, from)) << screen("u1", from);
    close("u1");
    EXPECT_TRUE(wait_closed("u1", 5s));

    // An account the probe refuses never gets a terminal.
    request("u2", "nosuch");
    ASSERT_TRUE(wait_closed("u2", 10s));
    // A terminal that could not start is reported with the same closed frame as one that ended,
    // and the reason carries the whole error chain.
    EXPECT_EQ(closed_frames("u2")[0].find("reason")->as_string(),
              "failed to start shell: user 'nosuch' not available: sudo: unknown user nosuch");
    EXPECT_NE(agent->output().find("failed to spawn terminal session"), std::string::npos);
}

TEST_F(TerminalSessionTest, EachShellLeadsASessionWithThePseudoTerminalAsItsControllingTerminal) {
    // The shell's session and group are its own, its controlling terminal is the terminal on its standard input, and
    // /dev/tty (which needs a controlling terminal) opens: for the first shell and for the one a user change starts
    // on the same slave. The shell is dash, which (unlike bash) does not take a terminal for itself.
    ::setenv("SHELL", "/bin/dash", 1);
    // Fields 1, 5 and 6 of /proc/PID/stat are the process, group and session ids; all three are
    // equal for a session leader. ps prints the controlling terminal without "/dev/", so the
    // script adds it to compare with the output of tty. Opening /dev/tty happens in a subshell, so
    // a failure leaves the last field empty and does not end the shell.
    const std::string probe =
        "set -- $(cut -d' ' -f1,5,6 /proc/$$/stat); "
        "echo \"lead=$([ $1 = $2 ] && [ $1 = $3 ] && echo yes) ctty=/dev/$(ps -o tty= -p $$) stdin=$(tty)"
        " devtty=$( (: < /dev/tty) 2>/dev/null && echo opens)\"\n";
    start();
    request("c1");
    // The first round checks the shell the request started, the second the one that replaces it in
    // the same terminal after the change to alice.
    for (auto user : {std::optional<std::string>(), std::optional<std::string>("alice")}) {
        if (user) {
            change_user("c1", user);
            ASSERT_TRUE(wait_screen("c1", banner("switched to user: alice"), 10s)) << screen("c1");
        }
        const size_t from = peer->frames().size();
        type("c1", probe);
        // The answer, not the typed line that the terminal echoes: that has no word after "lead=".
        static const std::regex kAnswer("lead=(\\w*) ctty=(\\S+) stdin=(\\S+) devtty=(\\w*)\\r?\\n");
        std::smatch match;
        std::string text;
        ASSERT_TRUE(testing::poll_until([&] { return std::regex_search(text = screen("c1", from), match, kAnswer); },
                                        10s))
            << text;
        const std::string who = user ? *user : "the daemon's user";
        EXPECT_EQ(match[1].str(), "yes") << who << ": " << text;
        EXPECT_EQ(match[2].str(), match[3].str()) << who << ": " << text;
        EXPECT_TRUE(match[3].str().starts_with("/dev/pts/")) << who << ": " << text;
        EXPECT_EQ(match[4].str(), "opens") << who << ": " << text;
    }
    close("c1");
    EXPECT_TRUE(wait_closed("c1", 5s));
}

TEST_F(TerminalSessionTest, MissingShellAndBadInput) {
    ::setenv("SHELL", "/bin/sh", 1);  // so the shell is /bin/zsh, which this system lacks
    start();
    // The shell is looked for only when the terminal starts, so the request itself is accepted and
    // the failure comes back as a closed frame.
    request("z");
    ASSERT_TRUE(wait_closed("z", 10s)) << agent->output();
    EXPECT_EQ(closed_frames("z")[0].find("reason")->as_string(),
              "failed to start shell: No such file or directory (os error 2)");

    // Requests for ids without a terminal get no answer.
    send(ServerMessage{ServerMessage::TerminalInput{"z", "aGk"}});
    resize("nobody", 10, 10);
    close("nobody");
    change_user("nobody", "alice");
    // The agent logs a user change before it finds that the id is unknown, so this line shows that
    // the message arrived.
    ASSERT_TRUE(agent->wait_for_output("changing terminal session user", 5s));
    // The session takes its messages in order: once a later request is answered, those had their turn.
    request("marker");
    // The marker's shell is missing as well, so its answer is again a closed frame.
    ASSERT_TRUE(wait_closed("marker", 10s)) << agent->output();
    EXPECT_TRUE(closed_frames("nobody").empty());
    EXPECT_EQ(agent->output().find("invalid base64"), std::string::npos);
    EXPECT_TRUE(agent->running());
}

TEST_F(TerminalSessionTest, InvalidBase64IsDroppedAndTheTerminalGoesOn) {
    start();
    request("b");
    type("b", "echo up-$((1+1))\n");
    ASSERT_TRUE(wait_screen("b", "up-2", 10s)) << agent->output();
    send(ServerMessage{ServerMessage::TerminalInput{"b", "ZWNobyBoaQo"}});  // "echo hi\n" without its padding
    ASSERT_TRUE(agent->wait_for_output("invalid base64 in terminal input", 5s)) << agent->output();
    type("b", "echo still-$((2+2))\n");
    EXPECT_TRUE(wait_screen("b", "still-4", 10s));
    // The output of a run command would begin a line, so the newline in front tells it from other
    // text on the screen.
    EXPECT_EQ(screen("b").find("\nhi"), std::string::npos);
    close("b");
    EXPECT_TRUE(wait_closed("b", 5s));
}

TEST_F(TerminalSessionTest, APasteIntoAShellThatReadsNothingHoldsUpNobody) {
    start();
    request("busy");
    pid_t busy_shell = shell_pid("busy");
    ASSERT_GT(busy_shell, 0);
    // sleep stays in the foreground and never reads the terminal, so input piles up. Echo is
    // turned off so that the paste does not come back as output.
    type("busy", "stty -echo; sleep 60\n");
    ASSERT_TRUE(wait_screen("busy", "stty -echo", 10s)) << screen("busy");
    // Far more than the terminal takes, in more messages than its command queue holds.
    std::string chunk;
    while (chunk.size() < 32 * 1024) chunk += std::string(63, 'y') + "\n";
    for (int i = 0; i < 100; ++i) type("busy", chunk);

    // The paste goes over the same connection, so an answer from a second terminal shows that the
    // session was not blocked by the first.
    request("free");
    type("free", "echo alive-$((1+1))\n");
    EXPECT_TRUE(wait_screen("free", "alive-2", 10s)) << agent->output();
    EXPECT_TRUE(agent->wait_for_output("terminal input backlog full; dropping input", 5s));
    // One warning covers the whole backlog; a line for each dropped message would flood the log.
    EXPECT_EQ(testing::count_of(agent->output(), "terminal input backlog full"), 1u);

    // A close has to get through although the input for this terminal is backed up and its shell
    // is still busy.
    close("busy");
    EXPECT_TRUE(wait_closed("busy", 10s)) << agent->output();
    EXPECT_TRUE(wait_reaped(busy_shell, 5s));
    close("free");
    EXPECT_TRUE(wait_closed("free", 10s));
}

// How many descriptors process `pid` holds, as /proc shows them.
size_t open_descriptors(pid_t pid) {
    std::error_code ec;
    size_t n = 0;
    // With an error code the iterator does not throw, so a process that is gone, or goes during
    // the count, gives 0 or a partial count.
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// A shell that ends by itself (the operator typed `exit`, or Ctrl-D on an empty line) ends its terminal: the shell
// is reaped at once, the one `terminal_closed` says how it ended, and the daemon lets go of the pseudo-terminal.
TEST_F(TerminalSessionTest, AShellThatEndsByItselfEndsItsTerminal) {
    struct Case {
        const char* name;
        std::string keys;
        std::string reason;
    };
    // Each entry ends the shell by another route. An exit status and a signal are worded
    // differently in the reason, so a killed shell cannot pass for one that exited.
    const Case cases[] = {
        {"exit", "exit\n", "shell ended: exit status: 0"},
        {"exit with a status", "exit 3\n", "shell ended: exit status: 3"},
        {"Ctrl-D", "\x04", "shell ended: exit status: 0"},
        {"a signal", "kill -KILL $$\n", "shell ended: signal: 9 (SIGKILL)"},
    };
    start();
    // Taken with the agent connected but before its first terminal, as the level that the count
    // has to return to.
    const size_t before = open_descriptors(agent->pid());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = std::string("ends-") + c.name;
        request(id);
        // The answer also shows that the shell is reading at its prompt, so Ctrl-D arrives on an
        // empty line, where it means end of input.
        const pid_t shell = shell_pid(id);
        ASSERT_GT(shell, 0);
        type(id, c.keys);
        ASSERT_TRUE(wait_closed(id, 10s)) << screen(id) << agent->output();
        EXPECT_TRUE(wait_reaped(shell, 5s));
        const auto closed = closed_frames(id);
        ASSERT_EQ(closed.size(), 1u);
        EXPECT_EQ(closed[0].find("reason")->as_string(), c.reason);
        // A close after the end finds nothing left to close.
        close(id);
    }
    // Polled, because the count need not have dropped by the time the last closed frame arrives. A
    // lower count is fine too, since the agent may have released something else meanwhile.
    EXPECT_TRUE(testing::poll_until([&] { return open_descriptors(agent->pid()) <= before; }, 10s))
        << open_descriptors(agent->pid()) << " descriptors, " << before << " before";
    // The same id then opens a new terminal, and only the first of each was reported closed.
    request("ends-exit");
    type("ends-exit", "echo back-$((3+4))\n");
    EXPECT_TRUE(wait_screen("ends-exit", "back-7", 10s)) << screen("ends-exit");
    EXPECT_EQ(closed_frames("ends-exit").size(), 1u);
    for (const auto& c : cases) EXPECT_EQ(closed_frames(std::string("ends-") + c.name).size(), 1u) << c.name;
}

// The soft and hard open-file limits of process `pid`, as /proc shows them.
std::pair<std::string, std::string> open_file_limits(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(in, line)) {
        // The line reads like "Max open files  256  4096  files", so after the three words are cut
        // off the next two fields are soft and hard. They stay text because /proc can also say
        // "unlimited". A missing line or a vanished process gives two empty strings.
        if (line.rfind("Max open files", 0) != 0) continue;
        std::istringstream fields(line.substr(std::string_view("Max open files").size()));
        std::string soft, hard;
        fields >> soft >> hard;
        return {soft, hard};
    }
    return {};
}

// The daemon started under `prlimit --nofile=SOFT:HARD`, as a LaunchDaemon starts with a low soft limit.
class LowDescriptorLimitTest : public TerminalSessionTest {
protected:
    void start_limited(const std::string& limits) {
        // prlimit sets the limits and then executes the daemon in its own place, so agent->pid()
        // is the daemon itself and its limits can be read from /proc. The "--" ends prlimit's own
        // options.
        peer = connect_agent(server, {.launcher = {"/usr/bin/prlimit", "--nofile=" + limits, "--"}});
        ASSERT_TRUE(peer);
    }

    // Opens terminals `first` .. `last - 1`, each answering.
    void open_terminals(size_t first, size_t last) {
        // All are requested before the first is typed into, so they have to be open side by side
        // and not one after another.
        for (size_t i = first; i < last; ++i) request("t" + std::to_string(i));
        for (size_t i = first; i < last; ++i) {
            const std::string id = "t" + std::to_string(i);
            // Terminal 7 answers "up-1007". The added 1000 gives every number four digits, so one
            // answer is never the beginning of another.
            type(id, "echo up-$((" + std::to_string(i) + "+1000))\n");
            ASSERT_TRUE(wait_screen(id, "up-" + std::to_string(i + 1000), 20s)) << id << ": " << agent->output();
        }
    }

    // A script runs and reports while the terminals are open.
    void expect_a_script_runs(const std::string& step) {
        send(ServerMessage{ServerMessage::RunScript{step, "bash", "echo ran\n", 10, false, false}});
        std::optional<wire::Value> result;
        ASSERT_TRUE(testing::poll_until(
            [&] {
                for (const auto& f : peer->frames()) {
                    if (f.type() != "script_result") continue;
                    auto v = testing::frame_json(f);
                    if (v.find("step_id")->as_string() != step) continue;
                    result = std::move(v);
                    break;
                }
                return result.has_value();
            },
            10s))
            << "no script_result for " << step;
        // The streamed text is evaluated only when the check fails, so as_string() is not called
        // on a null error.
        EXPECT_TRUE(result->find("error")->is_null()) << result->find("error")->as_string();
        EXPECT_EQ(result->find("exit_code")->as_u64(), 0u);
    }
};

TEST_F(LowDescriptorLimitTest, TheDaemonRaisesItsSoftLimitAndBoundsTerminalsPerConnection) {
    start_limited("256:4096");
    EXPECT_EQ(open_file_limits(agent->pid()), (std::pair<std::string, std::string>{"4096", "4096"}));
    EXPECT_TRUE(agent->wait_for_output("raised the open-file limit", 5s)) << agent->output();
    // The bound follows the raised limit: the original 256 would allow 10 terminals, 4096 allows
    // all 32.
    open_terminals(0, terminal::kMaxTerminals);
    request("one-too-many");
    ASSERT_TRUE(wait_closed("one-too-many", 10s)) << agent->output();
    EXPECT_EQ(closed_frames("one-too-many")[0].find("reason")->as_string(),
              "too many terminal sessions are already open (32, at most 32 per connection); close one first");
    EXPECT_TRUE(agent->wait_for_output("terminal session refused: too many open", 5s));
    expect_a_script_runs("beside-32");
    // A closed terminal makes room for another.
    close("t0");
    ASSERT_TRUE(wait_closed("t0", 10s));
    request("one-more");
    type("one-more", "echo room-$((40+2))\n");
    EXPECT_TRUE(wait_screen("one-more", "room-42", 10s)) << agent->output();
    // A refusal would have arrived as a closed frame for this id.
    EXPECT_EQ(closed_frames("one-more").size(), 0u);
}

// Terminals whose shells ended by themselves count no more against the bound: more of them, one after another,
// than the bound allows at once all open.
TEST_F(LowDescriptorLimitTest, TerminalsWhoseShellsEndedLeaveRoomForMore) {
    start_limited("256:256");
    const size_t bound = terminal::terminal_limit(256);
    // A limit of 256 gives a bound of 10, so 13 terminals come and go. If ended ones still
    // counted, the eleventh would be refused.
    for (size_t i = 0; i < bound + 3; ++i) {
        const std::string id = "gone" + std::to_string(i);
        request(id);
        type(id, "echo up-$((" + std::to_string(i) + "+1000)); exit\n");
        ASSERT_TRUE(wait_closed(id, 20s)) << id << ": " << agent->output();
        EXPECT_EQ(closed_frames(id)[0].find("reason")->as_string(), "shell ended: exit status: 0") << id;
        // The shell exits right after this output, so the check also shows that the last words
        // before an exit are not lost.
        EXPECT_TRUE(wait_screen(id, "up-" + std::to_string(i + 1000), 10s)) << id << ": " << screen(id);
    }
    EXPECT_EQ(agent->output().find("terminal session refused"), std::string::npos) << agent->output();
}

TEST_F(LowDescriptorLimitTest, UnderALowHardLimitTerminalsTakeAQuarterOfIt) {
    start_limited("256:256");
    // The soft limit already equals the hard one, so there is nothing to raise and the bound has
    // to come from 256.
    EXPECT_EQ(open_file_limits(agent->pid()), (std::pair<std::string, std::string>{"256", "256"}));
    const size_t bound = terminal::terminal_limit(256);
    // Pins the number because the refusal text below spells it out.
    ASSERT_EQ(bound, 10u);
    open_terminals(0, bound);
    request("over");
    ASSERT_TRUE(wait_closed("over", 10s)) << agent->output();
    EXPECT_EQ(closed_frames("over")[0].find("reason")->as_string(),
              "too many terminal sessions are already open (10, at most 10 per connection); close one first");
    expect_a_script_runs("beside-10");
}

TEST_F(TerminalSessionTest, ATerminalEndsWithItsSession) {
    start();
    request("s");
    pid_t shell = shell_pid("s");
    ASSERT_GT(shell, 0);
    // Drops the connection without a terminal_close, so the agent has to end the shell because its
    // session ended.
    peer->drop();
    EXPECT_TRUE(wait_reaped(shell, 5s)) << agent->output();
    // The agent reconnects with no terminal left over.
    ASSERT_TRUE(server.wait_connections(2, 10s));
}

}  // namespace
}  // namespace tarq
