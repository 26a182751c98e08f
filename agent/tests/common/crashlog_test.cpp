// Panics and fatal signals. The signal cases run in a forked child (death tests) that really crashes.
#include "common/crashlog.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>
#include <gmock/gmock.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/loop_thread.hpp"
#include "logging/log_pipeline.hpp"
#include "logging/logbuf.hpp"
#include "tarq/check.hpp"
#include "testing/poll_until.hpp"

namespace tarq::crashlog {
namespace {

using namespace std::chrono_literals;

// The static is initialised by the first call and later calls do nothing. A forked child gets a
// copy of that state, so a call there installs nothing if the parent has already made one.
void install_once() {
    static bool done = [] {
        logging::install({.filter = *logging::Filter::parse("info"), .colour = false});
        install(logging::report_panic);
        return true;
    }();
    (void)done;
}

// `from` is the number of entries counted earlier, used as an index. That works while the ring has
// dropped no old entries in between; a start at or past the end gives an empty list.
std::vector<std::string> ring_lines_since(size_t from) {
    std::vector<std::string> out;
    auto all = logbuf::log_ring().entries();
    for (size_t i = from; i < all.size(); ++i) out.push_back(all[i].line);
    return out;
}

TEST(Panic, BecomesOneErrorEventThenTheThreadReport) {
    install_once();
    auto before = logbuf::log_ring().entries().size();
    ::testing::internal::CaptureStderr();
    // Reported where the task's boundary caught it.
    const int line = __LINE__ + 1;
    auto out = guard([] { throw std::logic_error("slot held " + std::to_string(2) + " frames"); });
    auto err = ::testing::internal::GetCapturedStderr();
    // The regex below expects the line of the guard call, taken from __LINE__ + 1, so nothing may
    // come between that constant and the call.
    ASSERT_TRUE(std::holds_alternative<Panicked>(out));
    EXPECT_EQ(std::get<Panicked>(out).message, "slot held 2 frames");
    auto lines = ring_lines_since(before);
    // The message stays in the event's one line (a line feed in a log value is escaped, whatever its source).
    ASSERT_EQ(lines.size(), 1u);
    // Four backslashes in the source are two in the regex and match one in the text: the event
    // holds a backslash and an n where the message began a new line. The line number is exact, the
    // column is left open.
    EXPECT_THAT(lines[0], ::testing::MatchesRegex(
                              ".*Z ERROR tarq_agent::crashlog: process panicked panic=panicked at "
                              "agent/tests/common/crashlog_test\\.cpp:" + std::to_string(line) +
                              ":[0-9]+:\\\\nslot held 2 frames"));
    // The report on standard error has a real line feed between location and message, unlike the
    // log event.
    EXPECT_THAT(err, ::testing::ContainsRegex(
                         "thread '<unnamed>' panicked at agent/tests/common/crashlog_test\\.cpp:[0-9]+:[0-9]+:\nslot held 2 frames\n"));
}

TEST(Panic, ForeignExceptionsAreReportedWhereCaught) {
    install_once();
    auto before = logbuf::log_ring().entries().size();
    ::testing::internal::CaptureStderr();
    // guard gives a variant: the callable's value if it returns, Panicked if it throws. The return
    // type is spelled out because a lambda that only throws would be deduced as void.
    auto out = guard([]() -> int { throw 42; });
    auto text = guard([]() -> int { throw std::out_of_range("index 9"); });
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::get<Panicked>(out).message, "non-string panic payload");
    EXPECT_EQ(std::get<Panicked>(text).message, "index 9");
    auto lines = ring_lines_since(before);
    ASSERT_EQ(lines.size(), 2u);
    // A payload that is not text ends the field after the location.
    EXPECT_THAT(lines[0], ::testing::MatchesRegex(".*process panicked panic=panicked at [^ ]+:[0-9]+:[0-9]+"));
    // A plain suffix and not a regex, so two backslashes in the source are enough for the one in
    // the text.
    EXPECT_THAT(lines[1], ::testing::EndsWith(":\\nindex 9"));
    EXPECT_EQ(std::get<int>(guard([] { return 7; })), 7);
}

// A loop on a thread of its own that nobody joins (its owner let it go) and that panics: the panic is not lost with
// its end, it is reported where the thread caught it.
TEST(Panic, ALoopThatPanicsWithNobodyToJoinItIsReported) {
    install_once();
    auto before = logbuf::log_ring().entries().size();
    ::testing::internal::CaptureStderr();
    {
        auto loop = runtime::LoopThread::start("lonely loop", [] { throw std::logic_error("nobody is listening"); });
        ASSERT_TRUE(loop.ok());
    }
    // The loop panics on its own thread at a moment this test does not control, so the ring is
    // polled, for at most 10 s.
    const bool reported = testing::poll_until([&] { return !ring_lines_since(before).empty(); }, 10s);
    ::testing::internal::GetCapturedStderr();
    // Checked after the capture of standard error has ended; a failing ASSERT before that would
    // return with the capture still on.
    ASSERT_TRUE(reported);
    // The location is in loop_thread.cpp and not here, since a panic is placed where it was
    // caught, not where it was thrown.
    EXPECT_THAT(ring_lines_since(before)[0],
                ::testing::MatchesRegex(".*Z ERROR tarq_agent::crashlog: process panicked panic=panicked at "
                                        "agent/src/common/loop_thread\\.cpp:[0-9]+:[0-9]+:\\\\nnobody is listening"));
}

TEST(Panic, PayloadMessages) {
    // make_exception_ptr supplies a payload without a throw or a guard, so the choice of message
    // is tested by itself. An int has no text and gets the fixed phrase.
    EXPECT_EQ(panic_payload_message(std::make_exception_ptr(42)), "non-string panic payload");
    EXPECT_EQ(panic_payload_message(std::make_exception_ptr(std::runtime_error(""))), "");
}

TEST(FatalSignal, TextsAreChosenBySignalName) {
    // Three forms: name and description for SIGSEGV and SIGABRT, the name alone for SIGBUS, SIGILL
    // and SIGFPE, and no name for the other two tried here.
    EXPECT_EQ(fatal_signal_text(SIGSEGV), "tarq-agent: fatal signal SIGSEGV (segmentation fault)\n");
    // 53 characters and the line feed; a terminating null in the text would make it 55.
    EXPECT_EQ(fatal_signal_text(SIGSEGV).size(), 54u);
    EXPECT_EQ(fatal_signal_text(SIGABRT), "tarq-agent: fatal signal SIGABRT (abort)\n");
    EXPECT_EQ(fatal_signal_text(SIGBUS), "tarq-agent: fatal signal SIGBUS\n");
    EXPECT_EQ(fatal_signal_text(SIGILL), "tarq-agent: fatal signal SIGILL\n");
    EXPECT_EQ(fatal_signal_text(SIGFPE), "tarq-agent: fatal signal SIGFPE\n");
    EXPECT_EQ(fatal_signal_text(SIGTRAP), "tarq-agent: fatal signal\n");
    EXPECT_EQ(fatal_signal_text(SIGUSR1), "tarq-agent: fatal signal\n");
}

// A page that exists but may not be touched: writing to it is a genuine segmentation fault.
volatile int* forbidden_page() {
    void* p = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // volatile keeps the compiler from dropping a write whose result nobody reads.
    return static_cast<volatile int*>(p);
}

struct Crash {
    // 0 means that the child was not ended by a signal.
    int signal = 0;
    std::string err;
};

// Runs `body` in a forked child with standard error captured, and reports how the child ended.
template <class F>
Crash crash_child(F body) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // Buffered output is copied by the fork and could otherwise come out twice, once from each
    // process.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 2);
        ::close(fds[0]);
        ::close(fds[1]);
        ::signal(SIGABRT, SIG_DFL);
        // Handlers are inherited across a fork, so SIGABRT is back at its default before body
        // installs its own. Should body return, _exit ends the child without going on into the
        // parent's remaining tests.
        body();
        ::_exit(0);
    }
    ::close(fds[1]);
    Crash out;
    char buf[4096];
    // Reads until end of file, which comes only once every write end is closed, hence the parent
    // closed its own first. Waiting for the child before reading could hang: a child that fills
    // the pipe would block and never end.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.err.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
    return out;
}

TEST(FatalSignal, SegfaultIsReportedAndEndsTheProcessBySIGSEGV) {
    auto c = crash_child([] {
        volatile int* page = forbidden_page();
        install(logging::report_panic);
        *page = 1;
    });
    // After its report the process still has to die by the signal itself; an exit with a code
    // would leave 0 here.
    EXPECT_EQ(c.signal, SIGSEGV);
    EXPECT_EQ(c.err, "tarq-agent: fatal signal SIGSEGV (segmentation fault)\n");
}

TEST(FatalSignal, AbortIsReportedOnceAndEndsTheProcessBySIGABRT) {
    auto c = crash_child([] {
        install(logging::report_panic);
        std::abort();
    });
    EXPECT_EQ(c.signal, SIGABRT);
    // Full equality also catches a second report, as from a handler that raises the signal again
    // while still installed.
    EXPECT_EQ(c.err, "tarq-agent: fatal signal SIGABRT (abort)\n");
}

TEST(FatalSignal, AnUncaughtPanicOnAPlainThreadAborts) {
    auto c = crash_child([] {
        install(logging::report_panic);
        // An exception that leaves a thread's function calls std::terminate, so the process aborts
        // and join does not return.
        std::thread([] { throw std::logic_error("worker invariant"); }).join();
    });
    EXPECT_EQ(c.signal, SIGABRT);
    // The panic's own report comes first and names the cause; the signal line has to be the last
    // thing written.
    EXPECT_THAT(c.err, ::testing::ContainsRegex("thread '<unnamed>' panicked at [^\n]+:\nworker invariant\n"));
    EXPECT_TRUE(c.err.ends_with("tarq-agent: fatal signal SIGABRT (abort)\n")) << c.err;
}

TEST(FatalSignal, AFailedCheckIsLoggedAsAPanicThenEndsTheProcessBySIGABRT) {
    auto c = crash_child([] {
        ::dup2(2, 1);  // the log's console lines too
        install_once();
        install(logging::report_panic);  // the fork's own handler for SIGABRT
        // volatile keeps the compiler from settling the check's outcome in advance.
        volatile bool owned = false;
        TARQ_CHECK(owned, "a table entry without its owner");
    });
    EXPECT_EQ(c.signal, SIGABRT);
    const std::string report =
        "check failed at agent/tests/common/crashlog_test\\.cpp:[0-9]+: owned: a table entry without its owner";
    // Three parts in order: the check's report, the log event with the same text, the signal
    // handler's line. The anchors tie the first to the start of the output and the last to its
    // end.
    EXPECT_THAT(c.err, ::testing::ContainsRegex("^\n" + report + "\n"
                                                ".*Z ERROR process panicked panic=" + report + "\n"
                                                "tarq-agent: fatal signal SIGABRT \\(abort\\)\n$"))
        << c.err;
}

}  // namespace
}  // namespace tarq::crashlog
