// Filter directives, the line layout and the output decisions of the logger (no pipeline installed here).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "logging/log_filter.hpp"
#include "logging/log_format.hpp"
#include "logging/log_pipeline.hpp"
#include "testing/sandbox.hpp"

namespace tarq::logging {
namespace {

using namespace std::chrono;
using L = Level;

Timestamp at(int64_t secs, int64_t nanos = 0) { return Timestamp(seconds(secs) + nanoseconds(nanos)); }

TEST(LogFilter, DirectivesByTargetAndLevel) {
    struct Case {
        const char* filter;
        L level;
        const char* target;
        bool passes;
    };
    const Case cases[] = {
        {"info,tarq_agent=info", L::info, "tarq_agent::run", true},
        {"info,tarq_agent=info", L::debug, "tarq_agent::run", false},
        {"info,tarq_agent=info", L::warn, "hyper::client", true},
        {"warn,tarq_agent=debug", L::debug, "tarq_agent::run", true},
        {"warn,tarq_agent=debug", L::info, "other", false},
        {"warn,tarq_agent::run=trace", L::trace, "tarq_agent::run", true},
        {"warn,tarq_agent::run=trace", L::trace, "tarq_agent::run::pump", true},
        {"warn,tarq_agent::run=trace", L::info, "tarq_agent::runner", false},  // module boundaries only
        {"tarq_agent=debug", L::error, "ffmpeg", false},                     // no bare level: others dropped
        {"info,tarq_agent::relay=off", L::error, "tarq_agent::relay", false},
        {"DEBUG", L::debug, "x", true},
        {" info , tarq_agent = trace ,", L::trace, "tarq_agent", true},
        {"tarq_agent", L::trace, "tarq_agent::x", true},  // a bare target admits everything below it
        {"info,x=debug,x=error", L::warn, "x", false},     // the later of two equal directives wins
    };
    for (const auto& c : cases) {
        auto f = Filter::parse(c.filter);
        ASSERT_TRUE(f.has_value()) << c.filter;
        EXPECT_EQ(f->enabled(c.level, c.target), c.passes) << c.filter << " " << c.target;
    }
}

// Whether a filter asks for a target by name: for a library's chatter that only such a directive lets through.
TEST(LogFilter, ATargetIsNamedByItsOwnDirectiveOrOneBelowIt) {
    struct Case {
        const char* filter;
        bool named;
    };
    const Case cases[] = {
        {"info,tarq_agent=info", false},  // a parent's level is not asking for it
        {"debug", false},
        {"tarq_agent", false},
        {"info,tarq_agent::gstreamer=debug", true},
        {"info,TARQ_AGENT::gstreamer=debug", false},  // targets compare exactly
        {"tarq_agent::gstreamer", true},
        {"info,tarq_agent::gstreamer=off", true},
        {"info,tarq_agent::gstreamer::rtpsession=debug", true},
        {"info,tarq_agent::gstreamerx=debug", false},  // module boundaries only
    };
    for (const auto& c : cases) {
        auto f = Filter::parse(c.filter);
        ASSERT_TRUE(f.has_value()) << c.filter;
        EXPECT_EQ(f->names("tarq_agent::gstreamer"), c.named) << c.filter;
    }
}

TEST(LogFilter, InvalidDirectiveListsAreRefused) {
    for (const char* bad : {"", " , ", "info,tarq_agent=loud", "=info", "tarq_agent=", "a=b=c", "tarq agent=info",
                            "tarq_agent[{x}]=info", "verbose!"})
        EXPECT_FALSE(Filter::parse(bad).has_value()) << bad;
}

// A directive whose level is no level's name, as a misspelt level is: a bare word (read as a target) or the word
// after "=" (which refuses the whole list).
TEST(LogFilter, DirectivesThatNameNoLevelAreFound) {
    struct Case {
        std::string filter;
        std::vector<std::string> found;
    } cases[] = {
        {"debgu", {"debgu"}},
        {"info,tarq_agent=debug", {}},
        {"WARN, tarq_agent::run = TRACE ,off", {}},
        {" info , tarq_agent::run ,x=loud,, =debug", {"tarq_agent::run", "x=loud"}},
        {"tarq_agent=", {"tarq_agent="}},
        {"", {}},
        {std::string(300, 'a'), {std::string(kMaxDirectiveShown, 'a')}},
    };
    for (const auto& c : cases) EXPECT_EQ(levelless_directives(c.filter), c.found) << c.filter;
    std::string many;
    for (int i = 0; i < 40; ++i) many += "t" + std::to_string(i) + ",";
    EXPECT_EQ(levelless_directives(many).size(), kMaxLevellessShown);
}

TEST(LogFilter, EnvironmentBeatsConfigurationBeatsDefault) {
    auto pick = [](const char* env, const std::optional<std::string>& config, L level, const char* target) {
        return choose_filter(env, config).enabled(level, target);
    };
    // Environment wins over a valid configuration value.
    EXPECT_TRUE(pick("debug", std::string("error"), L::debug, "tarq_agent::run"));
    // An invalid environment value falls back to the configuration.
    EXPECT_TRUE(pick("nonsense=", std::string("debug"), L::debug, "tarq_agent::run"));
    // An invalid configuration value falls back to the default.
    EXPECT_FALSE(pick(nullptr, std::string("info,=x"), L::debug, "tarq_agent::run"));
    EXPECT_TRUE(pick(nullptr, std::string("info,=x"), L::info, "tarq_agent::run"));
    EXPECT_TRUE(pick(nullptr, std::nullopt, L::info, "anything"));
    EXPECT_FALSE(pick(nullptr, std::nullopt, L::debug, "anything"));
    EXPECT_FALSE(pick("\xff", std::nullopt, L::debug, "x"));  // not text: absent
}

TEST(LogFormat, LineLayoutPerOutput) {
    Field fields[] = {{"device_id", std::string("dev-1")},
                      {"attempt", 3},
                      {"error", Error("refused").context("connecting")},
                      {"reason", display("agent_closed")},
                      {"ok", true}};
    Event ev{L::info, "tarq_agent::run", "connected", fields, at(1740839130, 123456789)};
    const std::string tail = "connected device_id=\"dev-1\" attempt=3 error=connecting: refused reason=agent_closed ok=true\n";
    EXPECT_EQ(format_line(ev, {}), "2025-03-01T14:25:30.123456Z  INFO " + tail);
    EXPECT_EQ(format_line(ev, {.show_target = true}), "2025-03-01T14:25:30.123456Z  INFO tarq_agent::run: " + tail);

    for (auto [level, text] : {std::pair{L::error, "ERROR"}, {L::warn, " WARN"}, {L::debug, "DEBUG"}, {L::trace, "TRACE"}}) {
        Event e{level, "t", "m", {}, at(0)};
        EXPECT_EQ(format_line(e, {}), std::string("1970-01-01T00:00:00.000000Z ") + text + " m\n");
    }
    Field only[] = {{"path", std::filesystem::path("/tmp/a \"b\"\n")}};
    Event no_message{L::warn, "t", "", only, at(0)};
    EXPECT_EQ(format_line(no_message, {}), "1970-01-01T00:00:00.000000Z  WARN path=\"/tmp/a \\\"b\\\"\\n\"\n");
}

// A value from a file name, a peer or a tool never ends the line (forging one of its own), drives the terminal or
// leaves invalid UTF-8, whatever form its field takes.
TEST(LogFormat, ControlCharactersInValuesAreEscapedInEveryForm) {
    const std::string forged = "x.txt\n2025-03-01T14:25:30.000000Z  INFO connected to server";
    struct Case {
        Field field;
        std::string written;
    };
    const Case cases[] = {
        {{"name", forged}, "name=\"x.txt\\n2025-03-01T14:25:30.000000Z  INFO connected to server\""},
        {{"message", display("Saved to /d/" + forged)},
         "message=Saved to /d/x.txt\\n2025-03-01T14:25:30.000000Z  INFO connected to server"},
        {{"error", Error("reading /d/a\r\tb")}, "error=reading /d/a\\r\\tb"},
        {{"panic", debug(std::string("a\0b\x1b[31mred\x7f", 12))}, "panic=a\\0b\\u{1b}[31mred\\u{7f}"},
        {{"path", std::string("\xc2\x9b" "2J \xc2\xa0ok")}, "path=\"\\u{9b}2J \xc2\xa0ok\""},  // C1 CSI; NBSP stays
        {{"name", std::string("a\xff\xfe" "b")}, "name=\"a\xef\xbf\xbd\xef\xbf\xbd" "b\""},
        {{"name", display("back\\slash \"q\"")}, "name=back\\slash \"q\""},
        // Bidirectional controls reorder what follows them on a terminal; characters beside them stay.
        {{"name", std::string("invoice\u202efdp.exe")}, "name=\"invoice\\u{202e}fdp.exe\""},
        {{"name", display("\u2066a\u2067b\u2068c\u2069 \u200e\u200f\u061c \u202a\u202b\u202c\u202d")},
         "name=\\u{2066}a\\u{2067}b\\u{2068}c\\u{2069} \\u{200e}\\u{200f}\\u{61c} "
         "\\u{202a}\\u{202b}\\u{202c}\\u{202d}"},
        {{"name", display("\u2010\u202f\u2065\u206a\u200d")}, "name=\u2010\u202f\u2065\u206a\u200d"},
    };
    for (const auto& c : cases) {
        Field fields[] = {c.field};
        Event ev{L::info, "t", "m", fields, at(0)};
        EXPECT_EQ(format_line(ev, {}), "1970-01-01T00:00:00.000000Z  INFO m " + c.written + "\n");
        EXPECT_EQ(format_line(ev, {.show_target = true}).find('\n'), format_line(ev, {.show_target = true}).size() - 1);
    }
    // A library's own message is free text as well.
    Event library{L::warn, "ffmpeg", "bad frame\nforged", {}, at(0)};
    EXPECT_EQ(format_line(library, {}), "1970-01-01T00:00:00.000000Z  WARN bad frame\\nforged\n");
}

// Whatever a peer sends, a line costs a few KiB: each text is cut to its budget at a character's end, and the line
// to its own, each cut telling where it was made and how long the text was.
TEST(LogFormat, LongTextsAndLinesAreCutAndSaySo) {
    const std::string head = "1970-01-01T00:00:00.000000Z  INFO ";
    const std::string huge(8 << 20, 'y');
    const std::string fits(3000, 'a');
    std::string wide = "x";  // then two-byte characters, so that the budget ends inside one
    for (int i = 0; i < 3000; ++i) wide += "\xc3\xa9";
    const std::string controls(4000, '\x01');
    const std::string quarter(4000, 'q');
    struct Case {
        std::string what;
        std::vector<Field> fields;
        std::string message;
        std::string expected;  // the line after the level
    } cases[] = {
        {"a value of 8 MiB", {{"id", huge}}, "m",
         "m id=\"" + std::string(kMaxFieldBytes, 'y') + "\"[cut at 4096 of 8388608 bytes]"},
        {"a value cut inside a character", {{"name", display(wide)}}, "m",
         "m name=x" + [] { std::string e; for (int i = 0; i < 2047; ++i) e += "\xc3\xa9"; return e; }() +
             "[cut at 4095 of 6001 bytes]"},
        {"a library's message", {}, huge.substr(0, 5000),
         std::string(kMaxFieldBytes, 'y') + "[cut at 4096 of 5000 bytes]"},
        {"a value within its budget", {{"kind", fits}}, "m", "m kind=\"" + fits + "\""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Event ev{L::info, "t", c.message, c.fields, at(0)};
        EXPECT_EQ(format_line(ev, {}), head + c.expected + "\n");
    }

    // Values that fit their budget each, but not all in one line; and control characters, each escaped to six bytes.
    std::vector<Field> many{{"a", quarter}, {"b", quarter}, {"c", quarter}, {"d", quarter}, {"e", quarter}};
    std::vector<Field> escaped{{"ctl", display(controls)}};
    for (auto* fields : {&many, &escaped}) {
        Event ev{L::warn, "t", "m", *fields, at(0)};
        for (LineStyle style : {LineStyle{}, LineStyle{.show_target = true, .colour = true}}) {
            const std::string line = format_line(ev, style);
            EXPECT_LE(line.size(), kMaxLineBytes + 200) << line.substr(0, 200);
            EXPECT_NE(line.find("[line cut at 16384 of "), std::string::npos) << line.substr(line.size() - 200);
            EXPECT_EQ(line.find('\x01'), std::string::npos);
            EXPECT_EQ(line.back(), '\n');
            if (style.colour) {
                EXPECT_NE(line.find("\x1b[0m"), std::string::npos);
            }
        }
    }
    Event whole{L::warn, "t", "m", many, at(0)};
    const std::string line = format_line(whole, {});
    const size_t all = std::string("m").size() + 5 * (1 + 2 + 2 + quarter.size());
    EXPECT_TRUE(line.ends_with("[line cut at 16384 of " + std::to_string(all) + " bytes]\n")) << line.substr(16300);
}

TEST(LogFormat, ColourStylesOnlyTheDecorations) {
    Field fields[] = {{"n", 1}};
    Event ev{L::error, "t", "boom", fields, at(0)};
    auto line = format_line(ev, {.colour = true});
    EXPECT_EQ(line, "\x1b[2m1970-01-01T00:00:00.000000Z\x1b[0m \x1b[31mERROR\x1b[0m boom \x1b[3mn\x1b[0m\x1b[2m=\x1b[0m1\n");
}

TEST(LogFormat, TimeForms) {
    EXPECT_EQ(format_time_micros(at(1740839130, 999)), "2025-03-01T14:25:30.000000Z");
    EXPECT_EQ(format_time_offset(at(1740839130)), "2025-03-01T14:25:30+00:00");
    EXPECT_EQ(format_time_offset(at(1740839130, 120000000)), "2025-03-01T14:25:30.120+00:00");
    EXPECT_EQ(format_time_offset(at(1740839130, 123456000)), "2025-03-01T14:25:30.123456+00:00");
    EXPECT_EQ(format_time_offset(at(1740839130, 123456789)), "2025-03-01T14:25:30.123456789+00:00");
    EXPECT_EQ(format_time_compact(at(1740839130, 5)), "20250301T142530Z");
}

TEST(LogOutputs, ColourAndHelperFileDecisions) {
    testing::Sandbox box;
    ::unsetenv("NO_COLOR");
    EXPECT_TRUE(colour_wanted());
    ::setenv("NO_COLOR", "", 1);
    EXPECT_TRUE(colour_wanted());
    ::setenv("NO_COLOR", "1", 1);
    EXPECT_FALSE(colour_wanted());
    ::unsetenv("NO_COLOR");

    ::unsetenv("TARQ_HELPER_TOKEN");
    EXPECT_FALSE(helper_log_wanted({"tarq-agent", "run"}));
    EXPECT_TRUE(helper_log_wanted({"tarq-agent", "remote-helper", "--connect", "x"}));
    EXPECT_TRUE(helper_log_wanted({"remote-helper"}));
    EXPECT_TRUE(helper_log_wanted({"/Applications/Tarq Agent.app/Contents/MacOS/tarq-agent", "macos-desktop-helper"}));
    EXPECT_FALSE(helper_log_wanted({"tarq-agent", "macos-desktop-helpers"}));
    EXPECT_FALSE(helper_log_wanted({"tarq-agent", "remote-helper-x", "--token=remote-helper"}));
    ::setenv("TARQ_HELPER_TOKEN", "", 1);
    EXPECT_TRUE(helper_log_wanted({"tarq-agent", "version"}));
    ::unsetenv("TARQ_HELPER_TOKEN");
}

TEST(LogOutputs, HelperLogOpensOnlyARegularFileAndAppends) {
    testing::Sandbox box;
    auto path = box.dir() / "tarq-helper.log";
    testing::write_file(path, "old\n");
    int fd = open_helper_log(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "new\n", 4), 4);
    ::close(fd);
    EXPECT_EQ(testing::read_file(path), "old\nnew\n");

    auto target = box.dir() / "elsewhere";
    testing::write_file(target, "");
    auto link = box.dir() / "link.log";
    std::filesystem::create_symlink(target, link);
    EXPECT_EQ(open_helper_log(link), -1);
    EXPECT_EQ(testing::read_file(target), "");

    auto hard = box.dir() / "hard.log";  // passes O_NOFOLLOW, but is another file's name
    std::filesystem::create_hard_link(target, hard);
    EXPECT_EQ(open_helper_log(hard), -1);
    if (::geteuid() == 0) {
        auto foreign = box.dir() / "foreign.log";
        testing::write_file(foreign, "");
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_EQ(open_helper_log(foreign), -1);
    }

    auto fifo = box.dir() / "fifo.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(open_helper_log(fifo), -1);  // and does not hang waiting for a reader
    EXPECT_EQ(open_helper_log(box.dir() / "missing-dir" / "x.log"), -1);

    auto fresh = box.dir() / "fresh.log";
    fd = open_helper_log(fresh);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_TRUE(std::filesystem::is_regular_file(fresh));
}

}  // namespace
}  // namespace tarq::logging
