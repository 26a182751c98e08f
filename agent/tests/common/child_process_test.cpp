/*
 * Starts real short-lived children through run and spawn and checks what comes back: captured
 * output, exit status or signal, the reason for an early stop, or the error of a failed start.
 * Most cases hand a Command to run and read the fields of its Output; one table fills Output by
 * hand to check describe_exit without starting anything. The scoped helpers hold changed settings,
 * environment or signal dispositions for a block, so they have to be alive while the call that
 * depends on them runs. The last test looks at path rooting and starts no child.
 */
#include "common/child_process.hpp"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/paths.hpp"
#include "testing/processes.hpp"
#include "testing/sandbox.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scoped_settings.hpp"

namespace tarq {
namespace {

using child_process::Command;
using child_process::run;

TEST(ChildProcess, SystemToolsComeOnlyFromTheToolDirectory) {
    testing::Sandbox box;
    box.fake_tool("sw_vers", "echo 14.5");
    // A bare name and an absolute path both have to reach the fake: the folder in /usr/bin/sw_vers
    // must not lead to the system's own tool.
    for (const char* program : {"sw_vers", "/usr/bin/sw_vers"}) {
        auto out = run(Command{.program = program, .args = {"-productVersion"}});
        ASSERT_TRUE(out.ok()) << out.error().chain_text();
        // The line feed that echo writes is kept: captured output comes back untrimmed.
        EXPECT_EQ(out->stdout_text, "14.5\n");
    }
    // A tool that is not faked fails to start like a missing program, never falling back to the real one.
    auto missing = run(Command{.program = "/sbin/shutdown", .args = {"-r", "now"}});
    ASSERT_FALSE(missing.ok());
    // Text and kind are checked apart: the text carries the system's error number, 2 for ENOENT,
    // while the kind can be tested without parsing it.
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
    EXPECT_TRUE(missing.error().is(ErrorKind::not_found));
}

TEST(ChildProcess, WithoutToolDirectoryEveryToolIsMissing) {
    testing::Sandbox box;
    // Declared after the sandbox, so it takes effect over it and is undone before it, as locals
    // are destroyed in reverse order.
    const testing::ScopedSettings no_tools("TARQ_TOOL_DIR", std::nullopt);
    auto out = run(Command{.program = "/bin/launchctl", .args = {"list"}});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), "No such file or directory (os error 2)");
}

TEST(ChildProcess, ShellsRunNormallyWithInputAndExitStatus) {
    testing::Sandbox box;
    // cat copies its input until end of file, so run has to close the pipe after writing "hi";
    // otherwise the script would never reach its echo and its exit 3.
    auto out = run(Command{.program = "/bin/sh", .args = {"-c", "cat; echo err >&2; exit 3"}, .stdin_data = "hi"});
    // ok() says that the child was started and its end collected, not that it succeeded: exit
    // status 3 is still an Output and not an error.
    ASSERT_TRUE(out.ok()) << out.error().chain_text();
    EXPECT_EQ(out->stdout_text, "hi");
    EXPECT_EQ(out->stderr_text, "err\n");
    EXPECT_EQ(out->exit_code, 3);
    EXPECT_EQ(child_process::describe_exit(*out), "exit status: 3");
}

TEST(ChildProcess, TimeoutKillsTheGroup) {
    // The sleep may be a child of the shell. With a group of their own, one kill reaches both and
    // leaves the test process alone.
    auto out = run(Command{.program = "/bin/sh",
                           .args = {"-c", "sleep 30"},
                           .new_process_group = true,
                           .timeout = std::chrono::milliseconds(100)});
    // A run stopped at its deadline is still an Output; how it ended is told by timed_out,
    // term_signal and stopped_reason.
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out->timed_out);
    EXPECT_FALSE(out->success());
    EXPECT_EQ(out->term_signal, SIGKILL);
    EXPECT_EQ(out->stopped_reason, "timed out after 100 ms");
    EXPECT_EQ(child_process::describe_exit(*out), "timed out after 100 ms");
}

// A run its deadline or its output limit stops returns only once the child and everything it left in its group have
// ended: what runs next never meets them. Many members, so that some are still on their way out when the leader is
// reaped.
TEST(ChildProcess, AStoppedRunReturnsOnlyOnceAllItsGroupHasGone) {
    testing::Sandbox box;
    struct Case {
        const char* name;
        std::string then;  // after the members are started
        std::optional<std::chrono::milliseconds> timeout;
        size_t output_limit;
        const char* stopped;
    };
    // The first case sits in wait until its 300 ms are over. The second has no deadline, so only
    // the 100000 bytes written against a limit of 4096 can stop it before its sleeps end.
    const Case cases[] = {
        {"deadline", "wait", std::chrono::milliseconds(300), child_process::kOutputLimit, "timed out after 300 ms"},
        {"output over its limit", "head -c 100000 /dev/zero; wait", std::nullopt, 4096,
         "standard output over 4096 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // c refers into the array, so the pointer difference is its index: members-0, then
        // members-1. The script appends to its file, and a shared one would mix the ids of both
        // cases.
        const auto file = box.dir() / (std::string("members-") + std::to_string(&c - cases));
        // A non-interactive shell keeps background jobs in its own process group, which is how a
        // kill of the group reaches them. Their standard output goes to /dev/null so that they do
        // not hold the run's output pipe open; $! is the id of the job just started.
        const std::string script = "for i in $(seq 24); do sleep 30 >/dev/null & echo $! >> '" + file.string() +
                                   "'; done; " + c.then;
        auto out = run(Command{.program = "/bin/sh", .args = {"-c", script}, .new_process_group = true,
                               .timeout = c.timeout, .output_limit = c.output_limit});
        ASSERT_TRUE(out.ok()) << out.error().chain_text();
        EXPECT_EQ(out->stopped_reason, c.stopped);
        EXPECT_EQ(out->term_signal, SIGKILL);
        std::istringstream members(testing::read_file(file));
        size_t seen = 0;
        for (long member; members >> member; ++seen)
            EXPECT_TRUE(testing::process_gone(static_cast<pid_t>(member))) << "member " << member << " still runs";
        // Without the count, a missing or short file would let the loop above pass after checking
        // few members or none.
        EXPECT_EQ(seen, 24u);
    }
}

TEST(ChildProcess, AChildThatStopsReadingIsAnErrorNotACrash) {
    // More than a pipe holds, so the writes outlive the child whatever the timing.
    const std::string input(1 << 20, 'x');
    // Writing to a pipe whose reader has gone raises SIGPIPE, which by default would end this test
    // process. Getting the child's own exit code back shows that run survived it.
    auto failed = run(Command{.program = "/bin/sh", .args = {"-c", "exit 3"}, .stdin_data = input});
    ASSERT_TRUE(failed.ok()) << failed.error().chain_text();
    EXPECT_EQ(failed->exit_code, 3);
    auto unread = run(Command{.program = "/bin/sh", .args = {"-c", "exit 0"}, .stdin_data = input});
    ASSERT_TRUE(unread.ok()) << unread.error().chain_text();
    EXPECT_EQ(unread->exit_code, 0);
    // The broken input is told beside the exit code and does not replace it: the child ended well
    // with 0, yet did not take what it was given.
    EXPECT_EQ(unread->input_error, EPIPE);
}

TEST(ChildProcess, OutputOverItsLimitIsAFailureNotAShortenedText) {
    // The suffix goes behind the head command: with the redirect its bytes go to standard error,
    // otherwise to standard output, and the limit has to hold on either.
    for (const char* stream : {"", " >&2"}) {
        auto out = run(Command{.program = "/bin/sh",
                               .args = {"-c", std::string("head -c 100000 /dev/zero") + stream + "; exit 0"},
                               .new_process_group = true,
                               .output_limit = 4096});
        ASSERT_TRUE(out.ok()) << out.error().chain_text();
        // The script ends in exit 0, yet a run cut at its limit must not count as a success, or a
        // caller would take a part of the output for the whole.
        EXPECT_FALSE(out->success());
        EXPECT_TRUE(out->output_over_limit);
        EXPECT_EQ(out->stopped_reason,
                  std::string(*stream ? "standard error" : "standard output") + " over 4096 bytes");
        // Going over the limit does not let the excess through: what is kept of both streams
        // together stays within 4096 bytes.
        EXPECT_LE(out->stdout_text.size() + out->stderr_text.size(), 4096u);
    }
    // Exactly at the limit is still within it: 4096 bytes against 4096 succeed, and the run is
    // over only from byte 4097.
    auto within = run(Command{.program = "/bin/sh", .args = {"-c", "head -c 4096 /dev/zero"}, .output_limit = 4096});
    ASSERT_TRUE(within.ok());
    EXPECT_TRUE(within->success());
    EXPECT_EQ(within->stdout_text.size(), 4096u);
}

// Puts a signal's disposition back when the test ends.
class IgnoredSignal {
public:
    // The old disposition is saved before the signal is ignored; the other way round, saved_ would
    // hold SIG_IGN and the destructor would restore that.
    explicit IgnoredSignal(int sig) : sig_(sig) { ::sigaction(sig, nullptr, &saved_); ::signal(sig, SIG_IGN); }
    ~IgnoredSignal() { ::sigaction(sig_, &saved_, nullptr); }

private:
    int sig_;
    struct sigaction saved_ {};
};

// Its numbers from /proc: process id, process group, session.
struct Ids {
    long pid = 0, pgrp = 0, session = 0;
};
// Fields are split at white space, so the command name must not contain any. "41 (sh) S 7 41 41"
// gives pid 41, pgrp 41 and session 41, with the parent 7 skipped. An empty line leaves pid at 0,
// which the caller checks for.
Ids ids_in(const std::string& stat_line) {
    std::istringstream in(stat_line);
    Ids ids;
    std::string comm, state;
    long ppid = 0;
    in >> ids.pid >> comm >> state >> ppid >> ids.pgrp >> ids.session;
    return ids;
}

TEST(ChildProcess, AChildStartsWithDefaultSignalsAndAnEmptyMask) {
    // The daemon ignores SIGPIPE; a library may ignore others, and the starting thread may block some.
    IgnoredSignal pipe(SIGPIPE), usr1(SIGUSR1), hup(SIGHUP);
    sigset_t blocked, saved;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    sigaddset(&blocked, SIGTERM);
    // A child inherits the mask of the thread that starts it, so without a reset SIGUSR2 and
    // SIGTERM would show in SigBlk below.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &saved), 0);
    // The shell's own numbers, read by what it execs into (the mask and the ignored signals outlive an exec). Not
    // by a child of it: the shell blocks every signal around each fork, so a child could read that moment's mask.
    auto out = run(Command{.program = "/bin/sh", .args = {"-c", "exec grep -E '^Sig(Blk|Ign):' /proc/self/status"}});
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    // The mask is put back before this check because a failing ASSERT returns from the test at
    // once, which would leave the signals blocked for later tests.
    ASSERT_TRUE(out.ok()) << out.error().chain_text();
    // The kernel prints a mask as hex digits with bit n-1 for signal n: SIGPIPE, 13, left ignored
    // would show as 1000 at the end of SigIgn.
    EXPECT_EQ(out->stdout_text, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(ChildProcess, AChildLeadsTheGroupOrSessionItIsGiven) {
    struct Case {
        const char* name;
        bool group, session;
    };
    const Case cases[] = {{"the daemon's", false, false}, {"a group of its own", true, false},
                          {"a session of its own", false, true}, {"a session, group asked too", true, true}};
    for (const auto& c : cases) {
        // $$ stays the shell's own id even where cat runs as its child, so the line read belongs
        // to the process that run started.
        auto out = run(Command{.program = "/bin/sh",
                               .args = {"-c", "cat /proc/$$/stat"},
                               .new_process_group = c.group,
                               .new_session = c.session});
        ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().chain_text();
        const Ids child = ids_in(out->stdout_text);
        ASSERT_GT(child.pid, 0) << c.name << ": " << out->stdout_text;
        // The leader of a new session also leads a new group, so asking for a session alone
        // changes both numbers. Asking for both must end the same way, although setsid refuses a
        // process that already leads a group.
        const bool own_group = c.group || c.session;
        EXPECT_EQ(child.pgrp, own_group ? child.pid : ::getpgrp()) << c.name;
        EXPECT_EQ(child.session, c.session ? child.pid : ::getsid(0)) << c.name;
    }
}

TEST(ChildProcess, AChildGetsItsWorkingDirectoryAndAnExplicitEnvironmentAlone) {
    testing::Sandbox box;
    testing::ScopedEnv secret("TARQ_TEST_SECRET", "s3cret");
    // PWD is filtered out because the shell sets it by itself, and sort makes the order of the
    // rest fixed. PATH has to be passed so that env, grep and sort are found.
    auto out = run(Command{.program = "/bin/sh",
                           .args = {"-c", "pwd; env | grep -v '^PWD=' | sort"},
                           .env_set = {{"A", "1"}, {"PATH", "/usr/bin:/bin"}},
                           .inherit_env = false,
                           .cwd = box.dir().string()});
    ASSERT_TRUE(out.ok()) << out.error().chain_text();
    // Full equality proves the absence: an inherited TARQ_TEST_SECRET would add a line.
    EXPECT_EQ(out->stdout_text, box.dir().string() + "\nA=1\nPATH=/usr/bin:/bin\n");
    // Without the switch the environment is inherited, with env_set on top.
    auto inherited = run(Command{.program = "/bin/sh", .args = {"-c", "echo \"$TARQ_TEST_SECRET $A\""},
                                 .env_set = {{"A", "2"}}});
    ASSERT_TRUE(inherited.ok());
    EXPECT_EQ(inherited->stdout_text, "s3cret 2\n");
}

TEST(ChildProcess, AFailedStartIsTheSystemsErrorAndLeavesNoChild) {
    testing::Sandbox box;
    const auto plain = box.dir() / "plain";
    testing::write_file(plain, "echo never\n");  // not executable
    const auto bad_interpreter = box.dir() / "bad-interpreter";
    testing::write_file(bad_interpreter, "#!/nonexistent/interpreter\n");
    ::chmod(bad_interpreter.c_str(), 0755);
    struct Case {
        const char* name;
        Command command;
        std::string error;
    };
    const std::string missing = "No such file or directory (os error 2)";
    const std::string denied = "Permission denied (os error 13)";
    // The system answers ENOENT for a script whose interpreter is missing, though the script
    // itself exists, and EACCES for a folder as for a file without the execute bit. In the last
    // case the program is fine and the working directory is what fails the start.
    const Case cases[] = {
        {"a missing program", {.program = (box.dir() / "missing").string()}, missing},
        {"an interpreter missing from the search path", {.program = "pwsh", .args = {"-c", "1"}}, missing},
        {"a file without execute permission", {.program = plain.string()}, denied},
        {"a folder", {.program = box.dir().string()}, denied},
        {"a script whose interpreter is missing", {.program = bad_interpreter.string()}, missing},
        {"a missing working directory", {.program = "/bin/sh", .args = {"-c", "true"}, .cwd = "/nonexistent/dir"},
         missing},
    };
    testing::ScopedEnv search_path("PATH", "/usr/bin:/bin");  // where no pwsh is
    for (const auto& c : cases) {
        // The error has to be the same whether or not the parent also set up output pipes.
        for (bool piped : {false, true}) {
            auto started = piped ? child_process::spawn(c.command, {.pipe_stdout = true, .pipe_stderr = true})
                                 : child_process::spawn(c.command, {});
            ASSERT_FALSE(started.ok()) << c.name;
            EXPECT_EQ(started.error().message(), c.error) << c.name;
            // The child that failed is reaped before the start returns.
            siginfo_t info{};
            // Asks for any child without waiting and without reaping it. Only ECHILD means that
            // there is none; a return of 0 would mean that one exists and still runs. A child left
            // by an earlier test would fail this too.
            int rc = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
            EXPECT_TRUE(rc < 0 && errno == ECHILD) << c.name << ": a child is left, pid " << info.si_pid;
        }
    }
}

// A child the runner stopped is told by why it stopped it: the kill that followed says nothing of the child.
TEST(ChildProcess, StatusTextsNameTheSignalOrWhyTheRunnerStoppedIt) {
    struct Case {
        int exit_code, term_signal;
        std::string stopped_reason, text;
    };
    // An exit code of -1 goes with a death by signal, a signal of 0 with a normal exit. Signal 64
    // has no name in these texts and is given by its number alone.
    const Case cases[] = {
        {1, 0, "", "exit status: 1"},
        {-1, SIGKILL, "", "signal: 9 (SIGKILL)"},
        {-1, 64, "", "signal: 64"},
        {-1, SIGKILL, "timed out after 10 s", "timed out after 10 s"},
        {-1, SIGKILL, "standard output over 4096 bytes", "standard output over 4096 bytes"},
    };
    for (const auto& c : cases) {
        child_process::Output out;
        out.exit_code = c.exit_code;
        out.term_signal = c.term_signal;
        out.stopped_reason = c.stopped_reason;
        EXPECT_EQ(child_process::describe_exit(out), c.text);
    }
}

TEST(Paths, RootedUnderTarqRoot) {
    {
        // The inner block ends the sandbox before the cases below set TARQ_ROOT themselves.
        testing::Sandbox box;
        EXPECT_EQ(paths::rooted(paths::kConfigFile), box.root() / "Library/Application Support/tarq/agent.toml");
    }
    for (const auto& unrooted : {std::optional<std::string>(), std::optional<std::string>("")}) {
        const testing::ScopedSettings root("TARQ_ROOT", unrooted);
        EXPECT_EQ(paths::rooted(paths::kConfigFile), "/Library/Application Support/tarq/agent.toml");
    }
}

}  // namespace
}  // namespace tarq
