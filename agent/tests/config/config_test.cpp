/*
 * Checks how the agent's TOML configuration is decoded into a record, written back out and
 * refused. Text goes through toml::parse into AgentConfig::deserialize, and the tests look at the
 * record or at the error's chain text; what serialize gives is checked as a table and, through the
 * formatter, as a document. No state is shared between tests: each joins a constant block of
 * required keys with the lines under test. The join is plain concatenation, so top-level keys in
 * the added lines must come before any table header.
 */
#include "config/config.hpp"

#include <sstream>

#include <gtest/gtest.h>

namespace tarq {
namespace {

// Holds the four keys without which decoding fails. It ends in a newline and opens no table, so
// whatever is appended starts on a fresh line at the top level.
constexpr std::string_view kRequired = R"(
server_url = "https://tarq.example"
device_id = "dev-1"
device_token = "tok"
agent_version = "0.1.0"
)";

// `base` goes first, and a case that lacks a required key passes its own in place of kRequired. No
// file is read: "test.toml" is just the source name handed to the parser.
Result<AgentConfig> decode(std::string_view extra, std::string_view base = kRequired) {
    auto text = std::string(base) + std::string(extra);
    return AgentConfig::deserialize(toml::parse(text, std::string_view{"test.toml"}));
}

std::string written(const AgentConfig& config) {
    std::ostringstream out;
    // The formatter refers to the temporary table from serialize() without copying it, so the
    // output has to be produced within this one expression.
    out << toml::toml_formatter(config.serialize());
    return out.str();
}

TEST(AgentConfig, RequiredKeysAloneGiveTheDefaultsAndAreWrittenBackWithThem) {
    auto config = decode("");
    ASSERT_TRUE(config.ok()) << config.error().chain_text();
    EXPECT_EQ(config->server_url, "https://tarq.example");
    EXPECT_EQ(config->device_token.reveal(), "tok");
    // nullopt stands for a key that was not there; the next test shows that an empty string is
    // kept apart from it.
    EXPECT_EQ(config->log_filter, std::nullopt);
    EXPECT_EQ(config->support_mode, SupportMode::persistent);
    EXPECT_EQ(config->linux, LinuxConfig{});

    auto table = config->serialize();
    std::vector<std::string> keys;
    for (auto&& [k, v] : table) keys.emplace_back(k.str());
    // toml::table keeps its keys sorted, hence the alphabetical list. log_filter is not in it
    // because an unset optional is left out, while defaulted settings such as support_mode are
    // written.
    EXPECT_EQ(keys, (std::vector<std::string>{"agent_version", "device_id", "device_token", "linux", "server_url",
                                              "support_mode"}));
    std::vector<std::string> linux_keys;
    for (auto&& [k, v] : *table["linux"].as_table()) linux_keys.emplace_back(k.str());
    EXPECT_EQ(linux_keys, (std::vector<std::string>{"remote_input", "shm_capture", "xtest_input"}));
    EXPECT_EQ(table["support_mode"].value<std::string>(), "persistent");
    EXPECT_EQ(table["linux"]["remote_input"]["policy"].value<std::string>(), "auto");
    EXPECT_EQ(table["linux"]["shm_capture"]["enabled"].value<bool>(), true);
    EXPECT_EQ(table["linux"]["xtest_input"]["enabled"].value<bool>(), true);

    // Plain keys of a table come before its sub-tables in the written document.
    auto text = written(*config);
    // The bracket is left open so that either `[linux]` or a header such as `[linux.remote_input]`
    // matches; a table holding nothing but sub-tables may get no header of its own.
    EXPECT_LT(text.find("support_mode"), text.find("[linux"));
    EXPECT_EQ(text.find("log_filter"), std::string::npos);
    EXPECT_EQ(text.find("display_backend"), std::string::npos);
}

TEST(AgentConfig, EveryFieldSurvivesAWriteAndARead) {
    // Each optional setting here differs from its default, for example `enabled = false` against
    // true, so a field dropped on the way shows up as a difference in the final comparison.
    auto config = decode(R"(
log_filter = ""
support_mode = "ad_hoc"
unknown_key = 5
[linux]
display_backend = "wayland"
shm_capture = { enabled = false }
xtest_input = { enabled = false }
remote_input = { policy = "portal-only" }
)");
    ASSERT_TRUE(config.ok()) << config.error().chain_text();
    EXPECT_EQ(config->log_filter, "");  // present and empty, not absent
    EXPECT_EQ(config->support_mode, SupportMode::ad_hoc);
    EXPECT_EQ(config->linux.display_backend, "wayland");
    auto table = config->serialize();
    // The record has no place for unknown keys, so saving a configuration that was read drops
    // them.
    EXPECT_FALSE(table.contains("unknown_key"));
    auto again = AgentConfig::deserialize(table);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *config);
}

TEST(AgentConfig, PartialLinuxSectionTakesDefaultsPerKey) {
    auto only_backend = decode("[linux]\ndisplay_backend = \"x11\"\n");
    ASSERT_TRUE(only_backend.ok());
    EXPECT_TRUE(only_backend->linux.shm_capture.enabled);
    EXPECT_TRUE(only_backend->linux.xtest_input.enabled);
    EXPECT_EQ(only_backend->linux.remote_input.policy, RemoteInputPolicy::automatic);

    // A bare header makes an empty table. Here that is accepted because `policy` has a default,
    // whereas an empty shm_capture or xtest_input table is an error in the cases below: `enabled`
    // is required once its table exists.
    auto empty_remote = decode("[linux.remote_input]\n");
    ASSERT_TRUE(empty_remote.ok());
    EXPECT_EQ(empty_remote->linux.remote_input.policy, RemoteInputPolicy::automatic);
}

TEST(AgentConfig, DecodeErrorsUseTheDecoderTexts) {
    struct Case {
        std::string base, extra, message;
    };
    const std::string required(kRequired);
    // Each row breaks one thing, and the expected text is the complete chain, so no outer context
    // may be added. Variant names match exactly, case included: `AD_HOC` and `adhoc` both fail. In
    // the last row the `[server_url]` header makes the key present but a map, which gives a type
    // error and not a missing field.
    const std::vector<Case> cases = {
        {"device_id = \"d\"\ndevice_token = \"t\"\nagent_version = \"v\"\n", "", "missing field `server_url`"},
        {"server_url = \"s\"\ndevice_token = \"t\"\nagent_version = \"v\"\n", "", "missing field `device_id`"},
        {"server_url = \"s\"\ndevice_id = \"d\"\nagent_version = \"v\"\n", "", "missing field `device_token`"},
        {"server_url = \"s\"\ndevice_id = \"d\"\ndevice_token = \"t\"\n", "", "missing field `agent_version`"},
        {required, "[linux.shm_capture]\n", "missing field `enabled`"},
        {required, "[linux.xtest_input]\n", "missing field `enabled`"},
        {required, "support_mode = \"AD_HOC\"\n", "unknown variant `AD_HOC`, expected `persistent` or `ad_hoc`"},
        {required, "support_mode = \"adhoc\"\n", "unknown variant `adhoc`, expected `persistent` or `ad_hoc`"},
        {required, "support_mode = 1\n", "invalid type: integer `1`, expected enum SupportMode"},
        {required, "log_filter = true\n", "invalid type: boolean `true`, expected a string"},
        {required, "[linux.remote_input]\npolicy = \"portal\"\n",
         "unknown variant `portal`, expected `auto` or `portal-only`"},
        {required, "[linux.shm_capture]\nenabled = \"yes\"\n", "invalid type: string \"yes\", expected a boolean"},
        {required, "linux = 2.5\n", "invalid type: floating point `2.5`, expected struct LinuxConfig"},
        {required, "linux = [1]\n", "invalid type: sequence, expected struct LinuxConfig"},
        {required, "[linux]\nshm_capture = true\n", "invalid type: boolean `true`, expected struct ShmCaptureConfig"},
        {"device_id = \"d\"\ndevice_token = \"t\"\nagent_version = \"v\"\n[server_url]\n", "",
         "invalid type: map, expected a string"},
    };
    for (const auto& c : cases) {
        // The arguments run in the opposite order to the fields of Case: the extra lines first,
        // then the base.
        auto result = decode(c.extra, c.base);
        ASSERT_FALSE(result.ok()) << c.base << c.extra;
        EXPECT_EQ(result.error().chain_text(), c.message) << c.base << c.extra;
    }
}

// A key the record lacks, at any level, is read past as before and named by its dotted path; the keys it has are
// not, and the record read is the one read without the others.
TEST(AgentConfig, KeysTheRecordLacksAreNamedAndReadPast) {
    const std::string known = R"(
log_filter = "info"
support_mode = "ad_hoc"
[linux]
display_backend = "x11"
[linux.shm_capture]
enabled = false
[linux.xtest_input]
enabled = true
[linux.remote_input]
policy = "portal-only"
)";
    const std::string unknown = R"(
log_filter = "info"
log_filtr = "debug"
"quoted key" = 1
support_mode = "ad_hoc"
[linux]
display_backend = "x11"
backend = "wayland"
[linux.shm_capture]
enabled = false
enable = true
[linux.xtest_input]
enabled = true
[linux.remote_input]
policy = "portal-only"
polcy = "auto"
[linux.gpu]
on = true
[extras]
a = 1
)";
    auto plain = decode(known);
    ASSERT_TRUE(plain.ok()) << plain.error().chain_text();
    UnknownKeys none;
    // Passing a collector is optional; decode() leaves it out, and the record comes out the same
    // either way.
    ASSERT_TRUE(AgentConfig::deserialize(toml::parse(std::string(kRequired) + known, std::string_view{"t"}), &none).ok());
    EXPECT_TRUE(none.keys.empty());

    // The known keys first, then the others under the same tables: toml++ keeps each table's keys sorted.
    std::string text = std::string(kRequired) + unknown;
    UnknownKeys found;
    auto config = AgentConfig::deserialize(toml::parse(text, std::string_view{"t"}), &found);
    ASSERT_TRUE(config.ok()) << config.error().chain_text();
    EXPECT_EQ(*config, *plain);
    // Paths come in sorted order, table by table. An unknown table is named once and not entered,
    // so `linux.gpu` appears without `linux.gpu.on`, and a quoted key is listed without its
    // quotes.
    EXPECT_EQ(found.keys, (std::vector<std::string>{"extras", "linux.backend", "linux.gpu", "linux.remote_input.polcy",
                                                    "linux.shm_capture.enable", "log_filtr", "quoted key"}));
    EXPECT_EQ(found.more, 0u);

    // A file of many keys costs a bounded list.
    std::string many = std::string(kRequired);
    // Starting at 100 gives all forty names three digits, so sorted order equals numeric order and
    // `extra_100` is first; with bare numbers `extra_10` would sort before `extra_2`.
    for (int i = 0; i < 40; ++i) many += "extra_" + std::to_string(100 + i) + " = 1\n";
    UnknownKeys bounded;
    ASSERT_TRUE(AgentConfig::deserialize(toml::parse(many, std::string_view{"t"}), &bounded).ok());
    EXPECT_EQ(bounded.keys.size(), UnknownKeys::kMaxKept);
    EXPECT_EQ(bounded.keys.front(), "extra_100");
    // Keys past the limit are still counted, so the kept keys plus `more` add up to 40.
    EXPECT_EQ(bounded.more, 40u - UnknownKeys::kMaxKept);
}

TEST(AgentConfig, SupportModeOptionIsExactlyAdHocOrPersistent) {
    // Unlike the configuration key, which rejects an unknown variant, the option falls back to
    // persistent for whatever is not exactly `ad_hoc`.
    EXPECT_EQ(support_mode_from_option("ad_hoc"), SupportMode::ad_hoc);
    for (auto text : {"AD_HOC", "adhoc", "", "persistent", "anything"})
        EXPECT_EQ(support_mode_from_option(text), SupportMode::persistent) << text;
}

}  // namespace
}  // namespace tarq
