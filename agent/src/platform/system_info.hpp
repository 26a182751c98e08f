// The system facts that inventory and telemetry read: processors, memory, disks, interface names, host name and a few
// kernel values. On macOS these come from sysctl and the system-information reader; the Linux stand-in reads /proc,
// statvfs and getifaddrs. Tests pass a fake.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarq::platform {

struct ProcessorFacts {
    std::string brand;
    uint64_t frequency_mhz = 0;
};

struct DiskFacts {
    std::string name;         // raw bytes, decoded by the caller
    std::string file_system;
    std::string mount_point;
    uint64_t total_bytes = 0;
    uint64_t available_bytes = 0;
};

// One fresh snapshot, processor and memory data refreshed once.
struct SystemSnapshot {
    std::vector<ProcessorFacts> processors;
    float cpu_usage_pct = 0;
    uint64_t memory_total_bytes = 0;
    uint64_t memory_used_bytes = 0;
    uint64_t memory_available_bytes = 0;
    std::vector<DiskFacts> disks;
    std::vector<std::string> interface_names;  // in enumeration order, each once
};

class SystemInfo {
public:
    virtual ~SystemInfo() = default;
    virtual SystemSnapshot snapshot() = 0;
    // gethostname's bytes; none when it fails.
    virtual std::optional<std::string> hostname() = 0;
    // sysctl "kern.osproductversion" up to its first NUL; none when it fails.
    virtual std::optional<std::string> os_product_version() = 0;
    // sysctl "hw.physicalcpu"; none when it fails.
    virtual std::optional<int32_t> physical_cpu() = 0;
    // The kernel boot time in seconds since the Unix epoch; none when it cannot be read.
    virtual std::optional<int64_t> boot_time_secs() = 0;
};

// The facts of this machine.
SystemInfo& system_info();

}  // namespace tarq::platform
