// libFuzzer target: any byte string as the text of the configuration file goes through the steps a load takes on
// it (UTF-8 check, TOML parse, record reading) to a record or an error, never a crash, a hang or unbounded memory;
// a record that reads is written to a table that reads back as the same record.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarq/utf8.hpp"
#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    if (!tarq::utf8::valid(text)) return 0;  // refused before parsing, as a load does
    toml::table table;
    try {
        table = toml::parse(text, std::string_view{"agent.toml"});
    } catch (const toml::parse_error&) {
        return 0;
    }
    auto config = tarq::AgentConfig::deserialize(table);
    if (!config.ok()) return 0;
    auto again = tarq::AgentConfig::deserialize(config->serialize());
    if (!again.ok() || !(*again == *config)) std::abort();
    return 0;
}
