#include "remote_desktop/ffmpeg_encoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "logging/log_filter.hpp"
#include "logging/log_pipeline.hpp"
#include "logging/logbuf.hpp"

#include "remote_desktop/codec.hpp"
#include "testing/test_logging.hpp"

// libx265 keeps some of its encoder's buffers after the encoder is closed; that is the library's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace tarq::encode::ffmpeg {
namespace {

// Plays another platform's media library: only the listed names exist, each served by a real encoder of this one.
class ScriptedRegistry final : public EncoderRegistry {
public:
    std::map<std::string, std::string> names;  // offered name -> real encoder serving it
    std::map<int, std::string> defaults;       // identifier -> real encoder serving it
    mutable int lookups = 0;

    const AVCodec* find_by_name(std::string_view name) const override {
        ++lookups;
        auto it = names.find(std::string(name));
        return it == names.end() ? nullptr : avcodec_find_encoder_by_name(it->second.c_str());
    }
    const AVCodec* find_by_id(int id) const override {
        auto it = defaults.find(id);
        return it == defaults.end() ? nullptr : avcodec_find_encoder_by_name(it->second.c_str());
    }
};

// The media library of the target platform: libx264 and the two VideoToolbox encoders (served by x264 and x265).
ScriptedRegistry target_platform() {
    ScriptedRegistry r;
    r.names = {{"libx264", "libx264"}, {"h264_videotoolbox", "libx264"}, {"hevc_videotoolbox", "libx265"}};
    r.defaults = {{AV_CODEC_ID_H264, "libx264"}, {AV_CODEC_ID_HEVC, "libx265"}};
    return r;
}

EncoderConfig config(uint32_t w, uint32_t h, VideoCodec codec = VideoCodec::H264Software) {
    return EncoderConfig{codec, w, h, w, h, 30, 2000};
}

std::vector<uint8_t> frame(uint32_t w, uint32_t h, uint8_t shade) {
    std::vector<uint8_t> rgba(size_t{w} * h * 4, shade);
    for (size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
    return rgba;
}

// The NAL unit types of an Annex B packet, in order.
std::vector<int> nal_types(const std::vector<uint8_t>& d) {
    std::vector<int> types;
    for (size_t i = 0; i + 3 < d.size(); ++i) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            types.push_back(d[i + 3] & 0x1f);
            i += 3;
        }
    }
    return types;
}

// Decodes H.264 packets with libavcodec's own decoder.
class Decoder {
public:
    Decoder() {
        ctx_ = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
        EXPECT_EQ(avcodec_open2(ctx_, nullptr, nullptr), 0);
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
    }
    ~Decoder() {
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&ctx_);
    }
    // The luma plane of the decoded picture, row by row without padding; empty when none came out.
    std::vector<uint8_t> decode(const EncodedPacket& p) {
        av_new_packet(packet_, static_cast<int>(p.data.size()));
        std::copy(p.data.begin(), p.data.end(), packet_->data);
        avcodec_send_packet(ctx_, packet_);
        av_packet_unref(packet_);
        if (avcodec_receive_frame(ctx_, frame_) != 0) return {};
        width = frame_->width;
        height = frame_->height;
        std::vector<uint8_t> luma;
        for (int y = 0; y < frame_->height; ++y)
            luma.insert(luma.end(), frame_->data[0] + y * frame_->linesize[0],
                        frame_->data[0] + y * frame_->linesize[0] + frame_->width);
        return luma;
    }
    int width = 0;
    int height = 0;

private:
    AVCodecContext* ctx_;
    AVFrame* frame_;
    AVPacket* packet_;
};

TEST(VideoEncoderOpen, RefusesZeroDimensions) {
    auto r = VideoEncoder::open(EncoderConfig{VideoCodec::H264Software, 0, 720, 1920, 1080, 30, 2000});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain_text(), "invalid encoder dimensions: encode 0x720, capture 1920x1080");
}

TEST(VideoEncoderOpen, HardwareH264OnTargetPlatformOpensX264WithBaselineAndInBandHeaders) {
    auto registry = target_platform();
    auto enc = VideoEncoder::open(config(320, 240, VideoCodec::H264Hardware), registry);
    ASSERT_TRUE(enc.ok()) << enc.error().chain_text();
    EXPECT_EQ(enc->encoder_name(), "libx264");
    auto packets = enc->encode(frame(320, 240, 90));
    ASSERT_TRUE(packets.ok()) << packets.error().chain_text();
    ASSERT_EQ(packets->size(), 1u);
    const auto& p = packets->front();
    EXPECT_TRUE(p.is_keyframe);
    EXPECT_FALSE(p.is_config);
    EXPECT_EQ(p.pts, 0);
    auto types = nal_types(p.data);
    ASSERT_GE(types.size(), 3u);
    // SPS and PPS travel in the key frame itself; the SPS says Baseline (profile_idc 66).
    EXPECT_NE(std::find(types.begin(), types.end(), 7), types.end());
    EXPECT_NE(std::find(types.begin(), types.end(), 8), types.end());
    for (size_t i = 0; i + 4 < p.data.size(); ++i)
        if (p.data[i] == 0 && p.data[i + 1] == 0 && p.data[i + 2] == 1 && (p.data[i + 3] & 0x1f) == 7) {
            EXPECT_EQ(p.data[i + 4], 66);
            break;
        }
}

TEST(VideoEncoderOpen, HevcFallsBackToTheIdentifiersEncoder) {
    auto registry = target_platform();  // no hevc_* hardware name, no libx265 by name
    auto enc = VideoEncoder::open(config(320, 240, VideoCodec::H265Hardware), registry);
    ASSERT_TRUE(enc.ok()) << enc.error().chain_text();
    EXPECT_EQ(enc->encoder_name(), "libx265");
    auto packets = enc->encode(frame(320, 240, 40));
    ASSERT_TRUE(packets.ok()) << packets.error().chain_text();
}

TEST(VideoEncoderOpen, MissingEncoderNamesTheChosenNameAndIdentifier) {
    auto registry = target_platform();
    for (auto [codec, text] : {std::pair{VideoCodec::Vp9, "encoder libvpx-vp9 (id VP9) not available"},
                               std::pair{VideoCodec::Av1, "encoder libaom-av1 (id AV1) not available"}}) {
        auto r = VideoEncoder::open(config(320, 240, codec), registry);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().chain_text(), text);
    }
}

TEST(VideoEncoderOpen, HardwareNamesThatCannotOpenFallThroughToX264) {
    // This machine's FFmpeg knows nvenc, qsv and vaapi names but has none of their hardware.
    auto enc = VideoEncoder::open(config(320, 240, VideoCodec::H264Hardware));
    ASSERT_TRUE(enc.ok()) << enc.error().chain_text();
    EXPECT_EQ(enc->encoder_name(), "libx264");
}

TEST(VideoEncoderOpen, ClampsTheFrameRate) {
    for (auto [given, used] : {std::pair{0u, 1u}, {1000u, 60u}, {30u, 30u}}) {
        auto cfg = config(64, 64);
        cfg.fps = given;
        auto enc = VideoEncoder::open(cfg);
        ASSERT_TRUE(enc.ok()) << enc.error().chain_text();
        EXPECT_EQ(enc->config().fps, used);
    }
}

TEST(VideoEncoderEncode, RefusesAFrameOfTheWrongLength) {
    auto enc = VideoEncoder::open(config(1280, 720));
    ASSERT_TRUE(enc.ok());
    EXPECT_TRUE(enc->drain_packets().ok());
    EXPECT_TRUE(enc->drain_packets()->empty());
    std::vector<uint8_t> short_frame(1280 * 720 * 4 - 1);
    auto r = enc->encode(short_frame);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain_text(), "rgba frame size mismatch: got 3686399 bytes, expected 3686400 (1280x720x4)");
}

TEST(VideoEncoderEncode, OddCaptureWidthConvertsWithoutRowSkew) {
    // Left half white, right half black: a skewed row copy would smear the edge diagonally down the picture.
    const uint32_t w = 1470, h = 956;
    std::vector<uint8_t> rgba(size_t{w} * h * 4, 0);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w / 2; ++x)
            for (int c = 0; c < 4; ++c) rgba[(size_t{y} * w + x) * 4 + c] = 255;
    auto cfg = config(w, h);
    cfg.bitrate_kbps = 20000;
    auto enc = VideoEncoder::open(cfg);
    ASSERT_TRUE(enc.ok()) << enc.error().chain_text();
    auto packets = enc->encode(rgba);
    ASSERT_TRUE(packets.ok());
    ASSERT_EQ(packets->size(), 1u);
    Decoder decoder;
    auto luma = decoder.decode(packets->front());
    ASSERT_EQ(decoder.width, static_cast<int>(w));
    for (uint32_t y : {0u, h / 2, h - 1}) {
        EXPECT_GT(luma[size_t{y} * w + 100], 200) << "row " << y;
        EXPECT_LT(luma[size_t{y} * w + w - 100], 40) << "row " << y;
    }
}

// Aligned rows are read by the scaler in place, others through an aligned copy: the two must make the same stream.
TEST(VideoEncoderEncode, RowsReadInPlaceAndCopiedRowsGiveTheSameStream) {
    const uint32_t w = 320, h = 240;  // rows of 1280 bytes: aligned for the scaler
    auto in_place = VideoEncoder::open(config(w, h));
    auto copied = VideoEncoder::open(config(w, h));
    ASSERT_TRUE(in_place.ok() && copied.ok());
    // The same pixels once at the allocator's alignment and once four bytes off it.
    std::vector<uint8_t> offset(size_t{w} * h * 4 + 4);
    for (int n = 0; n < 5; ++n) {
        std::vector<uint8_t> picture(size_t{w} * h * 4);
        for (size_t i = 0; i < picture.size(); ++i)
            picture[i] = static_cast<uint8_t>((i / 4 % w + i / 4 / w) * 3 + n * 11 + i % 4 * 50);
        std::copy(picture.begin(), picture.end(), offset.begin() + 4);
        ASSERT_EQ(reinterpret_cast<uintptr_t>(picture.data()) % 16, 0u);
        auto a = in_place->encode(picture);
        auto b = copied->encode(std::span<const uint8_t>(offset.data() + 4, picture.size()));
        ASSERT_TRUE(a.ok() && b.ok());
        ASSERT_EQ(a->size(), b->size()) << "frame " << n;
        for (size_t k = 0; k < a->size(); ++k) EXPECT_EQ((*a)[k].data, (*b)[k].data) << "frame " << n;
    }
}

TEST(VideoEncoderReconfigure, TimestampsGoOnAndSizesAreEvened) {
    auto registry = target_platform();
    auto enc = VideoEncoder::open(config(640, 360), registry);
    ASSERT_TRUE(enc.ok());
    std::vector<EncodedPacket> all;
    auto capture = frame(640, 360, 120);
    for (int i = 0; i < 3; ++i) {
        auto p = enc->encode(capture);
        ASSERT_TRUE(p.ok());
        all.insert(all.end(), p->begin(), p->end());
    }
    ASSERT_TRUE(enc->set_resolution(321, 181).ok());
    EXPECT_EQ(enc->config().width, 320u);
    EXPECT_EQ(enc->config().height, 180u);
    EXPECT_EQ(enc->config().capture_width, 640u);
    auto p = enc->encode(capture);
    ASSERT_TRUE(p.ok()) << p.error().chain_text();
    all.insert(all.end(), p->begin(), p->end());
    ASSERT_EQ(all.size(), 4u);
    for (int64_t i = 0; i < 4; ++i) EXPECT_EQ(all[i].pts, i);
    EXPECT_TRUE(all[0].is_keyframe);
    EXPECT_EQ(all[3].width, 320u);
    EXPECT_TRUE(all[3].is_keyframe);  // a fresh encoder starts with a key frame of its own
    Decoder decoder;
    decoder.decode(all[3]);
    EXPECT_EQ(decoder.width, 320);

    ASSERT_TRUE(enc->set_resolution(3, 1).ok());
    EXPECT_EQ(enc->config().width, 2u);
    EXPECT_EQ(enc->config().height, 2u);
    int before = registry.lookups;
    ASSERT_TRUE(enc->set_resolution(2, 2).ok());
    EXPECT_EQ(registry.lookups, before);  // same size: no reopen
    EXPECT_EQ(enc->frame_counter(), 4u);
}

// A viewer that lost its picture asks for a key frame: the very next frame is one (an IDR, decodable on its own),
// and the frames around it stay predicted (the group is far longer than the few frames here).
TEST(VideoEncoderEncode, RequestedKeyFrameIsTheNextFrameAndStandsAlone) {
    auto enc = VideoEncoder::open(config(320, 240));
    ASSERT_TRUE(enc.ok()) << enc.error().chain_text();
    std::vector<EncodedPacket> all;
    for (int i = 0; i < 6; ++i) {
        if (i == 3) enc->request_keyframe();
        auto p = enc->encode(frame(320, 240, static_cast<uint8_t>(40 + 20 * i)));
        ASSERT_TRUE(p.ok()) << p.error().chain_text();
        all.insert(all.end(), p->begin(), p->end());
    }
    ASSERT_EQ(all.size(), 6u);
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].is_keyframe, i == 0 || i == 3) << "frame " << i;
    auto types = nal_types(all[3].data);
    EXPECT_NE(std::find(types.begin(), types.end(), 5), types.end());
    Decoder joining;  // starts at the requested frame, as the viewer that asked for it does
    EXPECT_FALSE(joining.decode(all[3]).empty());
}

TEST(VideoEncoderReconfigure, ZeroBitrateFailsAndTheEncoderKeepsRunning) {
    auto enc = VideoEncoder::open(config(320, 240));
    ASSERT_TRUE(enc.ok());
    auto r = enc->set_bitrate(0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain_text(), "bitrate must be > 0 kbps; got 0");
    EXPECT_TRUE(enc->encode(frame(320, 240, 10)).ok());
    ASSERT_TRUE(enc->set_bitrate(500).ok());
    EXPECT_EQ(enc->config().bitrate_kbps, 500u);
    auto p = enc->encode(frame(320, 240, 10));
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(p->size(), 1u);
    EXPECT_EQ(p->front().pts, 1);
}

TEST(VideoEncoderReconfigure, AFailedReopenLeavesTheDrainedEncoderRefusingFrames) {
    ScriptedRegistry registry = target_platform();
    auto enc = VideoEncoder::open(config(320, 240), registry);
    ASSERT_TRUE(enc.ok());
    ASSERT_TRUE(enc->encode(frame(320, 240, 10)).ok());
    registry.names.clear();
    registry.defaults.clear();
    auto r = enc->set_bitrate(900);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain_text(), "encoder libx264 (id H264) not available");
    EXPECT_EQ(enc->config().bitrate_kbps, 2000u);
    EXPECT_FALSE(enc->encode(frame(320, 240, 10)).ok());
}

TEST(EncoderConfigDebug, NamesEveryField) {
    EXPECT_EQ(EncoderConfig({VideoCodec::H265Hardware, 1280, 720, 2560, 1440, 30, 1000}).debug(),
              "EncoderConfig { codec: H265Hardware, width: 1280, height: 720, capture_width: 2560, "
              "capture_height: 1440, fps: 30, bitrate_kbps: 1000 }");
}

TEST(FitEncodeDimensions, ReducesKeepsAspectAndEvens) {
    struct Case {
        uint32_t tw, th, cw, ch, w, h;
    };
    for (auto c : {Case{0, 0, 1920, 1080, 1920, 1080}, Case{1280, 720, 0, 0, 1280, 720},
                   Case{1280, 720, 2560, 1440, 1280, 720}, Case{3840, 2160, 1920, 1080, 1920, 1080},
                   Case{1280, 720, 1470, 956, 1106, 720}, Case{1, 1, 1920, 1080, 2, 2},
                   Case{1920, 1080, 2880, 1800, 1728, 1080}}) {
        auto [w, h] = codec::fit_encode_dimensions({c.tw, c.th}, {c.cw, c.ch});
        EXPECT_EQ(w, c.w) << c.tw << "x" << c.th << " of " << c.cw << "x" << c.ch;
        EXPECT_EQ(h, c.h) << c.tw << "x" << c.th << " of " << c.cw << "x" << c.ch;
    }
}

TEST(FfmpegLog, LibraryLinesEnterOurLogAtMatchingLevels) {
    testing::install_test_logging("debug");
    init_ffmpeg_once();
    size_t mark = logbuf::log_ring().entries().size();
    av_log(nullptr, AV_LOG_ERROR, "broken %s\n", "stream");
    av_log(nullptr, AV_LOG_WARNING, "first half ");
    av_log(nullptr, AV_LOG_WARNING, "second half\n");
    av_log(nullptr, AV_LOG_INFO, "informed\n");
    av_log(nullptr, AV_LOG_VERBOSE, "verbose detail\n");
    av_log(nullptr, AV_LOG_DEBUG, "too chatty\n");  // trace: below the filter
    std::vector<std::string> lines;
    auto entries = logbuf::log_ring().entries();
    for (size_t i = mark; i < entries.size(); ++i) lines.push_back(entries[i].line);
    auto has = [&](std::string_view text) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
    };
    EXPECT_TRUE(has("ERROR ffmpeg: broken stream")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(has("WARN ffmpeg: first half second half"));
    EXPECT_TRUE(has("DEBUG ffmpeg: informed")) << "an encoder's own report is a debug log's matter";
    EXPECT_TRUE(has("DEBUG ffmpeg: verbose detail"));
    EXPECT_FALSE(has("too chatty"));
    EXPECT_EQ(lines.size(), 4u);
}

// libx264 reports its settings as it opens and a dozen lines of statistics as it closes: all of it at DEBUG, which
// the shipped filter leaves out of the log.
TEST(FfmpegLog, AnEncodersOwnReportStaysOutOfTheShippedLog) {
    testing::install_test_logging("debug");
    init_ffmpeg_once();
    const size_t mark = logbuf::log_ring().entries().size();
    {
        auto enc = VideoEncoder::open(config(320, 240));
        ASSERT_TRUE(enc.ok()) << enc.error().chain_text();
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(enc->encode(frame(320, 240, uint8_t(60 + i))).ok());
    }
    std::vector<std::string> lines;
    auto entries = logbuf::log_ring().entries();
    for (size_t i = mark; i < entries.size(); ++i)
        if (entries[i].line.find("[libx264 @") != std::string::npos) lines.push_back(entries[i].line);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("frame I:") != std::string::npos; }))
        << "its statistics\n" << ::testing::PrintToString(lines);
    for (const auto& l : lines) EXPECT_NE(l.find(" DEBUG ffmpeg: [libx264 @"), std::string::npos) << l;
    const auto shipped = logging::Filter::parse(logging::kDefaultFilter);
    ASSERT_TRUE(shipped);
    EXPECT_FALSE(shipped->enabled(logging::Level::debug, "ffmpeg"));
}

}  // namespace
}  // namespace tarq::encode::ffmpeg
