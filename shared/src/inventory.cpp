#include "tarq/inventory.hpp"

namespace tarq {

Result<std::vector<InstalledApp>> InstalledApp::deserialize(wire::Value& v) {
    return wire::Codec<std::vector<InstalledApp>>::read(v);
}

Result<SoftwareSnapshot> SoftwareSnapshot::deserialize(wire::Value& v) {
    return wire::Codec<SoftwareSnapshot>::read(v);
}

void SoftwareSnapshot::serialize(std::string& out) const { wire::write_member(out, "software", *this); }

Result<std::vector<ServiceInfo>> ServiceInfo::deserialize(wire::Value& v) {
    return wire::Codec<std::vector<ServiceInfo>>::read(v);
}

Result<ServiceSnapshot> ServiceSnapshot::deserialize(wire::Value& v) { return wire::Codec<ServiceSnapshot>::read(v); }

void ServiceSnapshot::serialize(std::string& out, const std::optional<ServiceSnapshot>& snapshot) {
    wire::write_member(out, "services", snapshot);
}

Result<std::vector<ScheduledTaskInfo>> ScheduledTaskInfo::deserialize(wire::Value& v) {
    return wire::Codec<std::vector<ScheduledTaskInfo>>::read(v);
}

Result<ScheduledTaskSnapshot> ScheduledTaskSnapshot::deserialize(wire::Value& v) {
    return wire::Codec<ScheduledTaskSnapshot>::read(v);
}

void ScheduledTaskSnapshot::serialize(std::string& out, const std::optional<ScheduledTaskSnapshot>& snapshot) {
    wire::write_member(out, "scheduled_tasks", snapshot);
}

}  // namespace tarq
