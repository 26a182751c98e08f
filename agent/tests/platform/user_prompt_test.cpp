// The AppleScript text cleaning and quoting, and the console-session command built from the cleaned texts.
#include <gtest/gtest.h>

#include "platform/user_prompt.hpp"
#include "testing/sandbox.hpp"

namespace tarq::platform::macos {
namespace {

// The checks climb from plain text functions to a running command: cleaning raw text, quoting it
// for AppleScript, reading the dialog's answer, building the launchctl command and running it.
// Sandbox tools with fixed answers stand in for the system's own. They are replaced between calls,
// so each expectation depends on the tools written just before it.
TEST(SanitizeAppleScriptText, CutsCleansAndJoins) {
    struct Case {
        std::string in;
        size_t limit;
        std::string out;
    };
    // Some literals are split because a hex escape takes every hex digit that follows: "\x7fdel"
    // would swallow the d and the e.
    const std::vector<Case> cases = {
        {std::string(200, 't'), 80, std::string(80, 't')},
        {"a\tb\nc", 500, "a b c"},
        {"   \t\n  ", 500, ""},
        {"  lead and trail  ", 500, "lead and trail"},
        {"bell\x07here\x7f" "del", 500, "bell here del"},
        {"c1\xc2\x85next\xc2\x9f" "end", 500, "c1 next end"},            // U+0085 and U+009F
        {"nbsp\xc2\xa0" "and\xe3\x80\x80ideo", 500, "nbsp and ideo"},    // U+00A0, U+3000
        {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 3, "\xc3\xa9\xc3\xa9\xc3\xa9"},  // characters, not bytes
        {"ab  " + std::string(10, 'x'), 4, "ab"},                          // cut first, then trimmed
        {"bad\xff" "byte", 500, "bad\xef\xbf\xbd" "byte"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_applescript_text(c.in, c.limit), c.out) << c.in;
}

TEST(QuoteAppleScriptText, BackslashesFirstThenQuotes) {
    EXPECT_EQ(quote_applescript_text(R"(say "hi" \ now \")"), R"(say \"hi\" \\ now \\\")");
    EXPECT_EQ(notification_script("T\"", "m\\"), R"(display notification "m\\" with title "T\"")");
}

TEST(RebootPromptAnswer, OnlyTheRestartButtonRestarts) {
    // Surrounding white space is ignored but case is not: "Restart now" and "restart" count, their
    // other spellings do not.
    EXPECT_TRUE(reboot_prompt_answer_is_restart("Restart now\n"));
    EXPECT_TRUE(reboot_prompt_answer_is_restart("  restart "));
    EXPECT_FALSE(reboot_prompt_answer_is_restart("Later\n"));
    EXPECT_FALSE(reboot_prompt_answer_is_restart("restart now"));
    EXPECT_FALSE(reboot_prompt_answer_is_restart("Restart"));
    EXPECT_FALSE(reboot_prompt_answer_is_restart(""));
}

TEST(ConsoleScriptCommand, RefusesBeforeAskingForTheUser) {
    testing::Sandbox box;
    // The fake leaves a file behind when it runs, so the file's absence below proves that the user
    // was never looked up.
    box.fake_tool("stat", "echo called >> \"$TARQ_ROOT/stat\"; echo alice");
    box.fake_tool("id", "echo 501");
    auto empty = console_script_command("t", " \n ", &notification_script);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().chain_text(), "notification body is empty");
    EXPECT_FALSE(std::filesystem::exists(box.root() / "stat"));

    auto ok = console_script_command(std::string(100, 'T'), "body", &reboot_prompt_script);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->program, "/bin/launchctl");
    ASSERT_EQ(ok->args.size(), 8u);
    // The title was cut from 100 to 80 characters before the script was built from it.
    EXPECT_EQ(ok->args[7], reboot_prompt_script(std::string(80, 'T'), "body"));

    // Root at the console is nobody.
    box.fake_tool("stat", "echo root");
    box.fake_tool("id", "echo 0");
    EXPECT_EQ(console_script_command("t", "m", &notification_script).error().chain_text(),
              "no interactive macOS console user");
}

TEST(ShowNotification, ReportsHowOsascriptEnded) {
    testing::Sandbox box;
    box.fake_tool("stat", "echo alice");
    box.fake_tool("id", "echo 501");
    // This must run before a fake launchctl exists, since the missing program is the failure under
    // test.
    EXPECT_EQ(show_notification("t", "m").error().chain_text(),
              "launching osascript in the macOS console session: No such file or directory (os error 2)");
    box.fake_tool("launchctl", "exit 0");
    EXPECT_TRUE(show_notification("t", "m").ok());
    box.fake_tool("launchctl", "exit 7");
    EXPECT_EQ(show_notification("t", "m").error().chain_text(), "osascript exited with exit status: 7");
    // The shell kills itself, which must be reported as a signal and not as an exit code.
    box.fake_tool("launchctl", "kill -TERM $$");
    EXPECT_EQ(show_notification("t", "m").error().chain_text(), "osascript exited with signal: 15");
}

}  // namespace
}  // namespace tarq::platform::macos
