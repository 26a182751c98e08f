// Installation as a signed application bundle with a LaunchDaemon, and the `uninstall` role that removes it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarq/error.hpp"

namespace tarq::install {

inline constexpr std::string_view kLaunchdLabel = "com.tarq.agent";
inline constexpr std::string_view kServiceTarget = "system/com.tarq.agent";
inline constexpr std::string_view kSigningName = "Tarq RMM Local Code Signing";

// Deadlines for the tools the installation waits on.
inline constexpr auto kSigningTimeout = std::chrono::minutes(5);
inline constexpr auto kToolTimeout = std::chrono::seconds(60);

// The bundle's Info.plist (772 bytes) and the entitlements property list (264 bytes).
std::string info_plist();
std::string entitlements_plist();

// The LaunchDaemon property list that runs `binary run [--config CONFIG]` as root at boot; ends with a line break.
std::string launch_daemon_plist(const std::string& binary, const std::optional<std::string>& config);

// The `install` role: bundle, signature, LaunchDaemon. Requires root.
Status install(const std::optional<std::filesystem::path>& binary, const std::optional<std::filesystem::path>& config);
// The `uninstall` role: boots the daemon out and removes the property list, the bundle and the link. Requires root.
Status uninstall();

// Writes the entitlements file into the bundle (also after a self-update).
Status write_entitlements();
// Finds or creates the persistent signing identity and signs the bundle's executable and the bundle, then verifies.
Status sign_app_bundle();
// The bash script that prints the identity's SHA-1 fingerprint, creating the identity first when there is none.
std::string signing_script();
// "--force", "--sign", identity, ["--entitlements", path], target.
std::vector<std::string> codesign_args(const std::string& identity, const std::filesystem::path& target,
                                       const std::optional<std::filesystem::path>& entitlements);
Status run_codesign(const std::vector<std::string>& args);
// Loads the LaunchDaemon, or kickstarts it when launchd already has it.
Status bootstrap_daemon();
// True when `path` names the bundle's executable, compared component by component.
bool is_installed_bundle_binary(const std::filesystem::path& path);

// Replaces `path` with `text` through a fresh file in the same directory renamed over it: a file in use (a running
// executable, a loaded property list) is never changed in place. Links at `path` are replaced, not followed.
Status write_file_replacing(const std::filesystem::path& path, std::string_view text, mode_t mode);

}  // namespace tarq::install
