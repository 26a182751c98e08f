// The server-commanded removal: token, configuration and executable go at once; a clean-up script in a session of
// its own waits for the daemon to end, then unloads the LaunchDaemon and deletes its property list.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>

#include "tarq/error.hpp"

namespace tarq::uninstall {

// How long the clean-up script waits for the daemon to end, in seconds.
inline constexpr int kCleanupWaitSecs = 25;

// The clean-up script for the daemon `pid`; with `notify` its last line tries a desktop notification.
std::string cleanup_script(pid_t pid, bool notify);

// Removes the device token and the configuration file (either failing is the error), then the running executable
// (a failure is only logged), and starts the clean-up script without waiting for it.
Status uninstall_agent(bool notify, const std::filesystem::path& config_path, const std::string& device_id);

}  // namespace tarq::uninstall
