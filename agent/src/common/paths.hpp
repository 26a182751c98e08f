// Every fixed absolute path the agent uses, in one place. With TARQ_ROOT set, each is placed under it, so
// tests (and a Linux build) never touch /Library, /Applications or a real keychain.
#pragma once

#include <filesystem>
#include <string_view>

namespace tarq::paths {

inline constexpr std::string_view kConfigDir = "/Library/Application Support/tarq";
inline constexpr std::string_view kConfigFile = "/Library/Application Support/tarq/agent.toml";
inline constexpr std::string_view kPatchQueueFile = "/Library/Application Support/tarq/patch-queue.json";
inline constexpr std::string_view kSystemKeychain = "/Library/Keychains/System.keychain";
inline constexpr std::string_view kAppBundle = "/Applications/TarqAgent.app";
inline constexpr std::string_view kLaunchDaemonPlist = "/Library/LaunchDaemons/com.tarq.agent.plist";
inline constexpr std::string_view kDaemonLog = "/var/log/tarq-agent.log";
inline constexpr std::string_view kDaemonErrLog = "/var/log/tarq-agent.err";
inline constexpr std::string_view kHelperLog = "/tmp/tarq-helper.log";
// Read by `diag` only; no part of the agent writes it.
inline constexpr std::string_view kAgentTmpLog = "/tmp/tarq-agent.log";
// The daemon's folder (root's, 0755) of the desktop helpers' sockets: one folder per console user, that account's
// alone (0700), holding its helper's socket (kDesktopHelperSocketName).
inline constexpr std::string_view kDesktopHelperSocketDir = "/var/run/tarq-agent";
inline constexpr std::string_view kDesktopHelperSocketName = "desktop-helper.sock";
inline constexpr std::string_view kBundleExecutable = "/Applications/TarqAgent.app/Contents/MacOS/tarq-agent";
inline constexpr std::string_view kBundleContents = "/Applications/TarqAgent.app/Contents";
inline constexpr std::string_view kBundleEntitlements =
    "/Applications/TarqAgent.app/Contents/Resources/tarq-agent.entitlements";
inline constexpr std::string_view kCompatLink = "/usr/local/bin/tarq-agent";
inline constexpr std::string_view kUpdateBackup = "/Library/Application Support/tarq/tarq-agent.old";
// Root-only: the restart watchdog's script and its log.
inline constexpr std::string_view kUpdateWorkDir = "/Library/Application Support/tarq/update";
inline constexpr std::string_view kSystemdUnit = "/etc/systemd/system/tarq-agent.service";
// The last choice for the process's temporary directory.
inline constexpr std::string_view kTmpDir = "/tmp";

// The directory named by TARQ_ROOT, empty when unset or empty.
std::filesystem::path root();

// `absolute` as this process must use it: unchanged without TARQ_ROOT, else re-rooted under it.
std::filesystem::path rooted(std::string_view absolute);

// The process's temporary directory: TMPDIR when set and not empty, else the per-user one the system reports, else
// "/tmp" (under TARQ_ROOT when set).
std::filesystem::path temp_dir();

}  // namespace tarq::paths
