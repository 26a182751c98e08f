#include "remote_desktop/webrtc_signalling.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace tarq::webrtc {

namespace {
const std::vector<RtcpFeedback> kFeedback = {{"nack", ""}, {"nack", "pli"}, {"goog-remb", ""}, {"transport-cc", ""}};
constexpr uint64_t kFullHdPixels = 2073600;
}  // namespace

CodecCapability codec_capability(VideoCodec codec) {
    switch (codec) {
        case VideoCodec::H264Software:
        case VideoCodec::H264Hardware:
            return {"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
                    kFeedback};
        case VideoCodec::H265Hardware:
            return {"video/H265", 90000, 0, "", kFeedback};
        case VideoCodec::Vp9:
            return {"video/VP9", 90000, 0, "", kFeedback};
        case VideoCodec::Av1:
            return {"video/AV1", 90000, 0, "", kFeedback};
    }
    return {"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
            kFeedback};
}

uint32_t initial_bitrate_kbps(VideoCodec codec, uint32_t width, uint32_t height) {
    bool large = static_cast<uint64_t>(width) * height >= kFullHdPixels;
    switch (codec) {
        case VideoCodec::H264Software:
            return large ? 4000 : 2000;
        case VideoCodec::H264Hardware:
            return large ? 2500 : 1500;
        case VideoCodec::H265Hardware:
            return large ? 1500 : 1000;
        case VideoCodec::Vp9:
            return 2500;
        case VideoCodec::Av1:
            return 1200;
    }
    return 2000;
}

std::vector<IceServer> default_ice_servers(const std::vector<IceServer>& requested, std::string_view stun_host) {
    if (requested.empty()) {
        return {IceServer{{fmt::format("stun:{}:{}", stun_host, kDefaultStunPort)}, std::string{}, std::string{}}};
    }
    std::vector<IceServer> out;
    out.reserve(requested.size());
    for (const auto& s : requested) {
        out.push_back(IceServer{s.urls, s.username.value_or(""), s.credential.value_or("")});
    }
    return out;
}

std::string percent_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.append(fmt::format("%{:02X}", c));
        }
    }
    return out;
}

Result<WebrtcbinIceServers> to_webrtcbin_ice_servers(const std::vector<IceServer>& servers) {
    WebrtcbinIceServers out;
    for (const auto& server : servers) {
        for (const auto& url : server.urls) {
            auto colon = url.find(':');
            std::string_view scheme = std::string_view(url).substr(0, colon);
            if (colon == std::string::npos || url.size() == colon + 1) {
                return Error(fmt::format("ICE server URL without a host: scheme \"{}\"", std::string(scheme)));
            }
            std::string rest = url.substr(colon + 1);
            if (rest.rfind("//", 0) == 0) rest.erase(0, 2);  // tolerate "stun://host" as well as "stun:host"
            if (rest.find_first_of("@/ \t\r\n") != std::string::npos) {
                // Credentials travel in their own fields; anything else here would change the URI webrtcbin parses.
                return Error(fmt::format("ICE server URL of scheme \"{}\" has characters not allowed in a host",
                                         std::string(scheme)));
            }
            if (scheme == "stun" || scheme == "stuns") {
                out.stun_listed.push_back(fmt::format("{}://{}", scheme, rest));
                if (!out.stun) out.stun = out.stun_listed.back();
            } else if (scheme == "turn" || scheme == "turns") {
                out.turn.push_back(fmt::format("{}://{}:{}@{}", scheme, percent_encode(server.username.value_or("")),
                                               percent_encode(server.credential.value_or("")), rest));
            } else {
                return Error(fmt::format("unsupported ICE server scheme \"{}\"", std::string(scheme)));
            }
        }
    }
    return out;
}

namespace {

std::vector<std::string_view> sdp_lines(std::string_view sdp) {
    std::vector<std::string_view> out;
    while (!sdp.empty()) {
        size_t nl = sdp.find('\n');
        std::string_view line = sdp.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        sdp.remove_prefix(nl + 1);
    }
    if (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

// "a=fmtp:102 a=1;b=2;a=1" -> "a=fmtp:102 a=1;b=2".
std::string without_repeated_parameters(std::string_view line) {
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return std::string(line);
    std::string out(line.substr(0, sp + 1));
    std::vector<std::string> keys;
    std::string_view rest = line.substr(sp + 1);
    bool first = true;
    while (!rest.empty()) {
        size_t semi = rest.find(';');
        std::string_view item = rest.substr(0, semi);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        std::string key(item.substr(0, item.find('=')));
        for (auto& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (!item.empty() && std::find(keys.begin(), keys.end(), key) == keys.end()) {
            keys.push_back(key);
            if (!first) out.push_back(';');
            out.append(item);
            first = false;
        }
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
    }
    return out;
}

}  // namespace

std::string answer_with_stream_identity(std::string_view sdp, std::string_view stream_id, std::string_view track_id) {
    const std::string msid = fmt::format("{} {}", stream_id, track_id);
    std::string out;
    out.reserve(sdp.size() + 64);
    bool video = false;
    bool named = false;  // the current video section has its a=msid line
    auto end_section = [&] {
        if (video && !named) out.append(fmt::format("a=msid:{}\r\n", msid));
    };
    for (std::string_view line : sdp_lines(sdp)) {
        if (line.rfind("m=", 0) == 0) {
            end_section();
            video = line.rfind("m=video ", 0) == 0;
            named = false;
        } else if (video && line.rfind("a=msid:", 0) == 0) {
            continue;  // the stack's own identity; ours goes after the mid
        } else if (video && line.rfind("a=ssrc:", 0) == 0) {
            size_t sp = line.find(' ');
            if (sp != std::string_view::npos && line.substr(sp + 1).rfind("msid:", 0) == 0) {
                out.append(fmt::format("{} msid:{}\r\n", line.substr(0, sp), msid));
                continue;
            }
        } else if (line.rfind("a=fmtp:", 0) == 0) {
            out.append(without_repeated_parameters(line)).append("\r\n");
            continue;
        }
        out.append(line).append("\r\n");
        if (video && !named && line.rfind("a=mid:", 0) == 0) {
            out.append(fmt::format("a=msid:{}\r\n", msid));
            named = true;
        }
    }
    end_section();
    return out;
}

Result<std::optional<uint16_t>> remote_m_line_index(std::optional<uint32_t> index) {
    if (!index) return std::optional<uint16_t>{};
    if (*index > 0xFFFF) return Error(fmt::format("sdp_m_line_index {} is above 65535", *index));
    return std::optional<uint16_t>{static_cast<uint16_t>(*index)};
}

}  // namespace tarq::webrtc
