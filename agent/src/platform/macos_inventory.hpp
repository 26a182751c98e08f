// Inventory and telemetry collection: hardware, installed software (Homebrew), services and scheduled tasks (none
// on macOS), local accounts and a telemetry sample. The collectors never fail: what cannot be read is "unknown",
// empty, absent or 0. They block while `ifconfig`, `brew` and `dscl` run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_info.hpp"
#include "tarq/hardware.hpp"
#include "tarq/inventory.hpp"
#include "tarq/os_user.hpp"
#include "tarq/telemetry.hpp"

namespace tarq::platform::macos {

inline constexpr std::string_view kAgentVersion = "0.1.0";
inline constexpr std::string_view kUnknown = "unknown";
inline constexpr std::string_view kHomebrewPublisher = "Homebrew";

// The members every snapshot starts with.
struct SnapshotHeader {
    std::string hostname;    // "unknown" when unreadable or not UTF-8
    std::string os_version;  // "unknown" when unreadable, empty or not UTF-8
    std::string agent_version;
};
SnapshotHeader read_header(SystemInfo& facts);

HardwareSnapshot collect_hardware();
HardwareSnapshot collect_hardware(SystemInfo& facts);
SoftwareSnapshot collect_software();
SoftwareSnapshot collect_software(SystemInfo& facts);
ServiceSnapshot collect_services();
ServiceSnapshot collect_services(SystemInfo& facts);
ScheduledTaskSnapshot collect_scheduled_tasks();
ScheduledTaskSnapshot collect_scheduled_tasks(SystemInfo& facts);
std::vector<OsUser> collect_os_users();
Telemetry collect_telemetry();
Telemetry collect_telemetry(SystemInfo& facts);

// `ifconfig NAME` output: the MAC of its first "ether " line (lower case, ":"-joined; none if malformed or all zero),
// and its "inet "/"inet6 " addresses sorted by bytes without repeats.
std::optional<std::string> parse_ifconfig_mac(std::string_view output);
std::vector<std::string> parse_ifconfig_ip_addresses(std::string_view output);
std::optional<std::string> ifconfig_mac_address(const std::string& interface);
std::vector<std::string> ifconfig_ip_addresses(const std::string& interface);

NicInfo nic_info(const std::string& interface);
DiskInfo disk_info(const DiskFacts& disk);

// One line of `brew list --versions`: name, then the versions joined by one space.
std::optional<InstalledApp> parse_brew_line(std::string_view line);
// The Homebrew list from the whole output: repeats dropped, sorted by name then version (none first).
std::vector<InstalledApp> parse_brew_list(std::string_view output);

// One line of `dscl . -list /Users UniqueID`: a regular account (uid at least 500, name not starting with "_").
std::optional<OsUser> parse_dscl_user_line(std::string_view line, const std::optional<std::string>& console_user);
// The accounts of the whole output, sorted by name without repeats.
std::vector<OsUser> parse_dscl_users(std::string_view output, const std::optional<std::string>& console_user);

// Telemetry's disk: the largest by total size, the last one listed among equals; none without disks.
const DiskFacts* largest_disk(const std::vector<DiskFacts>& disks);

}  // namespace tarq::platform::macos
