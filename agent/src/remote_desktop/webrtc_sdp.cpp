#include "remote_desktop/webrtc_sdp.hpp"

#include <fmt/format.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>

#include <cstdlib>

#include "remote_desktop/webrtc_signalling.hpp"

namespace tarq::webrtc {
namespace {

std::string structure_text(const GstStructure* s, const char* field) {
    const gchar* v = s != nullptr ? gst_structure_get_string(s, field) : nullptr;
    return v != nullptr ? v : "";
}

std::string encoding_name_of(VideoCodec codec) {
    switch (codec) {
        case VideoCodec::H264Software:
        case VideoCodec::H264Hardware: return "H264";
        case VideoCodec::H265Hardware: return "H265";
        case VideoCodec::Vp9: return "VP9";
        case VideoCodec::Av1: return "AV1";
    }
    return "H264";
}

}  // namespace

Result<ParsedOffer> parse_offer(std::string_view sdp, VideoCodec codec) {
    GstSDPMessage* msg = nullptr;
    gst_sdp_message_new(&msg);
    std::string text(sdp);
    GstSDPResult r = gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()),
                                                  static_cast<guint>(text.size()), msg);
    // GStreamer's parser accepts almost any text; an offer also needs its version line and one media line.
    if (r != GST_SDP_OK || text.rfind("v=0", 0) != 0 || gst_sdp_message_medias_len(msg) == 0) {
        gst_sdp_message_free(msg);
        return Error(fmt::format("parsing SDP offer: {}", r != GST_SDP_OK        ? "not an SDP message"
                                                          : text.rfind("v=0", 0) != 0 ? "no version line"
                                                                                       : "no media line"));
    }
    ParsedOffer out;
    out.media_count = gst_sdp_message_medias_len(msg);
    const std::string wanted = encoding_name_of(codec);
    std::optional<OfferedCodec> best;
    int best_rank = 99;
    for (guint i = 0; i < out.media_count; ++i) {
        const GstSDPMedia* media = gst_sdp_message_get_media(msg, i);
        const gchar* mid = gst_sdp_media_get_attribute_val(media, "mid");
        out.mids.push_back(mid != nullptr ? std::optional<std::string>(mid) : std::nullopt);
        if (std::string_view(gst_sdp_media_get_media(media)) != "video" || best) continue;
        for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
            int pt = std::atoi(gst_sdp_media_get_format(media, f));
            if (pt < 0 || pt > 127) continue;
            GstCaps* caps = gst_sdp_media_get_caps_from_media(media, pt);
            if (caps == nullptr) continue;
            const GstStructure* s = gst_caps_get_structure(caps, 0);
            std::string name = structure_text(s, "encoding-name");
            if (g_ascii_strcasecmp(name.c_str(), wanted.c_str()) != 0) {
                gst_caps_unref(caps);
                continue;
            }
            OfferedCodec c;
            c.payload_type = static_cast<uint8_t>(pt);
            c.encoding_name = wanted;
            c.m_line_index = i;
            // The format parameters as offered: GStreamer's caps rewrite some (profile-level-id becomes a
            // profile name), and the answer must carry the browser's own.
            std::vector<std::pair<std::string, std::string>> fmtp;
            for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
                const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
                if (std::string_view(attr->key) != "fmtp" || attr->value == nullptr) continue;
                std::string v = attr->value;
                auto sp = v.find(' ');
                if (sp == std::string::npos || std::atoi(v.substr(0, sp).c_str()) != pt) continue;
                std::string_view rest = std::string_view(v).substr(sp + 1);
                while (!rest.empty()) {
                    size_t semi = rest.find(';');
                    std::string_view item = rest.substr(0, semi);
                    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
                    size_t eq = item.find('=');
                    if (eq != std::string_view::npos)
                        fmtp.emplace_back(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
                    if (semi == std::string_view::npos) break;
                    rest.remove_prefix(semi + 1);
                }
            }
            auto opt = [&](const char* field) -> std::optional<std::string> {
                for (const auto& [k, v] : fmtp)
                    if (g_ascii_strcasecmp(k.c_str(), field) == 0) return v;
                return std::nullopt;
            };
            c.profile_level_id = opt("profile-level-id");
            c.packetization_mode = opt("packetization-mode");
            c.level_asymmetry_allowed = opt("level-asymmetry-allowed");
            gst_caps_unref(caps);
            for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
                const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
                if (std::string_view(attr->key) != "rtcp-fb" || attr->value == nullptr) continue;
                std::string v = attr->value;
                auto sp = v.find(' ');
                if (sp == std::string::npos || std::atoi(v.substr(0, sp).c_str()) != pt) continue;
                c.rtcp_fb.push_back(v.substr(sp + 1));
            }
            int rank = 0;
            if (wanted == "H264") {
                if (c.packetization_mode.value_or("0") != "1") continue;  // single-NAL mode cannot carry our frames
                std::string profile = c.profile_level_id.value_or("");
                rank = profile == "42e01f" ? 0 : profile.rfind("42e0", 0) == 0 || profile.rfind("42c0", 0) == 0 ? 1 : 2;
            }
            if (rank < best_rank) {
                best_rank = rank;
                best = c;
            }
        }
    }
    gst_sdp_message_free(msg);
    if (!best)
        return Error(fmt::format("the offer has no video/{} payload the track can send", wanted))
            .context("setting remote description");
    out.codec = *best;
    return out;
}

Result<std::string> check_candidate_text(std::string_view candidate) {
    std::string_view rest = candidate;
    if (rest.rfind("a=", 0) == 0) rest.remove_prefix(2);
    if (rest.rfind("candidate:", 0) == 0) rest.remove_prefix(10);
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    if (rest.empty()) return std::string{};
    if (rest.find_first_of("\r\n") != std::string_view::npos) return Error("candidate holds a line break");
    std::vector<std::string_view> fields;
    for (size_t at = 0; at < rest.size();) {
        size_t end = rest.find(' ', at);
        if (end == std::string_view::npos) end = rest.size();
        if (end > at) fields.push_back(rest.substr(at, end - at));
        at = end + 1;
    }
    auto digits = [](std::string_view v, size_t max_len) {
        return !v.empty() && v.size() <= max_len && v.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (fields.size() < 8) return Error("candidate has fewer than eight fields");
    if (!digits(fields[1], 3)) return Error("candidate component is not a number");
    if (g_ascii_strcasecmp(std::string(fields[2]).c_str(), "udp") != 0 &&
        g_ascii_strcasecmp(std::string(fields[2]).c_str(), "tcp") != 0)
        return Error("candidate transport is neither UDP nor TCP");
    if (!digits(fields[3], 10)) return Error("candidate priority is not a number");
    if (!digits(fields[5], 5) || std::atoi(std::string(fields[5]).c_str()) > 65535)
        return Error("candidate port is not a port number");
    if (fields[6] != "typ") return Error("candidate has no candidate type");
    return "candidate:" + std::string(rest);
}

Result<uint32_t> resolve_m_line(const std::vector<std::optional<std::string>>& mids, std::optional<std::string> sdp_mid,
                                std::optional<uint32_t> sdp_m_line_index) {
    auto index = remote_m_line_index(sdp_m_line_index);
    if (!index.ok()) return std::move(index).error();
    if (*index) {
        if (**index >= mids.size())
            return Error(fmt::format("sdp_m_line_index {} names no media line of the offer", **index));
        return static_cast<uint32_t>(**index);
    }
    if (sdp_mid && !sdp_mid->empty()) {
        for (size_t i = 0; i < mids.size(); ++i)
            if (mids[i] == *sdp_mid) return static_cast<uint32_t>(i);
        return Error("sdp_mid names no media line of the offer");
    }
    return 0u;
}

}  // namespace tarq::webrtc
