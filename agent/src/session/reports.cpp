#include "session/reports.hpp"

#include <ctime>

#include "helpers/daemon/macos_helper_probe.hpp"
#include "maintenance/patch_scan.hpp"
#include "platform/macos_inventory.hpp"

namespace tarq::run {
namespace {

AgentMessage inventory(const std::string& device_id) {
    AgentMessage::Inventory m;
    m.device_id = device_id;
    m.hardware = platform::macos::collect_hardware();
    m.software = platform::macos::collect_software();
    m.services = platform::macos::collect_services();
    m.scheduled_tasks = platform::macos::collect_scheduled_tasks();
    m.envelope = Envelope{};  // stamped when the message is built, after its collectors
    return AgentMessage{std::move(m)};
}

AgentMessage os_users(const std::string& device_id) {
    return AgentMessage{AgentMessage::OsUsers{device_id, platform::macos::collect_os_users(), Envelope{}}};
}

AgentMessage patch_scan(const std::string& device_id) {
    return AgentMessage{AgentMessage::PatchScan{device_id, patch_install::scan_patches(), Envelope{}}};
}

AgentMessage telemetry(const std::string& device_id) {
    return AgentMessage{AgentMessage::Telemetry{device_id, platform::macos::collect_telemetry(), Envelope{}}};
}

// The kernel's boot time by the system clock, in whole seconds.
int64_t boot_time_secs() {
    timespec real{}, since_boot{};
    if (clock_gettime(CLOCK_REALTIME, &real) != 0 || clock_gettime(CLOCK_BOOTTIME, &since_boot) != 0) return 0;
    return static_cast<int64_t>(real.tv_sec) - static_cast<int64_t>(since_boot.tv_sec);
}

}  // namespace

const Collectors& default_collectors() {
    static const Collectors collectors{[] { return macos_helper::probe_capabilities(); }, &inventory, &os_users,
                                       &patch_scan, &telemetry};
    return collectors;
}

AgentMessage hello_message(const AgentConfig& config, RemoteDesktopCapabilities capabilities) {
    AgentMessage::Hello m;
    m.device_token = config.device_token.reveal();
    m.agent_version = std::string(kAgentVersion);
    m.build_id = std::string(kBuildId);
    m.device_id = config.device_id;
    m.capabilities = std::move(capabilities);
    return AgentMessage{std::move(m)};
}

AgentMessage heartbeat_message(const std::string& device_id) {
    return AgentMessage{AgentMessage::Heartbeat{device_id, std::string(kBuildId), uptime_secs(), Envelope{}}};
}

uint64_t uptime_secs() {
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    int64_t diff = now - boot_time_secs();
    return diff < 0 ? 0 : static_cast<uint64_t>(diff);
}

Result<std::string> write_agent_message(const AgentMessage& message) {
    std::string text;
    text.reserve(128);
    TARQ_TRY(message.serialize(text));
    return text;
}

}  // namespace tarq::run
