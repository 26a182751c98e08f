// The agent's configuration record, its TOML form, and its file (load and save with the file-system safety rules
// and the device token kept in the System keychain).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "config/secret.hpp"
#include "tarq/error.hpp"

namespace tarq {

enum class SupportMode { persistent, ad_hoc };
enum class RemoteInputPolicy { automatic, portal_only };

std::string_view to_text(SupportMode mode);
std::string_view to_text(RemoteInputPolicy policy);
// The mode an `enroll --support-mode` text selects: exactly "ad_hoc" is ad-hoc, every other text persistent.
SupportMode support_mode_from_option(std::string_view text);

struct ShmCaptureConfig {
    bool enabled = true;
    bool operator==(const ShmCaptureConfig&) const = default;
};

struct XTestInputConfig {
    bool enabled = true;
    bool operator==(const XTestInputConfig&) const = default;
};

struct RemoteInputConfig {
    RemoteInputPolicy policy = RemoteInputPolicy::automatic;
    bool operator==(const RemoteInputConfig&) const = default;
};

// The keys of a configuration document that the record does not have, by their dotted path ("log_filtr",
// "linux.shm_capture.enabeld"), noted as the document is read: they are skipped, and gone after the next save.
struct UnknownKeys {
    static constexpr size_t kMaxKept = 16;
    std::vector<std::string> keys;  // in the document's order, at most kMaxKept
    size_t more = 0;                // those beyond
};

// Capture and input settings of the Linux builds; on macOS only kept across a load and a save.
struct LinuxConfig {
    std::optional<std::string> display_backend;
    ShmCaptureConfig shm_capture;
    XTestInputConfig xtest_input;
    RemoteInputConfig remote_input;
    bool operator==(const LinuxConfig&) const = default;

    // Reads the "linux" table; its keys the record lacks are noted in `unknown` (under "linux.") when given.
    static Result<LinuxConfig> deserialize(const toml::node& node, UnknownKeys* unknown = nullptr);
    toml::table serialize() const;
};

struct AgentConfig {
    std::string server_url;
    std::string device_id;
    SecretString device_token;  // plain in memory only; never in the file the agent writes
    std::string agent_version;
    LinuxConfig linux;
    std::optional<std::string> log_filter;
    SupportMode support_mode = SupportMode::persistent;
    bool operator==(const AgentConfig&) const = default;

    // Reads the root table of a configuration document (holding "device_token" in plain text); the keys the record
    // lacks are noted in `unknown` when given.
    static Result<AgentConfig> deserialize(const toml::table& table, UnknownKeys* unknown = nullptr);
    // The record as a TOML table; "device_token" is in it in plain text.
    toml::table serialize() const;
};

// "/Library/Application Support/tarq/agent.toml" (under TARQ_ROOT when set).
std::filesystem::path default_config_path();
// patch-queue.json beside the default configuration file; it does not follow --config.
std::filesystem::path patch_queue_path();

// Loads the record with `device_token` in plain text. Converts a file that still holds its token in plain text:
// the token goes into the keychain and the file is rewritten before this returns.
// The keys the file holds that the record lacks are noted in `unknown` when given.
Result<AgentConfig> load_agent_config(const std::filesystem::path& path, UnknownKeys* unknown = nullptr);
// Stores the token in the keychain, then replaces the file atomically; on failure the keychain is rolled back.
Status save_agent_config(const AgentConfig& config, const std::filesystem::path& path);
// What a save to `path` checks before it writes, checked without writing the record or touching the keychain: the
// parent directory (created when missing, a dedicated one secured, as the save does) and that a file can be created
// in it exclusively. The errors are the save's, with its contexts. For a caller that must know a save can succeed
// before it obtains the record (enrollment spends a one-shot code).
Status check_config_savable(const std::filesystem::path& path);

// What start-up's early load for `run` gives: the configuration's `log_filter`, and the keys it did not know, for
// start-up to name once logging exists (a load that converts a plain-text token saves the file without them, so
// the daemon's own load finds them no more).
struct StartConfig {
    std::optional<std::string> log_filter;
    UnknownKeys unknown;
};
// The configuration at `path` loaded once (with everything a load does to the file and the keychain). Any failure
// gives nothing and says nothing: logging does not exist yet.
StartConfig load_start_config(const std::filesystem::path& path);

}  // namespace tarq
