#include "tarq/agent_messages/remote_desktop_session.hpp"
#include "tarq/agent_messages/remote_desktop_state.hpp"

namespace tarq::agent_messages {

RemoteDesktopIce RemoteDesktopIce::local(std::string device_id, std::string session_id,
                                         std::string_view attribute_value) {
    RemoteDesktopIce m;
    m.device_id = std::move(device_id);
    m.session_id = std::move(session_id);
    m.candidate.reserve(candidate_prefix.size() + attribute_value.size());
    m.candidate.append(candidate_prefix).append(attribute_value);
    m.sdp_mid = std::string();
    m.sdp_m_line_index = 0;
    return m;
}

namespace close_detail {
std::string helper_exited_without_close(std::string_view why) {
    return "helper process exited without sending a close message (" + std::string(why) + ")";
}
std::string session_task_panicked(std::string_view panic_message) {
    return "session task panicked: " + std::string(panic_message);
}
}  // namespace close_detail

namespace diagnostics {

std::optional<Code> find(std::string_view code) {
    for (const auto& c : all)
        if (c.code == code) return c;
    return std::nullopt;
}

namespace {
std::string size_text(uint32_t w, uint32_t h) { return std::to_string(w) + "x" + std::to_string(h); }
constexpr std::string_view arrow = " → ";
}  // namespace

std::string wc_encoder_opened_message(uint32_t cw, uint32_t ch, uint32_t ew, uint32_t eh, uint32_t fps) {
    std::string out = "WebCodecs encoder opened: capture ";
    out += size_text(cw, ch);
    out += arrow;
    out += "encode ";
    out += size_text(ew, eh);
    out += " @ " + std::to_string(fps) + " fps";
    return out;
}

std::string wc_encoder_resized_message(uint32_t cw, uint32_t ch, uint32_t ew, uint32_t eh) {
    std::string out = "WebCodecs encoder reopened after capture resize: ";
    out += size_text(cw, ch);
    out += arrow;
    out += size_text(ew, eh);
    return out;
}

std::string display_switch_failed_message(std::string_view error_chain) {
    return "Could not switch to the selected monitor: " + std::string(error_chain);
}

std::string input_failed_message(std::string_view error_message) {
    return "SendInput failed: " + std::string(error_message);
}

std::string input_dispatched_message(std::string_view event_debug) {
    return "SendInput OK: " + std::string(event_debug);
}

}  // namespace diagnostics

RemoteDesktopDiagnostic make_diagnostic(std::string device_id, std::string session_id, const diagnostics::Code& code,
                                        std::string message) {
    RemoteDesktopDiagnostic m;
    m.device_id = std::move(device_id);
    m.session_id = std::move(session_id);
    m.code = std::string(code.code);
    m.severity = std::string(code.severity);
    m.message = std::move(message);
    return m;
}

}  // namespace tarq::agent_messages
