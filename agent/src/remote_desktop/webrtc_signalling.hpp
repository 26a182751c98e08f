// The pure pieces of the WebRTC signalling: the codec description, the initial bitrate, the ICE server list and its
// translation into the URIs webrtcbin takes, and the checks on a remote candidate's index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarq/error.hpp"
#include "tarq/remote_desktop.hpp"
#include "tarq/value_sets.hpp"

namespace tarq::webrtc {

struct RtcpFeedback {
    std::string type;
    std::string parameter;
    bool operator==(const RtcpFeedback&) const = default;
};

struct CodecCapability {
    std::string mime_type;
    uint32_t clock_rate = 0;
    uint16_t channels = 0;
    std::string fmtp_line;
    std::vector<RtcpFeedback> rtcp_feedback;
};

CodecCapability codec_capability(VideoCodec codec);
// Kbit/s the bitrate starts at, by codec and by the target's pixel count.
uint32_t initial_bitrate_kbps(VideoCodec codec, uint32_t width, uint32_t height);

inline constexpr uint16_t kDefaultStunPort = 19302;
// The stock host of the fallback STUN server; the setting that replaces it lets tests and `make run` stay on loopback.
inline constexpr std::string_view kDefaultStunHost = "stun.l.google.com";

// The request's list unchanged (absent username or credential as empty text), or for an empty list one STUN server
// "stun:<stun_host>:19302".
std::vector<IceServer> default_ice_servers(const std::vector<IceServer>& requested, std::string_view stun_host);

// The URIs webrtcbin takes for one ICE server: "stun://host:port" for its stun-server property and
// "turn(s)://user:pass@host:port?transport=..." for add-turn-server, username and password percent-encoded.
struct WebrtcbinIceServers {
    // webrtcbin keeps a single STUN server: the first listed, until the session set-up picks among `stun_listed`
    // the first that answers.
    std::optional<std::string> stun;
    std::vector<std::string> turn;         // every TURN server goes in
    std::vector<std::string> stun_listed;  // every STUN URI in the request's order
};
Result<WebrtcbinIceServers> to_webrtcbin_ice_servers(const std::vector<IceServer>& servers);

std::string percent_encode(std::string_view text);

// The answer as it is set locally: every video section names the track's stream and track ("a=msid:" and the
// msid of its "a=ssrc:" lines, replacing the stack's own), and no format parameter appears twice in one fmtp line
// (the first stays). Line endings are CRLF, as in the stack's text.
std::string answer_with_stream_identity(std::string_view sdp, std::string_view stream_id, std::string_view track_id);

// The m-line index handed to the stack: absent stays absent; above 65535 is refused instead of cut to 16 bits.
Result<std::optional<uint16_t>> remote_m_line_index(std::optional<uint32_t> index);

}  // namespace tarq::webrtc
