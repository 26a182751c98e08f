#include "config/config.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "common/paths.hpp"
#include "common/text.hpp"

namespace tarq {
namespace {

constexpr std::array<std::string_view, 2> kSupportModeTexts = {"persistent", "ad_hoc"};
constexpr std::array<std::string_view, 2> kRemoteInputPolicyTexts = {"auto", "portal-only"};

// The value found, in the decoding library's words: string "x", integer `1`, boolean `true`, map, sequence.

std::string float_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    std::array<char, 64> buf{};
    auto end = std::to_chars(buf.data(), buf.data() + buf.size(), v).ptr;
    std::string out(buf.data(), end);
    if (out.find_first_of(".eE") == std::string::npos) out += ".0";
    return out;
}

std::string unexpected(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string: return "string " + text::quoted(*node.value<std::string_view>());
        case toml::node_type::integer: return fmt::format("integer `{}`", *node.value<int64_t>());
        case toml::node_type::floating_point: return "floating point `" + float_text(*node.value<double>()) + "`";
        case toml::node_type::boolean: return fmt::format("boolean `{}`", *node.value<bool>());
        case toml::node_type::array: return "sequence";
        default: return "map";  // tables, and dates and times, which the decoder sees as maps
    }
}

Error invalid_type(const toml::node& node, std::string_view expected) {
    return Error(fmt::format("invalid type: {}, expected {}", unexpected(node), expected));
}

Error missing_field(std::string_view key) { return Error(fmt::format("missing field `{}`", key)); }

// Where a table's keys that the record lacks are noted, under the table's dotted path; nowhere without a list.
struct KeyNotes {
    UnknownKeys* unknown = nullptr;
    std::string prefix;

    KeyNotes in(std::string_view table) const { return {unknown, prefix + std::string(table) + "."}; }
    void note(std::string_view key) const {
        if (unknown == nullptr) return;
        if (unknown->keys.size() < UnknownKeys::kMaxKept) unknown->keys.push_back(prefix + std::string(key));
        else ++unknown->more;
    }
};

template <std::size_t N>
Result<std::size_t> read_variant(const toml::node& node, const std::array<std::string_view, N>& texts,
                                 std::string_view enum_name) {
    auto text = node.value<std::string_view>();
    if (!node.is_string() || !text) return invalid_type(node, fmt::format("enum {}", enum_name));
    for (std::size_t i = 0; i < N; ++i)
        if (*text == texts[i]) return i;
    std::string expected;
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0) expected += (i + 1 == N) ? " or " : ", ";
        expected += fmt::format("`{}`", texts[i]);
    }
    if (N > 2) expected = "one of " + expected;
    return Error(fmt::format("unknown variant `{}`, expected {}", *text, expected));
}

Result<std::string> read_string(const toml::node& node) {
    if (!node.is_string()) return invalid_type(node, "a string");
    return std::string(*node.value<std::string_view>());
}

Result<bool> read_bool(const toml::node& node) {
    if (!node.is_boolean()) return invalid_type(node, "a boolean");
    return *node.value<bool>();
}

Result<const toml::table*> read_table(const toml::node& node, std::string_view struct_name) {
    if (!node.is_table()) return invalid_type(node, fmt::format("struct {}", struct_name));
    return node.as_table();
}

// A one-flag section ("shm_capture", "xtest_input"): "enabled" is required whenever the section is present.
template <class T>
Result<T> read_enabled_section(const toml::node& node, std::string_view struct_name, const KeyNotes& notes) {
    TARQ_TRY_ASSIGN(const toml::table* table, read_table(node, struct_name));
    std::optional<bool> enabled;
    for (auto&& [key, value] : *table) {
        if (key.str() == "enabled") {
            TARQ_TRY_ASSIGN(enabled, read_bool(value));
        } else {
            notes.note(key.str());
        }
    }
    if (!enabled) return missing_field("enabled");
    return T{.enabled = *enabled};
}

Result<RemoteInputConfig> read_remote_input(const toml::node& node, const KeyNotes& notes) {
    TARQ_TRY_ASSIGN(const toml::table* table, read_table(node, "RemoteInputConfig"));
    RemoteInputConfig out;
    for (auto&& [key, value] : *table) {
        if (key.str() == "policy") {
            TARQ_TRY_ASSIGN(auto index, read_variant(value, kRemoteInputPolicyTexts, "RemoteInputPolicy"));
            out.policy = static_cast<RemoteInputPolicy>(index);
        } else {
            notes.note(key.str());
        }
    }
    return out;
}

toml::table enabled_table(bool enabled) { return toml::table{{"enabled", enabled}}; }

}  // namespace

std::string_view to_text(SupportMode mode) { return kSupportModeTexts[static_cast<std::size_t>(mode)]; }
std::string_view to_text(RemoteInputPolicy policy) {
    return kRemoteInputPolicyTexts[static_cast<std::size_t>(policy)];
}

SupportMode support_mode_from_option(std::string_view text) {
    return text == "ad_hoc" ? SupportMode::ad_hoc : SupportMode::persistent;
}

namespace {

Result<LinuxConfig> read_linux(const toml::node& node, const KeyNotes& notes) {
    TARQ_TRY_ASSIGN(const toml::table* table, read_table(node, "LinuxConfig"));
    LinuxConfig out;
    for (auto&& [key, value] : *table) {
        const auto k = key.str();
        if (k == "display_backend") {
            TARQ_TRY_ASSIGN(out.display_backend, read_string(value));
        } else if (k == "shm_capture") {
            TARQ_TRY_ASSIGN(out.shm_capture,
                            read_enabled_section<ShmCaptureConfig>(value, "ShmCaptureConfig", notes.in(k)));
        } else if (k == "xtest_input") {
            TARQ_TRY_ASSIGN(out.xtest_input,
                            read_enabled_section<XTestInputConfig>(value, "XTestInputConfig", notes.in(k)));
        } else if (k == "remote_input") {
            TARQ_TRY_ASSIGN(out.remote_input, read_remote_input(value, notes.in(k)));
        } else {
            notes.note(k);
        }
    }
    return out;
}

}  // namespace

Result<LinuxConfig> LinuxConfig::deserialize(const toml::node& node, UnknownKeys* unknown) {
    return read_linux(node, KeyNotes{unknown, "linux."});
}

toml::table LinuxConfig::serialize() const {
    toml::table out;
    if (display_backend) out.insert("display_backend", *display_backend);
    out.insert("shm_capture", enabled_table(shm_capture.enabled));
    out.insert("xtest_input", enabled_table(xtest_input.enabled));
    out.insert("remote_input", toml::table{{"policy", std::string(to_text(remote_input.policy))}});
    return out;
}

Result<AgentConfig> AgentConfig::deserialize(const toml::table& table, UnknownKeys* unknown) {
    AgentConfig out;
    std::optional<std::string> server_url, device_id, agent_version;
    std::optional<SecretString> device_token;
    // Keys unknown to the record are skipped (and noted); they are gone after the next save.
    const KeyNotes notes{unknown, ""};
    for (auto&& [key, value] : table) {
        const auto k = key.str();
        if (k == "server_url") {
            TARQ_TRY_ASSIGN(server_url, read_string(value));
        } else if (k == "device_id") {
            TARQ_TRY_ASSIGN(device_id, read_string(value));
        } else if (k == "device_token") {
            TARQ_TRY_ASSIGN(auto token, read_string(value));
            device_token = SecretString(std::move(token));
        } else if (k == "agent_version") {
            TARQ_TRY_ASSIGN(agent_version, read_string(value));
        } else if (k == "linux") {
            TARQ_TRY_ASSIGN(out.linux, read_linux(value, notes.in(k)));
        } else if (k == "log_filter") {
            TARQ_TRY_ASSIGN(out.log_filter, read_string(value));
        } else if (k == "support_mode") {
            TARQ_TRY_ASSIGN(auto index, read_variant(value, kSupportModeTexts, "SupportMode"));
            out.support_mode = static_cast<SupportMode>(index);
        } else {
            notes.note(k);
        }
    }
    if (!server_url) return missing_field("server_url");
    if (!device_id) return missing_field("device_id");
    if (!device_token) return missing_field("device_token");
    if (!agent_version) return missing_field("agent_version");
    out.server_url = std::move(*server_url);
    out.device_id = std::move(*device_id);
    out.device_token = std::move(*device_token);
    out.agent_version = std::move(*agent_version);
    return out;
}

toml::table AgentConfig::serialize() const {
    // toml++ keeps a table's keys in lexicographic order and writes plain keys before sub-tables.
    toml::table out;
    out.insert("server_url", server_url);
    out.insert("device_id", device_id);
    out.insert("device_token", device_token.reveal());
    out.insert("agent_version", agent_version);
    out.insert("linux", linux.serialize());
    if (log_filter) out.insert("log_filter", *log_filter);
    out.insert("support_mode", std::string(to_text(support_mode)));
    return out;
}

std::filesystem::path default_config_path() { return paths::rooted(paths::kConfigFile); }

std::filesystem::path patch_queue_path() { return default_config_path().parent_path() / "patch-queue.json"; }

}  // namespace tarq
