#include "platform/macos_inventory.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>

#include "platform/macos.hpp"
#include "platform/tool_output.hpp"
#include "common/text.hpp"
#include "tarq/utf8.hpp"

namespace tarq::platform::macos {
namespace {

template <class Snapshot>
Snapshot with_header(SystemInfo& facts) {
    auto h = read_header(facts);
    Snapshot s;
    s.hostname = std::move(h.hostname);
    s.os = OsFamily::Macos;
    s.os_version = std::move(h.os_version);
    s.agent_version = std::move(h.agent_version);
    return s;
}

std::string text_or_unknown(const std::optional<std::string>& bytes) {
    if (!bytes || bytes->empty() || !utf8::valid(*bytes)) return std::string(kUnknown);
    return *bytes;
}

std::vector<NicInfo> nics_of(const SystemSnapshot& snapshot) {
    std::vector<NicInfo> out;
    for (const auto& name : snapshot.interface_names) out.push_back(nic_info(name));
    return out;
}

bool is_hex_pair(std::string_view s) {
    return s.size() == 2 && std::isxdigit(static_cast<unsigned char>(s[0])) &&
           std::isxdigit(static_cast<unsigned char>(s[1]));
}

// A decimal i64 with an optional sign and nothing else.
std::optional<int64_t> parse_i64(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty() || s.starts_with('+')) return std::nullopt;
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

float percent(uint64_t part, uint64_t total) {
    return total == 0 ? 0.0f : static_cast<float>(part) / static_cast<float>(total) * 100.0f;
}

}  // namespace

SnapshotHeader read_header(SystemInfo& facts) {
    auto version = facts.os_product_version();
    if (version) version = version->substr(0, version->find('\0'));
    return {text_or_unknown(facts.hostname()), text_or_unknown(version), std::string(kAgentVersion)};
}

std::optional<std::string> parse_ifconfig_mac(std::string_view output) {
    for (auto line : trimmed_lines(output)) {
        if (!line.starts_with("ether ")) continue;
        auto words = tokens(line.substr(6));
        if (words.empty()) return std::nullopt;
        std::vector<std::string> parts;
        std::string_view rest = words.front();
        for (;;) {
            auto sep = rest.find_first_of(":-");
            parts.emplace_back(rest.substr(0, sep));
            if (sep == std::string_view::npos) break;
            rest.remove_prefix(sep + 1);
        }
        if (parts.size() != 6 || !std::all_of(parts.begin(), parts.end(), is_hex_pair)) return std::nullopt;
        std::string mac;
        for (auto& p : parts) {
            if (!mac.empty()) mac += ':';
            for (char c : p) mac += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        if (mac == "00:00:00:00:00:00") return std::nullopt;
        return mac;
    }
    return std::nullopt;
}

std::vector<std::string> parse_ifconfig_ip_addresses(std::string_view output) {
    std::vector<std::string> out;
    for (auto line : trimmed_lines(output)) {
        std::string_view rest;
        if (line.starts_with("inet ")) rest = line.substr(5);
        else if (line.starts_with("inet6 ")) rest = line.substr(6);
        else continue;
        auto words = tokens(rest);
        if (!words.empty()) out.emplace_back(words.front());
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::optional<std::string> ifconfig_mac_address(const std::string& interface) {
    auto out = tool_stdout("ifconfig", {interface});
    return out ? parse_ifconfig_mac(*out) : std::nullopt;
}

std::vector<std::string> ifconfig_ip_addresses(const std::string& interface) {
    auto out = tool_stdout("ifconfig", {interface});
    return out ? parse_ifconfig_ip_addresses(*out) : std::vector<std::string>{};
}

NicInfo nic_info(const std::string& interface) {
    return {interface, ifconfig_mac_address(interface), ifconfig_ip_addresses(interface), true};
}

DiskInfo disk_info(const DiskFacts& d) {
    return {utf8::decode_lossy(d.name), std::nullopt, DiskKind::Unknown, d.total_bytes, d.available_bytes,
            utf8::decode_lossy(d.file_system), utf8::decode_lossy(d.mount_point)};
}

std::optional<InstalledApp> parse_brew_line(std::string_view line) {
    auto words = tokens(text::trim(line));
    if (words.empty()) return std::nullopt;
    InstalledApp app{.name = std::string(words.front()), .publisher = std::string(kHomebrewPublisher)};
    for (size_t i = 1; i < words.size(); ++i) {
        if (!app.version) app.version.emplace();
        else *app.version += ' ';
        *app.version += words[i];
    }
    return app;
}

std::vector<InstalledApp> parse_brew_list(std::string_view output) {
    std::vector<InstalledApp> apps;
    for (auto line : trimmed_lines(output)) {
        auto app = parse_brew_line(line);
        if (app && std::find(apps.begin(), apps.end(), *app) == apps.end()) apps.push_back(std::move(*app));
    }
    std::stable_sort(apps.begin(), apps.end(), [](const InstalledApp& a, const InstalledApp& b) {
        if (a.name != b.name) return a.name < b.name;
        return a.version < b.version;  // none orders before any version
    });
    return apps;
}

std::optional<OsUser> parse_dscl_user_line(std::string_view line, const std::optional<std::string>& console_user) {
    auto words = tokens(line);
    if (words.size() < 2) return std::nullopt;
    auto uid = parse_i64(words[1]);
    if (!uid || *uid < 500 || words[0].starts_with('_')) return std::nullopt;
    return OsUser{std::string(words[0]), console_user && *console_user == words[0]};
}

std::vector<OsUser> parse_dscl_users(std::string_view output, const std::optional<std::string>& console_user) {
    std::vector<OsUser> users;
    for (auto line : trimmed_lines(output))
        if (auto user = parse_dscl_user_line(line, console_user)) users.push_back(std::move(*user));
    std::stable_sort(users.begin(), users.end(),
                     [](const OsUser& a, const OsUser& b) { return a.username < b.username; });
    users.erase(std::unique(users.begin(), users.end(),
                            [](const OsUser& a, const OsUser& b) { return a.username == b.username; }),
                users.end());
    return users;
}

const DiskFacts* largest_disk(const std::vector<DiskFacts>& disks) {
    const DiskFacts* best = nullptr;
    for (const auto& d : disks)
        if (!best || d.total_bytes >= best->total_bytes) best = &d;
    return best;
}

HardwareSnapshot collect_hardware() { return collect_hardware(system_info()); }
HardwareSnapshot collect_hardware(SystemInfo& facts) {
    auto hw = with_header<HardwareSnapshot>(facts);
    auto snap = facts.snapshot();
    const auto& cpus = snap.processors;
    hw.cpu.model = cpus.empty() ? std::string(kUnknown) : std::string(text::trim(cpus.front().brand));
    hw.cpu.logical_cores = std::max<uint32_t>(1, static_cast<uint32_t>(cpus.size()));
    auto physical = facts.physical_cpu();
    hw.cpu.physical_cores = physical ? static_cast<uint32_t>(std::max<int32_t>(1, *physical)) : hw.cpu.logical_cores;
    hw.cpu.base_ghz = cpus.empty() ? 0.0f : static_cast<float>(cpus.front().frequency_mhz) / 1000.0f;
    hw.memory = {snap.memory_total_bytes, snap.memory_available_bytes};
    for (const auto& d : snap.disks) hw.disks.push_back(disk_info(d));
    hw.nics = nics_of(snap);
    hw.captured_at = wire::Timestamp::now();
    return hw;
}

SoftwareSnapshot collect_software() { return collect_software(system_info()); }
SoftwareSnapshot collect_software(SystemInfo& facts) {
    auto sw = with_header<SoftwareSnapshot>(facts);
    if (auto out = tool_stdout("brew", {"list", "--versions"})) sw.installed_apps = parse_brew_list(*out);
    sw.captured_at = wire::Timestamp::now();
    return sw;
}

ServiceSnapshot collect_services() { return collect_services(system_info()); }
ServiceSnapshot collect_services(SystemInfo& facts) {
    auto s = with_header<ServiceSnapshot>(facts);
    s.captured_at = wire::Timestamp::now();
    return s;
}

ScheduledTaskSnapshot collect_scheduled_tasks() { return collect_scheduled_tasks(system_info()); }
ScheduledTaskSnapshot collect_scheduled_tasks(SystemInfo& facts) {
    auto s = with_header<ScheduledTaskSnapshot>(facts);
    s.captured_at = wire::Timestamp::now();
    return s;
}

std::vector<OsUser> collect_os_users() {
    // dscl needs its datasource ("." is the local directory) before the command.
    auto out = tool_stdout("dscl", {".", "-list", "/Users", "UniqueID"});
    if (!out) return {};
    auto console = console_user();
    if (console && *console == "root") console.reset();
    return parse_dscl_users(*out, console);
}

Telemetry collect_telemetry() { return collect_telemetry(system_info()); }
Telemetry collect_telemetry(SystemInfo& facts) {
    auto snap = facts.snapshot();
    auto h = read_header(facts);
    Telemetry t;
    t.os = OsFamily::Macos;
    t.os_version = std::move(h.os_version);
    t.agent_version = std::move(h.agent_version);
    t.hostname = std::move(h.hostname);
    int64_t up = static_cast<int64_t>(std::time(nullptr)) - facts.boot_time_secs().value_or(0);
    t.uptime_secs = up > 0 ? static_cast<uint64_t>(up) : 0;
    t.cpu_cores = static_cast<uint32_t>(snap.processors.size());
    t.cpu_pct = snap.cpu_usage_pct;
    t.mem_total_bytes = snap.memory_total_bytes;
    t.mem_used_bytes = snap.memory_used_bytes;
    if (const DiskFacts* disk = largest_disk(snap.disks)) {
        t.disk_total_bytes = disk->total_bytes;
        t.disk_used_bytes = disk->total_bytes > disk->available_bytes ? disk->total_bytes - disk->available_bytes : 0;
    }
    t.mem_pct = percent(t.mem_used_bytes, t.mem_total_bytes);
    t.disk_pct = percent(t.disk_used_bytes, t.disk_total_bytes);
    t.network_interfaces = nics_of(snap);
    t.net_iface_count = static_cast<uint32_t>(t.network_interfaces.size());
    for (const auto& nic : t.network_interfaces) {
        if (nic.mac_address) {
            t.primary_mac = nic.mac_address;
            break;
        }
    }
    t.captured_at = wire::Timestamp::now();
    return t;
}

}  // namespace tarq::platform::macos
