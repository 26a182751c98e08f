// What a viewer makes of a received H.264 stream: the depayloader's units joined into whole pictures, and how many
// of them a decoder turns into pictures from the first one it can start on.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace tarq::testing_rd {

// Whether an Annex B unit holds the first slice of a picture (a slice NAL whose first_mb_in_slice, the Exp-Golomb
// code right after the NAL header, is 0).
inline bool begins_picture(const std::vector<uint8_t>& unit) {
    for (size_t i = 0; i + 4 < unit.size(); ++i)
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) {
            const int type = unit[i + 3] & 0x1F;
            if ((type == 1 || type == 5) && (unit[i + 4] & 0x80) != 0) return true;
        }
    return false;
}

// The depayloader's units joined into whole pictures: it starts a unit at every parameter set, and the payloader
// sends them before each slice of a key frame.
inline std::vector<std::vector<uint8_t>> whole_pictures(const std::vector<std::vector<uint8_t>>& units) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& u : units) {
        if (begins_picture(u) || out.empty()) {
            out.push_back(u);
        } else {
            out.back().insert(out.back().end(), u.begin(), u.end());
        }
    }
    return out;
}

// The pictures of `units` that decode, counted from the first that does (a viewer that joins after a key frame
// went by sees nothing before the next); the newest picture may still be arriving and is left out.
inline size_t decoded_pictures(const std::vector<std::vector<uint8_t>>& units, int* width = nullptr) {
    auto pictures = whole_pictures(units);
    if (!pictures.empty()) pictures.pop_back();
    AVCodecContext* ctx = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    size_t decoded = 0;
    if (ctx != nullptr && avcodec_open2(ctx, nullptr, nullptr) == 0 && frame != nullptr && packet != nullptr) {
        for (const auto& p : pictures) {
            if (av_new_packet(packet, static_cast<int>(p.size())) < 0) break;
            std::copy(p.begin(), p.end(), packet->data);
            const int sent = avcodec_send_packet(ctx, packet);
            av_packet_unref(packet);
            if (sent >= 0 && avcodec_receive_frame(ctx, frame) >= 0 && frame->width > 0) {
                ++decoded;
                if (width != nullptr) *width = frame->width;
            }
        }
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return decoded;
}

}  // namespace tarq::testing_rd
