// The Linux stand-in for the macOS system facts.
#include "platform/system_info.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <ifaddrs.h>
#include <sstream>
#include <sys/statvfs.h>
#include <unistd.h>

#include "common/text.hpp"
#include "platform/macos.hpp"

namespace tarq::platform {
namespace {

std::string read_text(const char* path) {
    std::ifstream in(path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        out.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// "key<tabs>: value" lines of /proc/cpuinfo and /proc/meminfo.
bool key_value(std::string_view line, std::string_view& key, std::string_view& value) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    key = text::trim(line.substr(0, colon));
    value = text::trim(line.substr(colon + 1));
    return true;
}

uint64_t leading_u64(std::string_view s) {
    uint64_t v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

std::vector<ProcessorFacts> read_processors() {
    std::vector<ProcessorFacts> out;
    const std::string cpuinfo = read_text("/proc/cpuinfo");
    for (auto line : lines_of(cpuinfo)) {
        std::string_view key, value;
        if (!key_value(line, key, value)) continue;
        if (key == "processor") out.emplace_back();
        if (out.empty()) continue;
        if (key == "model name") out.back().brand = std::string(value);
        if (key == "cpu MHz") out.back().frequency_mhz = leading_u64(value);
    }
    return out;
}

// Busy share of all processor time since boot, from the first "cpu" line of /proc/stat.
float read_cpu_usage() {
    auto stat = read_text("/proc/stat");
    std::istringstream in(stat.substr(0, stat.find('\n')));
    std::string label;
    in >> label;
    uint64_t v = 0, total = 0, idle = 0;
    for (int i = 0; in >> v; ++i) {
        total += v;
        if (i == 3 || i == 4) idle += v;  // idle, iowait
    }
    return total == 0 ? 0.0f : static_cast<float>(total - idle) / static_cast<float>(total) * 100.0f;
}

std::vector<DiskFacts> read_disks() {
    std::vector<DiskFacts> out;
    std::istringstream mounts(read_text("/proc/mounts"));
    std::string device, mount, fs, rest;
    while (mounts >> device >> mount >> fs && std::getline(mounts, rest)) {
        if (!device.starts_with("/dev/")) continue;
        struct statvfs st {};
        if (::statvfs(mount.c_str(), &st) != 0) continue;
        out.push_back({device, fs, mount, static_cast<uint64_t>(st.f_blocks) * st.f_frsize,
                       static_cast<uint64_t>(st.f_bavail) * st.f_frsize});
    }
    return out;
}

std::vector<std::string> read_interface_names() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        std::string name = a->ifa_name ? a->ifa_name : "";
        if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    }
    ::freeifaddrs(list);
    return out;
}

class LinuxSystemInfo final : public SystemInfo {
public:
    SystemSnapshot snapshot() override {
        SystemSnapshot s;
        s.processors = read_processors();
        s.cpu_usage_pct = read_cpu_usage();
        const std::string meminfo = read_text("/proc/meminfo");
        for (auto line : lines_of(meminfo)) {
            std::string_view key, value;
            if (!key_value(line, key, value)) continue;
            if (key == "MemTotal") s.memory_total_bytes = leading_u64(value) * 1024;
            if (key == "MemAvailable") s.memory_available_bytes = leading_u64(value) * 1024;
        }
        s.memory_used_bytes =
            s.memory_total_bytes > s.memory_available_bytes ? s.memory_total_bytes - s.memory_available_bytes : 0;
        s.disks = read_disks();
        s.interface_names = read_interface_names();
        return s;
    }
    std::optional<std::string> hostname() override {
        char buf[256] = {};
        if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
        return std::string(buf);
    }
    // Linux has no such sysctl: the stand-in reports what sw_vers reports, as enrollment does.
    std::optional<std::string> os_product_version() override { return macos::product_version_text(); }
    std::optional<int32_t> physical_cpu() override { return std::nullopt; }
    std::optional<int64_t> boot_time_secs() override {
        const std::string stat = read_text("/proc/stat");
        for (auto line : lines_of(stat))
            if (line.starts_with("btime ")) return static_cast<int64_t>(leading_u64(text::trim(line.substr(6))));
        return std::nullopt;
    }
};

}  // namespace

SystemInfo& system_info() {
    static LinuxSystemInfo info;
    return info;
}

}  // namespace tarq::platform
