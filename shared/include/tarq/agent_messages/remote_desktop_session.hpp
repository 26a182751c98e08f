// Agent messages of a remote desktop session: WebRTC signalling, the session's end, relayed frames and video chunks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarq/agent_messages/common.hpp"
#include "tarq/remote_desktop.hpp"
#include "tarq/value_sets.hpp"

namespace tarq::agent_messages {

// Belongs to the family but nothing in the agent sends it: the server makes every offer.
struct RemoteDesktopOffer {
    std::string device_id;
    std::string session_id;
    std::string sdp;
    NegotiatedCodec codec;
    Envelope envelope;

    static constexpr std::string_view wire_name = "RemoteDesktopOffer";
    static constexpr auto wire_fields() {
        using K = RemoteDesktopOffer;
        return std::tuple{wire::req("device_id", &K::device_id), wire::req("session_id", &K::session_id),
                          wire::req("sdp", &K::sdp), wire::req("codec", &K::codec), envelope_field(&K::envelope)};
    }
};

struct RemoteDesktopAnswer {
    std::string device_id;
    std::string session_id;
    std::string sdp;  // the agent's whole local description
    Envelope envelope;

    static constexpr std::string_view wire_name = "RemoteDesktopAnswer";
    static constexpr auto wire_fields() {
        using K = RemoteDesktopAnswer;
        return std::tuple{wire::req("device_id", &K::device_id), wire::req("session_id", &K::session_id),
                          wire::req("sdp", &K::sdp), envelope_field(&K::envelope)};
    }
};

struct RemoteDesktopIce {
    std::string device_id;
    std::string session_id;
    std::string candidate;  // "candidate:" and the SDP candidate attribute value
    std::optional<std::string> sdp_mid;
    std::optional<uint32_t> sdp_m_line_index;
    Envelope envelope;

    static constexpr std::string_view wire_name = "RemoteDesktopIce";
    static constexpr auto wire_fields() {
        using K = RemoteDesktopIce;
        return std::tuple{wire::req("device_id", &K::device_id),
                          wire::req("session_id", &K::session_id),
                          wire::req("candidate", &K::candidate),
                          wire::opt("sdp_mid", &K::sdp_mid, wire::Absent::null),
                          wire::opt("sdp_m_line_index", &K::sdp_m_line_index, wire::Absent::null),
                          envelope_field(&K::envelope)};
    }

    static constexpr std::string_view candidate_prefix = "candidate:";
    // A local candidate as the WebRTC stack renders it: empty `sdp_mid`, media line 0.
    static RemoteDesktopIce local(std::string device_id, std::string session_id, std::string_view attribute_value);
};

struct RemoteDesktopClosed {
    std::string device_id;
    std::string session_id;
    CloseReason reason = CloseReason::AgentClosed;
    std::optional<std::string> detail;  // left out when absent
    Envelope envelope;

    static constexpr std::string_view wire_name = "RemoteDesktopClosed";
    static constexpr auto wire_fields() {
        using K = RemoteDesktopClosed;
        return std::tuple{wire::req("device_id", &K::device_id), wire::req("session_id", &K::session_id),
                          closed_value("reason", &K::reason),
                          wire::opt_def("detail", &K::detail, wire::Absent::omit), envelope_field(&K::envelope)};
    }
};

// The `detail` texts of the closes that the agent makes on its own (reason `agent_closed`).
namespace close_detail {
inline constexpr std::string_view helper_closed_connection =
    "helper closed its connection (process likely exited or crashed)";
inline constexpr std::string_view helper_read_error = "lost connection to helper (socket read error)";
// "helper process exited without sending a close message ({})" with one of the two texts above.
std::string helper_exited_without_close(std::string_view why);
// "session task panicked: {}" with the panic's message text.
std::string session_task_panicked(std::string_view panic_message);
}  // namespace close_detail

struct RemoteDesktopFrame {
    std::string device_id;
    std::string session_id;
    uint32_t width = 0;
    uint32_t height = 0;
    std::string format;       // always "jpeg" from this agent
    std::string data_base64;  // the whole JPEG file
    Envelope envelope;

    static constexpr std::string_view wire_name = "RemoteDesktopFrame";
    static constexpr auto wire_fields() {
        using K = RemoteDesktopFrame;
        return std::tuple{wire::req("device_id", &K::device_id), wire::req("session_id", &K::session_id),
                          wire::req("width", &K::width),         wire::req("height", &K::height),
                          wire::req("format", &K::format),       wire::req("data_base64", &K::data_base64),
                          envelope_field(&K::envelope)};
    }

    static constexpr std::string_view jpeg_format = "jpeg";
};

struct RemoteDesktopVideoChunk {
    std::string device_id;
    std::string session_id;
    uint32_t width = 0;
    uint32_t height = 0;
    VideoCodec codec = VideoCodec::H264Software;
    bool is_keyframe = false;
    std::string data_base64;  // one encoder packet
    Envelope envelope;

    static constexpr std::string_view wire_name = "RemoteDesktopVideoChunk";
    static constexpr auto wire_fields() {
        using K = RemoteDesktopVideoChunk;
        return std::tuple{wire::req("device_id", &K::device_id),     wire::req("session_id", &K::session_id),
                          wire::req("width", &K::width),             wire::req("height", &K::height),
                          closed_value("codec", &K::codec),            wire::req("is_keyframe", &K::is_keyframe),
                          wire::req("data_base64", &K::data_base64), envelope_field(&K::envelope)};
    }
};

}  // namespace tarq::agent_messages
