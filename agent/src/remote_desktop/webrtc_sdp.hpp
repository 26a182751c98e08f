// The offer's SDP as the session reads it: the payload the track answers with, and the checks of a remote
// candidate's text and of the media line it names. Only webrtc*.cpp and their tests use this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarq/error.hpp"
#include "tarq/value_sets.hpp"

namespace tarq::webrtc {

// The offered payload the track answers with: its payload type and the offered format parameters.
struct OfferedCodec {
    uint8_t payload_type = 0;
    std::string encoding_name;              // "H264", "H265", "VP9", "AV1"
    std::optional<std::string> profile_level_id;
    std::optional<std::string> packetization_mode;
    std::optional<std::string> level_asymmetry_allowed;
    std::vector<std::string> rtcp_fb;       // "nack", "nack pli", "goog-remb", "transport-cc" as offered
    size_t m_line_index = 0;
};

struct ParsedOffer {
    size_t media_count = 0;
    std::vector<std::optional<std::string>> mids;  // per m-line, a=mid when present
    OfferedCodec codec;
};

// Checks the offer's SDP and picks the video payload the track sends: the first offered payload of the codec's
// encoding (for H.264 packetization-mode 1, the offered 42e01f profile first, then any constrained baseline, then
// any other). Errors name what is missing.
Result<ParsedOffer> parse_offer(std::string_view sdp, VideoCodec codec);

// A remote candidate's text after its "candidate:" prefix is dropped: empty means the end of the peer's candidates.
// Otherwise it must follow the candidate-attribute grammar's first fields (foundation, component, transport,
// priority, address, port, "typ", type).
Result<std::string> check_candidate_text(std::string_view candidate);

// The m-line a remote candidate names: its index (refused above 65535 or beyond the offer's lines), else the line
// whose mid it names, else the first line.
Result<uint32_t> resolve_m_line(const std::vector<std::optional<std::string>>& mids, std::optional<std::string> sdp_mid,
                                std::optional<uint32_t> sdp_m_line_index);

}  // namespace tarq::webrtc
