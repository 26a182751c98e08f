// The fixed texts of the file-transfer, file-system and power results.
#include "tarq/agent_messages/file_transfer.hpp"
#include "tarq/agent_messages/power.hpp"
#include "tarq/agent_messages/remote_fs.hpp"

namespace tarq::agent_messages {

namespace file_transfer_text {
std::string ok_bytes(uint64_t n) { return "OK (" + std::to_string(n) + " bytes)"; }
std::string saved_to(std::string_view path) { return "Saved to " + std::string(path); }
std::string end_failed(std::string_view end_message, std::string_view reason) {
    std::string out(end_message);
    out += ": ";
    out += reason;
    return out;
}
}  // namespace file_transfer_text

std::string RemoteFsMkdirResult::created_message(std::string_view path) { return "Created " + std::string(path); }

std::string UserNotificationResult::task_failed_message(std::string_view failure) {
    return "notification task failed: " + std::string(failure);
}

WakeOnLanResult WakeOnLanResult::sent(std::string device_id, std::string target_device_id, std::string mac) {
    std::string message = "Magic packet sent to " + target_device_id + " (MAC " + mac + ")";
    return WakeOnLanResult{std::move(device_id), std::move(target_device_id), std::move(mac), true, std::move(message),
                           {}};
}

WakeOnLanResult WakeOnLanResult::failed(std::string device_id, std::string target_device_id, std::string mac,
                                        std::string_view reason) {
    std::string message = "WoL failed for " + target_device_id + " (MAC " + mac + "): " + std::string(reason);
    return WakeOnLanResult{std::move(device_id), std::move(target_device_id), std::move(mac), false,
                           std::move(message), {}};
}

}  // namespace tarq::agent_messages
