// The settings read once from the environment: what is read, what a later change of the environment does (nothing),
// how a test builds its own, and the README's list of them.
#include "common/settings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "common/paths.hpp"
#include "testing/sandbox.hpp"
#include "testing/scoped_settings.hpp"

namespace tarq::settings {
namespace {

using namespace std::chrono_literals;

// Exits 0 when `got` is `want` (nullptr: unset), else says which and exits 1: the death tests' own assertion.
void expect_in_child(const char* what, const char* got, const char* want) {
    if ((got == nullptr) != (want == nullptr) || (got != nullptr && std::strcmp(got, want) != 0)) {
        std::fprintf(stderr, "%s: got %s, want %s\n", what, got ? got : "(unset)", want ? want : "(unset)");
        std::exit(1);
    }
}

// In a process of its own, where changing the environment races with no other thread.
TEST(Settings, ReadOnceAtStartAndALaterEnvironmentReachesNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv("TARQ_ROOT", "/run/first", 1);
            ::setenv("TARQ_KEPT_RESULT_AGE_MS", "1500", 1);
            ::setenv("TARQ_WOL_TARGET", "", 1);
            ::unsetenv("TARQ_TERMINAL_CWD");
            ::setenv("TARQ_NOT_A_SETTING", "x", 1);
            install(Settings::from_environment());

            ::setenv("TARQ_ROOT", "/run/second", 1);
            ::setenv("TARQ_KEPT_RESULT_AGE_MS", "10", 1);
            ::setenv("TARQ_TERMINAL_CWD", "/late", 1);
            expect_in_child("TARQ_ROOT", current().get("TARQ_ROOT"), "/run/first");
            expect_in_child("TARQ_WOL_TARGET", current().get("TARQ_WOL_TARGET"), "");
            expect_in_child("TARQ_TERMINAL_CWD", current().get("TARQ_TERMINAL_CWD"), nullptr);
            expect_in_child("rooted", paths::rooted(paths::kConfigFile).c_str(),
                            "/run/first/Library/Application Support/tarq/agent.toml");
            const bool age = clock::shortened_by_env("TARQ_KEPT_RESULT_AGE_MS", 24h) == 1500ms;
            expect_in_child("kept result age", age ? "1500" : "other", "1500");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Settings, AValueIsBuiltFromAnotherWithOneNameSetOrUnset) {
    const Settings base = Settings().with("HOME", "/home/a").with("SHELL", "/bin/bash");
    struct Case {
        const char* name;
        std::optional<std::string> value;
        const char* home;
        const char* shell;
    };
    const Case cases[] = {{"HOME", "/home/b", "/home/b", "/bin/bash"},
                          {"HOME", "", "", "/bin/bash"},
                          {"HOME", std::nullopt, nullptr, "/bin/bash"},
                          {"USER", "ann", "/home/a", "/bin/bash"},
                          {"SHELL", std::nullopt, "/home/a", nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value.value_or("(unset)"));
        const Settings next = base.with(c.name, c.value);
        auto same = [](const char* got, const char* want) {
            return got == nullptr ? want == nullptr : want != nullptr && std::string(got) == want;
        };
        EXPECT_TRUE(same(next.get("HOME"), c.home));
        EXPECT_TRUE(same(next.get("SHELL"), c.shell));
        EXPECT_STREQ(base.get("HOME"), "/home/a");  // the original is left as it was
    }
}

// A thread that read the settings before a test installed others still reads what it found.
TEST(Settings, AnInstalledValueOutlivesTheNextInstallation) {
    const char* before = nullptr;
    {
        const testing::ScopedSettings first("TARQ_WOL_TARGET", "127.0.0.1:9");
        const Settings& held = current();
        before = held.get("TARQ_WOL_TARGET");
        {
            const testing::ScopedSettings second("TARQ_WOL_TARGET", "127.0.0.1:10");
            EXPECT_STREQ(current().get("TARQ_WOL_TARGET"), "127.0.0.1:10");
        }
        EXPECT_STREQ(held.get("TARQ_WOL_TARGET"), "127.0.0.1:9");
    }
    EXPECT_STREQ(before, "127.0.0.1:9");
}

TEST(Settings, ANameTheListLacksIsABrokenInvariant) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH((void)Settings().get("TARQ_UNLISTED"), "a setting is read that settings::kNames does not list");
    EXPECT_DEATH((void)Settings().with("PATH", "/bin"), "a setting is made that settings::kNames does not list");
}

// The whole number of milliseconds from 1 to the fallback shortens a timing; anything else leaves it.
TEST(Settings, ATimingSeamShortensOnlyWithinItsFallback) {
    const struct {
        std::optional<std::string> text;
        std::chrono::milliseconds want;
    } cases[] = {{"1500", 1500ms}, {"1", 1ms},      {"2000", 2000ms}, {"2001", 2000ms}, {"0", 2000ms},
                 {"-5", 2000ms},   {"12ab", 2000ms}, {"", 2000ms},     {std::nullopt, 2000ms}};
    for (const auto& c : cases) {
        const testing::ScopedSettings age("TARQ_KEPT_RESULT_AGE_MS", c.text);
        EXPECT_EQ(clock::shortened_by_env("TARQ_KEPT_RESULT_AGE_MS", 2000ms), c.want) << c.text.value_or("(unset)");
    }
}

TEST(Settings, TheReadmeNamesEverySetting) {
    const std::string readme = tarq::testing::read_file(std::string(TARQ_SOURCE_DIR) + "/README.md");
    ASSERT_FALSE(readme.empty());
    // Named in code type: `NAME` or `NAME=value`.
    auto named = [&](std::string_view name) {
        const std::string start = "`" + std::string(name);
        for (size_t at = readme.find(start); at != std::string::npos; at = readme.find(start, at + 1)) {
            const char next = at + start.size() < readme.size() ? readme[at + start.size()] : '\0';
            if (next == '`' || next == '=') return true;
        }
        return false;
    };
    for (std::string_view name : kNames) EXPECT_TRUE(named(name)) << name;
}

}  // namespace
}  // namespace tarq::settings
