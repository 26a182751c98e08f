#include "tarq/hardware.hpp"

namespace tarq {

Result<CpuInfo> CpuInfo::deserialize(wire::Value& v) { return wire::Codec<CpuInfo>::read(v); }
Result<MemoryInfo> MemoryInfo::deserialize(wire::Value& v) { return wire::Codec<MemoryInfo>::read(v); }
Result<BiosInfo> BiosInfo::deserialize(wire::Value& v) { return wire::Codec<BiosInfo>::read(v); }
Result<BatteryInfo> BatteryInfo::deserialize(wire::Value& v) { return wire::Codec<BatteryInfo>::read(v); }
Result<DiskInfo> DiskInfo::deserialize(wire::Value& v) { return wire::Codec<DiskInfo>::read(v); }
Result<NicInfo> NicInfo::deserialize(wire::Value& v) { return wire::Codec<NicInfo>::read(v); }
Result<InventoryDisplayInfo> InventoryDisplayInfo::deserialize(wire::Value& v) {
    return wire::Codec<InventoryDisplayInfo>::read(v);
}
Result<UsbDevice> UsbDevice::deserialize(wire::Value& v) { return wire::Codec<UsbDevice>::read(v); }

void NicInfo::serialize_list(std::string& out, std::string_view key, const std::vector<NicInfo>& nics) {
    wire::write_member(out, key, nics);
}

Result<HardwareSnapshot> HardwareSnapshot::deserialize(wire::Value& v) {
    return wire::Codec<HardwareSnapshot>::read(v);
}

Status HardwareSnapshot::serialize(std::string& out) const {
    wire::write_member(out, "hardware", *this);
    return {};
}

}  // namespace tarq
