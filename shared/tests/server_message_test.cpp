// What the daemon relies on when it passes server messages on to a console-session helper, one per line:
// every kind written back reads again to the same message, on one line, appended to the caller's buffer.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <string>

#include "tarq/server_message.hpp"

namespace tarq {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> corpus_lines() {
    std::vector<std::string> lines;
    std::ifstream in(fs::path(TARQ_SOURCE_DIR) / "bench/corpus/server_messages.jsonl");
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) lines.push_back(line);
    return lines;
}

TEST(ServerMessage, EveryKindWrittenForTheHelperReadsBackTheSame) {
    auto lines = corpus_lines();
    ASSERT_FALSE(lines.empty());
    std::set<size_t> kinds;
    for (const auto& text : lines) {
        SCOPED_TRACE(text.substr(0, 120));
        auto first = ServerMessage::deserialize(text);
        ASSERT_TRUE(first.ok()) << first.error().message();
        kinds.insert(first->index());

        std::string written;
        ASSERT_TRUE(first->serialize(written).ok());
        EXPECT_EQ(written.find('\n'), std::string::npos) << "a helper line must hold one whole message";
        auto second = ServerMessage::deserialize(written);
        ASSERT_TRUE(second.ok()) << second.error().message();
        EXPECT_EQ(second->to_json(), written);
        EXPECT_EQ(second->debug(), first->debug());
    }
    EXPECT_EQ(kinds.size(), std::variant_size_v<ServerMessage::Kinds>) << "the corpus should hold every kind";
}

TEST(ServerMessage, SerializeAppendsToTheCallersBuffer) {
    auto m = ServerMessage::deserialize(R"({"type":"remote_fs_list","session_id":"rf-1","path":"/Users"})");
    ASSERT_TRUE(m.ok());
    std::string line = "{\"type\":\"terminal_close\",\"session_id\":\"t\"}\n";
    ASSERT_TRUE(m->serialize(line).ok());
    line += '\n';
    EXPECT_EQ(line, "{\"type\":\"terminal_close\",\"session_id\":\"t\"}\n"
                    "{\"type\":\"remote_fs_list\",\"session_id\":\"rf-1\",\"path\":\"/Users\"}\n");
}

// A session id is a short token of the server's: every kind refuses one longer than the bound, in either form, and
// the text says which kind it read as soon as its tag did.
TEST(ServerMessage, SessionIdsLongerThanTheBoundAreRefusedWhereTheyAreRead) {
    const std::string fits(kMaxSessionIdBytes, 's'), over(kMaxSessionIdBytes + 1, 's');
    for (const std::string kind : {"remote_desktop_close", "get_remote_clipboard", "terminal_close"}) {
        SCOPED_TRACE(kind);
        const std::string tail = kind == "remote_desktop_close" ? R"(,"reason":"operator_closed"})" : "}";
        std::string_view read_kind;
        auto message = [&](const std::string& id) {
            return R"({"type":")" + kind + R"(","session_id":")" + id + "\"" + tail;
        };
        EXPECT_TRUE(ServerMessage::deserialize(message(fits)).ok());
        auto refused = ServerMessage::deserialize(message(over), read_kind);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message(), "invalid length 257, expected a text of at most 256 bytes");
        EXPECT_EQ(read_kind, kind);
    }
    auto array_form = ServerMessage::deserialize(R"(["terminal_close",")" + over + "\"]");
    ASSERT_FALSE(array_form.ok());
    EXPECT_EQ(array_form.error().message(), "invalid length 257, expected a text of at most 256 bytes");
}

// What a log may hold of a reader's error: its words, never the value it found.
TEST(ReaderErrors, WithoutTheirFoundValue) {
    struct Case {
        std::string error, logged;
    } cases[] = {
        {"invalid type: string \"pa\\\"ss, expected u32\", expected u32", "invalid type: string, expected u32"},
        {"invalid type: integer `73915`, expected a string", "invalid type: integer, expected a string"},
        {"invalid value: integer `9`, expected variant index 0 <= i < 6 at line 1 column 9",
         "invalid value: integer, expected variant index 0 <= i < 6 at line 1 column 9"},
        {"invalid type: floating point `1.5`, expected u8", "invalid type: floating point, expected u8"},
        {"invalid type: boolean `true`, expected a string", "invalid type: boolean, expected a string"},
        {"invalid type: map, expected a string", "invalid type: map, expected a string"},
        {"unknown variant `KeyQ`, expected one of `escape`, `f1`", "unknown variant, expected one of `escape`, `f1`"},
        {"unknown variant `a`, expected `x`, expected `b` or `c`", "unknown variant, expected `b` or `c`"},
        {"unknown variant ``, there are no variants", "unknown variant, there are no variants"},
        {"missing field `type` at line 1 column 2", "missing field `type` at line 1 column 2"},
        {"expected ident at line 1 column 2", "expected ident at line 1 column 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(wire::errors::without_found_value(c.error), c.logged) << c.error;
}

}  // namespace
}  // namespace tarq
