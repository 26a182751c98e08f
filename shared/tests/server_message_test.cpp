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

}  // namespace
}  // namespace tarq
