// Agent messages about the state of remote desktop here: diagnostics with their fixed table, log lines, clipboard.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarq/agent_messages/common.hpp"
#include "tarq/remote_desktop.hpp"

namespace tarq::agent_messages {

struct CapabilitiesUpdate {
    std::string device_id;
    RemoteDesktopCapabilities capabilities;  // left out while every member is unset
    Envelope envelope;

    static constexpr std::string_view wire_name = "CapabilitiesUpdate";
    static constexpr auto wire_fields() {
        using K = CapabilitiesUpdate;
        return std::tuple{wire::req("device_id", &K::device_id), wire::def_omit("capabilities", &K::capabilities),
                          envelope_field(&K::envelope)};
    }

    static constexpr std::string_view changed_log = "macOS capabilities changed — sending CapabilitiesUpdate";
    // Whether a new probe is worth an update: only the grants, capture availability and display count count.
    static bool worth_sending(const RemoteDesktopCapabilities& last, const RemoteDesktopCapabilities& now) {
        return last.permissions_granted != now.permissions_granted ||
               last.capture_available != now.capture_available || last.display_count != now.display_count;
    }
};

struct RemoteDesktopDisplays {
    std::string device_id;
    std::string session_id;
    std::vector<DisplayInfo> displays;  // in the capture backend's order
    Envelope envelope;

    static constexpr std::string_view wire_name = "RemoteDesktopDisplays";
    static constexpr auto wire_fields() {
        using K = RemoteDesktopDisplays;
        return std::tuple{wire::req("device_id", &K::device_id), wire::req("session_id", &K::session_id),
                          wire::req("displays", &K::displays), envelope_field(&K::envelope)};
    }
};

struct RemoteDesktopDiagnostic {
    std::string device_id;
    std::string session_id;
    std::string code;      // a free string on the wire; the agent sends only the codes of `diagnostics`
    std::string severity;  // "info" or "warning" from this agent; any string reads
    std::string message;
    Envelope envelope;

    static constexpr std::string_view wire_name = "RemoteDesktopDiagnostic";
    static constexpr auto wire_fields() {
        using K = RemoteDesktopDiagnostic;
        return std::tuple{wire::req("device_id", &K::device_id), wire::req("session_id", &K::session_id),
                          wire::req("code", &K::code),           wire::req("severity", &K::severity),
                          wire::req("message", &K::message),     envelope_field(&K::envelope)};
    }
};

// Every notice the agent's senders use: each code always with its severity and its message.
namespace diagnostics {

inline constexpr std::string_view info = "info";
inline constexpr std::string_view warning = "warning";

struct Code {
    std::string_view code;
    std::string_view severity;
    bool reaches_server;   // false: the daemon's helper reader logs it and drops it
    std::string_view log;  // that log message, for the codes that stay in the daemon
};

inline constexpr Code peer_connected{"peer_connected", info, true, {}};
inline constexpr Code capture_dark_frames{"capture_dark_frames", warning, true, {}};
inline constexpr Code capture_frames_recovered{"capture_frames_recovered", info, true, {}};
inline constexpr Code wc_encoder_opened{"wc_encoder_opened", info, true, {}};
inline constexpr Code wc_encoder_resized{"wc_encoder_resized", info, true, {}};
inline constexpr Code display_switch_failed{"display_switch_failed", warning, true, {}};
inline constexpr Code clipboard_too_large{"clipboard_too_large", warning, true, {}};
inline constexpr Code desktop_probe{"desktop_probe", info, false, "helper input-thread desktop probe"};
inline constexpr Code input_failed{"input_failed", warning, false, "helper SendInput result"};
inline constexpr Code input_dispatched{"input_dispatched", info, false, "helper SendInput result"};

inline constexpr Code all[] = {peer_connected,        capture_dark_frames, capture_frames_recovered,
                               wc_encoder_opened,     wc_encoder_resized,  display_switch_failed,
                               clipboard_too_large,   desktop_probe,       input_failed,
                               input_dispatched};

// The entry of a code, or none for a code that is not the agent's own.
std::optional<Code> find(std::string_view code);

inline constexpr std::string_view peer_connected_message = "peer connection established";
inline constexpr std::string_view capture_dark_frames_message =
    "The remote capture is producing sustained black frames. The endpoint may be locked, on the secure desktop/UAC "
    "prompt, blanked, or the capture backend may not be attached to the active desktop.";
inline constexpr std::string_view capture_frames_recovered_message =
    "Remote capture recovered and is producing visible frame content again.";
// In answer to a clipboard request whose text is longer than one message may carry.
inline constexpr std::string_view clipboard_too_large_message =
    "The remote clipboard holds more than 2 MiB of text; it was not sent.";

// "WebCodecs encoder opened: capture {cw}x{ch} → encode {ew}x{eh} @ {fps} fps"
std::string wc_encoder_opened_message(uint32_t cw, uint32_t ch, uint32_t ew, uint32_t eh, uint32_t fps);
// "WebCodecs encoder reopened after capture resize: {cw}x{ch} → {ew}x{eh}"
std::string wc_encoder_resized_message(uint32_t cw, uint32_t ch, uint32_t ew, uint32_t eh);
// "Could not switch to the selected monitor: {error}", the last attempt's error with its causes.
std::string display_switch_failed_message(std::string_view error_chain);
// "SendInput failed: {error}", the error's own message without its causes.
std::string input_failed_message(std::string_view error_message);
// "SendInput OK: {event}", the injected event's debug text.
std::string input_dispatched_message(std::string_view event_debug);

}  // namespace diagnostics

// A diagnostic of the table, stamped now. `message` is the code's message (the permission summary for desktop_probe).
RemoteDesktopDiagnostic make_diagnostic(std::string device_id, std::string session_id, const diagnostics::Code& code,
                                        std::string message);

struct RemoteDesktopLogsResponse {
    std::string device_id;
    std::string request_id;
    std::vector<std::string> lines;  // the daemon's log ring, oldest first
    Envelope envelope;

    static constexpr std::string_view wire_name = "RemoteDesktopLogsResponse";
    static constexpr auto wire_fields() {
        using K = RemoteDesktopLogsResponse;
        return std::tuple{wire::req("device_id", &K::device_id), wire::req("request_id", &K::request_id),
                          wire::req("lines", &K::lines), envelope_field(&K::envelope)};
    }
};

struct RemoteClipboard {
    std::string device_id;
    std::string session_id;
    std::string text;
    Envelope envelope;

    static constexpr std::string_view wire_name = "RemoteClipboard";
    static constexpr auto wire_fields() {
        using K = RemoteClipboard;
        return std::tuple{wire::req("device_id", &K::device_id), wire::req("session_id", &K::session_id),
                          wire::req("text", &K::text), envelope_field(&K::envelope)};
    }
};

}  // namespace tarq::agent_messages
