// A broken invariant ends the process with its message in every build, the release build among them (the checks
// are not asserts). Each case runs in a child process that really aborts (death tests).
#include "tarq/check.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tarq/error.hpp"

namespace tarq {
namespace {

struct DeathCase {
    const char* name;
    std::function<void()> body;
    std::string report;  // a regular expression of what reaches standard error
};

TEST(Check, ABrokenInvariantEndsTheProcessWithItsMessageAndTheCallersPlace) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string here = "check failed at shared/tests/check_test\\.cpp:";
    const std::vector<DeathCase> cases = {
        {"a check", [] { TARQ_CHECK(1 + 1 == 3, "arithmetic " + std::to_string(2)); },
         here + "[0-9]+: 1 \\+ 1 == 3: arithmetic 2\n"},
        {"the value of a failed Result",
         [] {
             Result<int> r = Error("disk gone").context("reading the queue");
             (void)r.value();
         },
         here + "[0-9]+: ok\\(\\): value\\(\\) of a failed Result: reading the queue: disk gone\n"},
        {"the value of a failed Result taken by move",
         [] { (void)Result<std::string>(Error("no answer")).value(); },
         here + "[0-9]+: ok\\(\\): value\\(\\) of a failed Result: no answer\n"},
        {"the error of a successful Result",
         [] {
             const Result<int> r = 5;
             (void)r.error();
         },
         here + "[0-9]+: !ok\\(\\): error\\(\\) of a successful Result\n"},
        {"the value of a failed Status", [] { Status(Error("refused")).value(); },
         here + "[0-9]+: ok\\(\\): value\\(\\) of a failed Result: refused\n"},
        {"the error of a successful Status", [] { (void)Status().error(); },
         here + "[0-9]+: !ok\\(\\): error\\(\\) of a successful Result\n"},
    };
    for (const auto& c : cases) EXPECT_DEATH(c.body(), c.report) << c.name;
}

TEST(Check, AHoldingCheckMakesNoMessageAndTheRightSideIsTaken) {
    int messages = 0;
    auto message = [&messages] {
        ++messages;
        return std::string("never made");
    };
    TARQ_CHECK(2 + 2 == 4, message());
    EXPECT_EQ(messages, 0);
    Result<std::string> value = std::string("kept");
    EXPECT_EQ(value.value(), "kept");
    Result<int> failure = Error("lost");
    EXPECT_EQ(failure.error().message(), "lost");
    EXPECT_EQ(Status(Error("refused")).error().message(), "refused");
    Status().value();
}

TEST(Check, TheEventHearsTheReportBeforeTheAbort) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            set_check_event([](const std::string& report) { std::fprintf(stderr, "event: %s\n", report.c_str()); });
            TARQ_CHECK(false, "table entry without its owner");
        },
        "\ncheck failed at shared/tests/check_test\\.cpp:[0-9]+: false: table entry without its owner\n"
        "event: check failed at shared/tests/check_test\\.cpp:[0-9]+: false: table entry without its owner\n");
}

}  // namespace
}  // namespace tarq
