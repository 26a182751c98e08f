// Records of remote desktop: the displays offered, what remote desktop can do here, and the session settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarq/error.hpp"
#include "tarq/latest_value.hpp"
#include "tarq/value_sets.hpp"
#include "tarq/wire/describe.hpp"

namespace tarq {

// One monitor a remote desktop session can show; `id` is what the server selects a display by.
struct DisplayInfo {
    uint32_t id = 0;
    std::string name;  // "Display <id>" on macOS
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t x = 0;  // left edge in the global desktop space; negative left of the main display
    int32_t y = 0;
    bool is_primary = false;

    static constexpr std::string_view wire_name = "DisplayInfo";
    static constexpr auto wire_fields() {
        return std::tuple{wire::req("id", &DisplayInfo::id),         wire::req("name", &DisplayInfo::name),
                          wire::req("width", &DisplayInfo::width),   wire::req("height", &DisplayInfo::height),
                          wire::req("x", &DisplayInfo::x),           wire::req("y", &DisplayInfo::y),
                          wire::req("is_primary", &DisplayInfo::is_primary)};
    }
    friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;

    // One display from a member value (an element of "displays").
    static Result<DisplayInfo> deserialize(wire::Value& v);
    // The whole "displays" member.
    static Result<std::vector<DisplayInfo>> deserialize_list(wire::Value& v);
    // Appends `,"displays":[...]`.
    static void serialize_list(std::string& out, const std::vector<DisplayInfo>& displays);
    void fmt_debug(std::string& out) const;
};

// What remote desktop can do on this machine now; every member may be absent on read.
struct RemoteDesktopCapabilities {
    bool capture_available = false;
    bool input_available = false;
    bool clipboard_available = false;
    std::vector<std::string> supported_transports;  // "webrtc", "webcodecs", "relay"
    uint32_t display_count = 0;
    bool permissions_granted = false;
    bool chunked_file_transfer = false;
    std::optional<std::string> unavailable_reason;  // for the operator
    std::optional<std::string> diagnostic_code;     // the same reason for programs

    static constexpr std::string_view wire_name = "RemoteDesktopCapabilities";
    static constexpr auto wire_fields() {
        using C = RemoteDesktopCapabilities;
        return std::tuple{wire::def("capture_available", &C::capture_available),
                          wire::def("input_available", &C::input_available),
                          wire::def("clipboard_available", &C::clipboard_available),
                          wire::def("supported_transports", &C::supported_transports),
                          wire::def("display_count", &C::display_count),
                          wire::def("permissions_granted", &C::permissions_granted),
                          wire::def("chunked_file_transfer", &C::chunked_file_transfer),
                          wire::opt_def("unavailable_reason", &C::unavailable_reason, wire::Absent::omit),
                          wire::opt_def("diagnostic_code", &C::diagnostic_code, wire::Absent::omit)};
    }
    friend bool operator==(const RemoteDesktopCapabilities&, const RemoteDesktopCapabilities&) = default;

    static Result<RemoteDesktopCapabilities> deserialize(wire::Value& v);
    // Appends `,"capabilities":{...}`; messages leave the member out when `is_default()`.
    void serialize(std::string& out) const;
    bool is_default() const { return *this == RemoteDesktopCapabilities{}; }
};

// How the agent is to encode a session's video.
struct NegotiatedCodec {
    VideoCodec codec = VideoCodec::H264Software;
    uint32_t target_width = 0;
    uint32_t target_height = 0;
    uint32_t target_fps = 0;

    static constexpr std::string_view wire_name = "NegotiatedCodec";
    static constexpr auto wire_fields() {
        return std::tuple{wire::req("codec", &NegotiatedCodec::codec),
                          wire::req("target_width", &NegotiatedCodec::target_width),
                          wire::req("target_height", &NegotiatedCodec::target_height),
                          wire::req("target_fps", &NegotiatedCodec::target_fps)};
    }
    friend bool operator==(const NegotiatedCodec&, const NegotiatedCodec&) = default;

    static Result<NegotiatedCodec> deserialize(wire::Value& v);
    // Appends `,"codec":{...}`.
    void serialize(std::string& out) const;
    void fmt_debug(std::string& out) const;
};

// One STUN or TURN server for a session's peer connection. Debug texts never show the credential.
struct IceServer {
    std::vector<std::string> urls;
    std::optional<std::string> username;
    std::optional<std::string> credential;

    static constexpr std::string_view wire_name = "IceServer";
    static constexpr auto wire_fields() {
        return std::tuple{wire::req("urls", &IceServer::urls),
                          wire::opt_def("username", &IceServer::username, wire::Absent::omit),
                          wire::opt_def("credential", &IceServer::credential, wire::Absent::omit).hidden_in_debug()};
    }
    friend bool operator==(const IceServer&, const IceServer&) = default;

    // The whole "ice_servers" member.
    static Result<std::vector<IceServer>> deserialize(wire::Value& v);
    // Appends `,"ice_servers":[...]`.
    static void serialize_list(std::string& out, const std::vector<IceServer>& servers);
    void fmt_debug(std::string& out) const;
};

// The console user's privacy grants and display count, as the desktop helper reports them.
struct PermissionState {
    bool screen_recording = false;
    bool accessibility = false;
    bool input_monitoring = false;  // the macOS helper reports the same as `accessibility`
    uint32_t display_count = 0;     // 0 unless screen recording is granted

    static constexpr std::string_view wire_name = "PermissionState";
    static constexpr auto wire_fields() {
        return std::tuple{wire::req("screen_recording", &PermissionState::screen_recording),
                          wire::req("accessibility", &PermissionState::accessibility),
                          wire::req("input_monitoring", &PermissionState::input_monitoring),
                          wire::req("display_count", &PermissionState::display_count)};
    }
    friend bool operator==(const PermissionState&, const PermissionState&) = default;

    static Result<PermissionState> deserialize(wire::Value& v);
    // Appends `,"state":{...}`.
    void serialize(std::string& out) const;
    void fmt_debug(std::string& out) const;
};

// The live settings of a relayed session; never on the wire, described only for its debug text.
struct RelayControl {
    uint32_t target_width = 0;
    uint32_t target_height = 0;
    uint32_t target_fps = 0;
    std::optional<uint8_t> target_quality;  // JPEG quality; none when the operator gave none

    static constexpr std::string_view wire_name = "RelayControl";
    static constexpr auto wire_fields() {
        return std::tuple{wire::req("target_width", &RelayControl::target_width),
                          wire::req("target_height", &RelayControl::target_height),
                          wire::req("target_fps", &RelayControl::target_fps),
                          wire::opt("target_quality", &RelayControl::target_quality, wire::Absent::null)};
    }
    friend bool operator==(const RelayControl&, const RelayControl&) = default;

    // The next value after a control message: each member it carries replaces the current one; quality is kept.
    RelayControl with_update(std::optional<uint32_t> width, std::optional<uint32_t> height,
                             std::optional<uint32_t> fps) const;
    void fmt_debug(std::string& out) const;
    std::string debug() const;
};

// Hands a session's newest RelayControl from the message handler to its capture loop.
using RelayControlSlot = LatestValue<RelayControl>;

}  // namespace tarq
