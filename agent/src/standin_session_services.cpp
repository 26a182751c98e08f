// STAND-IN bodies for standin_session_services.hpp. Delete with it.
#include "standin_session_services.hpp"

#include "platform/macos.hpp"

namespace tarq::helper_process {
void schedule_kill(std::shared_ptr<HelperProcessHandle>, std::chrono::nanoseconds) {}
}  // namespace tarq::helper_process

namespace tarq::file_transfer {
Result<std::filesystem::path> finish_file_transfer(ChunkedUpload upload, bool success) {
    std::error_code ec;
    std::filesystem::remove(upload.temp_path, ec);
    if (!success) return Error("transfer aborted");
    return upload.target_path;
}
}  // namespace tarq::file_transfer

namespace tarq::macos_helper {
RemoteDesktopCapabilities probe_capabilities() {
    RemoteDesktopCapabilities caps;
    caps.supported_transports = {"webrtc", "webcodecs", "relay"};
    Error cause = platform::macos::console_user_uid() ? Error("connecting to macOS desktop helper socket")
                                                      : Error("no interactive console user signed in");
    caps.unavailable_reason = "macOS console-user desktop helper unavailable: " + cause.chain_text();
    caps.diagnostic_code = "macos.console_user_helper_unavailable";
    return caps;
}
}  // namespace tarq::macos_helper

namespace tarq::update {
void remove_stale_artifact() {}
}  // namespace tarq::update

namespace tarq::platform::macos {
wire::Value collect_hardware() { return wire::Value(wire::Object{}); }
wire::Value collect_software() { return wire::Value(wire::Object{}); }
wire::Value collect_services() { return wire::Value(wire::Object{}); }
wire::Value collect_scheduled_tasks() { return wire::Value(wire::Object{}); }
wire::Value collect_os_users() { return wire::Value(wire::Array{}); }
wire::Value collect_telemetry() { return wire::Value(wire::Object{}); }
}  // namespace tarq::platform::macos

namespace tarq::patch_install {
wire::Value scan_patches() { return wire::Value(wire::Object{}); }
}  // namespace tarq::patch_install

namespace tarq::patch_queue {
boost::asio::awaitable<void> resume_after_restart(std::string, bounded_queue::Sender<AgentMessage>) { co_return; }
}  // namespace tarq::patch_queue

namespace tarq::run {
boost::asio::awaitable<void> capabilities_watcher(std::string, bounded_queue::Sender<AgentMessage>) { co_return; }
boost::asio::awaitable<void> ad_hoc_watcher(std::shared_ptr<std::atomic<bool>>, bounded_queue::Sender<AgentMessage>,
                                            std::string, std::filesystem::path) {
    co_return;
}
ServerMessage agent_closed_close(const std::string&) { return ServerMessage{ServerMessage::RemoteDesktopClose{}}; }
}  // namespace tarq::run
