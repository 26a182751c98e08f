// The hardware half of the inventory: the snapshot, its processor, memory, firmware and battery, and its devices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarq/error.hpp"
#include "tarq/value_sets.hpp"
#include "tarq/wire/describe.hpp"

namespace tarq {

struct CpuInfo {
    std::string model;
    uint32_t physical_cores = 0;
    uint32_t logical_cores = 0;
    float base_ghz = 0;  // MHz / 1000; 0 when no processor is listed

    static constexpr std::string_view wire_name = "CpuInfo";
    static constexpr auto wire_fields() {
        return std::tuple{wire::req("model", &CpuInfo::model), wire::req("physical_cores", &CpuInfo::physical_cores),
                          wire::req("logical_cores", &CpuInfo::logical_cores),
                          wire::req("base_ghz", &CpuInfo::base_ghz)};
    }
    friend bool operator==(const CpuInfo&, const CpuInfo&) = default;
    static Result<CpuInfo> deserialize(wire::Value& v);
};

struct MemoryInfo {
    uint64_t total_bytes = 0;
    uint64_t available_bytes = 0;

    static constexpr std::string_view wire_name = "MemoryInfo";
    static constexpr auto wire_fields() {
        return std::tuple{wire::req("total_bytes", &MemoryInfo::total_bytes),
                          wire::req("available_bytes", &MemoryInfo::available_bytes)};
    }
    friend bool operator==(const MemoryInfo&, const MemoryInfo&) = default;
    static Result<MemoryInfo> deserialize(wire::Value& v);
};

// The record itself is required in a snapshot although each member may be none.
struct BiosInfo {
    std::optional<std::string> vendor;
    std::optional<std::string> version;
    std::optional<std::string> release_date;  // free text as the system reports it

    static constexpr std::string_view wire_name = "BiosInfo";
    static constexpr auto wire_fields() {
        return std::tuple{wire::opt("vendor", &BiosInfo::vendor, wire::Absent::null),
                          wire::opt("version", &BiosInfo::version, wire::Absent::null),
                          wire::opt("release_date", &BiosInfo::release_date, wire::Absent::null)};
    }
    friend bool operator==(const BiosInfo&, const BiosInfo&) = default;
    static Result<BiosInfo> deserialize(wire::Value& v);
};

struct BatteryInfo {
    uint8_t percent = 0;
    bool is_charging = false;

    static constexpr std::string_view wire_name = "BatteryInfo";
    static constexpr auto wire_fields() {
        return std::tuple{wire::req("percent", &BatteryInfo::percent),
                          wire::req("is_charging", &BatteryInfo::is_charging)};
    }
    friend bool operator==(const BatteryInfo&, const BatteryInfo&) = default;
    static Result<BatteryInfo> deserialize(wire::Value& v);
};

// A mounted volume.
struct DiskInfo {
    std::string device;
    std::optional<std::string> model;
    DiskKind kind = DiskKind::Unknown;
    uint64_t total_bytes = 0;
    uint64_t available_bytes = 0;
    std::optional<std::string> file_system;
    std::string mount_point;

    static constexpr std::string_view wire_name = "DiskInfo";
    static constexpr auto wire_fields() {
        return std::tuple{wire::req("device", &DiskInfo::device),
                          wire::opt("model", &DiskInfo::model, wire::Absent::null),
                          wire::req("kind", &DiskInfo::kind),
                          wire::req("total_bytes", &DiskInfo::total_bytes),
                          wire::req("available_bytes", &DiskInfo::available_bytes),
                          wire::opt("file_system", &DiskInfo::file_system, wire::Absent::null),
                          wire::req("mount_point", &DiskInfo::mount_point)};
    }
    friend bool operator==(const DiskInfo&, const DiskInfo&) = default;
    static Result<DiskInfo> deserialize(wire::Value& v);
};

// A network interface; the hardware snapshot lists them under "nics", telemetry under "network_interfaces".
struct NicInfo {
    std::string name;
    std::optional<std::string> mac_address;  // "aa:bb:cc:dd:ee:ff"; none when unknown or all zero
    std::vector<std::string> ip_addresses;
    bool is_up = false;

    static constexpr std::string_view wire_name = "NicInfo";
    static constexpr auto wire_fields() {
        return std::tuple{wire::req("name", &NicInfo::name),
                          wire::opt("mac_address", &NicInfo::mac_address, wire::Absent::null),
                          wire::req("ip_addresses", &NicInfo::ip_addresses), wire::req("is_up", &NicInfo::is_up)};
    }
    friend bool operator==(const NicInfo&, const NicInfo&) = default;
    static Result<NicInfo> deserialize(wire::Value& v);
    // Appends `,"<key>":[...]`.
    static void serialize_list(std::string& out, std::string_view key, const std::vector<NicInfo>& nics);
};

// An attached display of the inventory; its error texts name it DisplayInfo, like the remote desktop record.
struct InventoryDisplayInfo {
    uint32_t index = 0;
    uint32_t width_px = 0;
    uint32_t height_px = 0;
    std::optional<uint32_t> refresh_hz;
    std::optional<std::string> name;

    static constexpr std::string_view wire_name = "DisplayInfo";
    static constexpr auto wire_fields() {
        using D = InventoryDisplayInfo;
        return std::tuple{wire::req("index", &D::index), wire::req("width_px", &D::width_px),
                          wire::req("height_px", &D::height_px),
                          wire::opt("refresh_hz", &D::refresh_hz, wire::Absent::null),
                          wire::opt("name", &D::name, wire::Absent::null)};
    }
    friend bool operator==(const InventoryDisplayInfo&, const InventoryDisplayInfo&) = default;
    static Result<InventoryDisplayInfo> deserialize(wire::Value& v);
};

struct UsbDevice {
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    std::optional<std::string> name;

    static constexpr std::string_view wire_name = "UsbDevice";
    static constexpr auto wire_fields() {
        return std::tuple{wire::req("vendor_id", &UsbDevice::vendor_id),
                          wire::req("product_id", &UsbDevice::product_id),
                          wire::opt("name", &UsbDevice::name, wire::Absent::null)};
    }
    friend bool operator==(const UsbDevice&, const UsbDevice&) = default;
    static Result<UsbDevice> deserialize(wire::Value& v);
};

// The endpoint's hardware at one moment: the member "hardware" of an inventory message.
struct HardwareSnapshot {
    std::string hostname;
    OsFamily os = OsFamily::Macos;
    std::string os_version;
    std::string agent_version;
    wire::Timestamp captured_at;
    CpuInfo cpu;
    MemoryInfo memory;
    std::vector<DiskInfo> disks;
    std::vector<NicInfo> nics;
    std::vector<InventoryDisplayInfo> displays;
    BiosInfo bios;
    std::optional<BatteryInfo> battery;
    std::vector<UsbDevice> usb_devices;

    static constexpr std::string_view wire_name = "HardwareSnapshot";
    static constexpr auto wire_fields() {
        using H = HardwareSnapshot;
        return std::tuple{wire::req("hostname", &H::hostname),
                          wire::req("os", &H::os),
                          wire::req("os_version", &H::os_version),
                          wire::req("agent_version", &H::agent_version),
                          wire::req("captured_at", &H::captured_at),
                          wire::req("cpu", &H::cpu),
                          wire::req("memory", &H::memory),
                          wire::req("disks", &H::disks),
                          wire::req("nics", &H::nics),
                          wire::req("displays", &H::displays),
                          wire::req("bios", &H::bios),
                          wire::opt("battery", &H::battery, wire::Absent::null),
                          wire::req("usb_devices", &H::usb_devices)};
    }
    friend bool operator==(const HardwareSnapshot&, const HardwareSnapshot&) = default;

    static Result<HardwareSnapshot> deserialize(wire::Value& v);
    // Appends `,"hardware":{...}`.
    Status serialize(std::string& out) const;
};

}  // namespace tarq
