// Installation as a LaunchDaemon: the property list it writes, and the install and uninstall roles.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tarq/error.hpp"

namespace tarq::install {

inline constexpr std::string_view kLaunchdLabel = "com.tarq.agent";

// The LaunchDaemon property list that runs `binary run [--config CONFIG]` as root at boot; ends with a line break.
std::string launch_daemon_plist(const std::string& binary, const std::optional<std::string>& config);

// The `install` role: bundle, signature, LaunchDaemon. Requires root.
Status install(const std::optional<std::filesystem::path>& binary, const std::optional<std::filesystem::path>& config);
// The `uninstall` role. Requires root.
Status uninstall();

}  // namespace tarq::install
