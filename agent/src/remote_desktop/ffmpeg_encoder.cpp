#include "remote_desktop/ffmpeg_encoder.hpp"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include "logging/logging.hpp"
#include "tarq/wire/describe.hpp"

namespace tarq::encode::ffmpeg {
namespace {

constexpr std::string_view kTarget = "tarq_agent::encode::ffmpeg";
// FFmpeg's own lines enter the log under this target.
constexpr std::string_view kLibraryTarget = "ffmpeg";
constexpr uint32_t kMaxFps = 60;
constexpr int kPictureAlign = 32;
// The alignment of rows and their start that libswscale's vector code reads without a copy.
constexpr size_t kScalerAlign = 16;
// A library log line longer than this is cut; FFmpeg's lines are short.
constexpr size_t kLibraryLineLimit = 4096;

struct CodecRow {
    std::array<std::string_view, 5> names;
    size_t count;
    AVCodecID id;
    std::string_view id_label;
};

CodecRow codec_row(VideoCodec codec) {
    switch (codec) {
        case VideoCodec::H264Software:
            return {{"libx264"}, 1, AV_CODEC_ID_H264, "H264"};
        case VideoCodec::H264Hardware:
            return {{"h264_nvenc", "h264_qsv", "h264_amf", "h264_vaapi", "libx264"}, 5, AV_CODEC_ID_H264, "H264"};
        case VideoCodec::H265Hardware:
            return {{"hevc_nvenc", "hevc_qsv", "hevc_amf", "hevc_vaapi", "libx265"}, 5, AV_CODEC_ID_HEVC, "HEVC"};
        case VideoCodec::Vp9:
            return {{"libvpx-vp9"}, 1, AV_CODEC_ID_VP9, "VP9"};
        case VideoCodec::Av1:
            return {{"libaom-av1"}, 1, AV_CODEC_ID_AV1, "AV1"};
    }
    return {{"libx264"}, 1, AV_CODEC_ID_H264, "H264"};
}

Error av_error(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return Error(text);
}

// The private options of the chosen name, in the order they are set.
void build_options(AVDictionary** dict, std::string_view name, VideoCodec codec) {
    auto set = [dict](const char* k, const char* v) { av_dict_set(dict, k, v, 0); };
    if (name == "libx264" || name == "libx265") {
        set("preset", "ultrafast");
        set("tune", "zerolatency");
        set("rc-lookahead", "0");
        set("sync-lookahead", "0");
        set("threads", "auto");
        set("x264-params", "repeat-headers=1:keyint=15:min-keyint=15:scenecut=0");
        if (name == "libx264") {
            set("profile", "baseline");
        } else {
            set("x265-params", "keyint=15:min-keyint=15:bframes=0:cfr=1");
        }
    } else if (name.find("nvenc") != std::string_view::npos) {
        set("preset", "p1");
        set("tune", "ull");
        set("rc", "cbr");
        set("zerolatency", "1");
    } else if (name.find("qsv") != std::string_view::npos) {
        set("preset", "veryfast");
        set("low_delay_brc", "1");
    } else if (name.find("amf") != std::string_view::npos) {
        set("usage", "ultralowlatency");
        set("quality", "speed");
    } else if (name.find("vaapi") != std::string_view::npos) {
        set("rc_mode", "CBR");
    } else if (codec == VideoCodec::Vp9) {
        set("deadline", "realtime");
        set("cpu-used", "8");
    } else if (codec == VideoCodec::Av1) {
        set("cpu-used", "8");
    }
}

// FFmpeg's INFO lines are an encoder's own report (libx264's settings as it opens, a dozen lines of statistics as it
// closes): a debug log's matter, kept out of a session's log at the shipped filter.
logging::Level library_level(int av_level) {
    if (av_level <= AV_LOG_ERROR) return logging::Level::error;
    if (av_level <= AV_LOG_WARNING) return logging::Level::warn;
    if (av_level <= AV_LOG_VERBOSE) return logging::Level::debug;
    return logging::Level::trace;
}

// FFmpeg writes a line in pieces (a prefix, then the text); each thread gathers its pieces until the newline.
void forward_library_log(void* avcl, int av_level, const char* format, va_list args) {
    if (av_level == AV_LOG_QUIET) return;
    auto level = library_level(av_level);
    if (!logging::enabled(level, kLibraryTarget)) return;
    thread_local std::string pending;
    thread_local int print_prefix = 1;
    char piece[1024];
    va_list copy;
    va_copy(copy, args);
    av_log_format_line2(avcl, av_level, format, copy, piece, sizeof piece, &print_prefix);
    va_end(copy);
    if (pending.size() < kLibraryLineLimit) pending.append(piece, std::min(std::strlen(piece), kLibraryLineLimit - pending.size()));
    if (pending.empty() || pending.back() != '\n') {
        if (pending.size() < kLibraryLineLimit) return;
    }
    while (!pending.empty() && (pending.back() == '\n' || pending.back() == '\r')) pending.pop_back();
    if (!pending.empty()) logging::emit(level, kLibraryTarget, pending);
    pending.clear();
}

class SystemRegistry final : public EncoderRegistry {
public:
    const AVCodec* find_by_name(std::string_view name) const override {
        std::string z(name);
        return avcodec_find_encoder_by_name(z.c_str());
    }
    const AVCodec* find_by_id(int codec_id) const override {
        return avcodec_find_encoder(static_cast<AVCodecID>(codec_id));
    }
};

}  // namespace

struct VideoEncoder::Core {
    AVCodecContext* ctx = nullptr;
    AVFrame* yuv = nullptr;
    AVFrame* rgba = nullptr;  // created by the first frame whose rows are not aligned for the scaler
    SwsContext* sws = nullptr;
    AVPacket* packet = nullptr;

    Core() = default;
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    ~Core() {
        sws_freeContext(sws);
        av_frame_free(&rgba);
        av_frame_free(&yuv);
        av_packet_free(&packet);
        avcodec_free_context(&ctx);
    }
};

namespace {

bool planes_present(const AVFrame* f, int planes) {
    for (int i = 0; i < planes; ++i)
        if (f->data[i] == nullptr || f->linesize[i] <= 0) return false;
    return true;
}

AVFrame* alloc_picture(AVPixelFormat format, uint32_t width, uint32_t height) {
    AVFrame* f = av_frame_alloc();
    if (f == nullptr) return nullptr;
    f->format = format;
    f->width = static_cast<int>(width);
    f->height = static_cast<int>(height);
    if (av_frame_get_buffer(f, kPictureAlign) < 0 || !planes_present(f, format == AV_PIX_FMT_YUV420P ? 3 : 1))
        av_frame_free(&f);
    return f;
}

Result<std::unique_ptr<VideoEncoder::Core>> open_core(const EncoderConfig& cfg, std::string_view name,
                                                      const CodecRow& row, const EncoderRegistry& registry) {
    const AVCodec* codec = registry.find_by_name(name);
    if (codec == nullptr) codec = registry.find_by_id(row.id);
    if (codec == nullptr) return Error(fmt::format("encoder {} (id {}) not available", name, row.id_label));

    auto core = std::make_unique<VideoEncoder::Core>();
    core->ctx = avcodec_alloc_context3(codec);
    if (core->ctx == nullptr) return av_error(AVERROR(ENOMEM)).context("opening video encoder");
    if (core->ctx->codec_type == AVMEDIA_TYPE_UNKNOWN) core->ctx->codec_type = AVMEDIA_TYPE_VIDEO;
    if (core->ctx->codec_type != AVMEDIA_TYPE_VIDEO)
        return av_error(AVERROR_INVALIDDATA).context("opening video encoder");

    AVCodecContext* c = core->ctx;
    c->width = static_cast<int>(cfg.width);
    c->height = static_cast<int>(cfg.height);
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{1, static_cast<int>(cfg.fps)};
    c->framerate = AVRational{static_cast<int>(cfg.fps), 1};
    c->bit_rate = static_cast<int64_t>(cfg.bitrate_kbps) * 1000;
    c->gop_size = static_cast<int>(std::max<uint32_t>(cfg.fps / 2, 1));
    c->max_b_frames = 0;

    AVDictionary* options = nullptr;
    build_options(&options, name, cfg.codec);
    int rc = avcodec_open2(c, codec, &options);
    av_dict_free(&options);  // entries the encoder did not take are dropped
    if (rc < 0) return av_error(rc).context("opening encoder");

    // A picture whose buffers could not be allocated is refused here, so no row copy writes through null.
    core->yuv = alloc_picture(AV_PIX_FMT_YUV420P, cfg.width, cfg.height);
    if (core->yuv == nullptr) return av_error(AVERROR(ENOMEM)).context("allocating encoder input picture");
    core->packet = av_packet_alloc();
    if (core->packet == nullptr) return av_error(AVERROR(ENOMEM)).context("allocating encoder packet");
    return core;
}

// Tries the row's candidates in order: each one the registry knows, then the last name unasked. One that exists
// but cannot open (a hardware encoder without its hardware) gives way to the next.
Result<std::unique_ptr<VideoEncoder::Core>> open_with_fallback(const EncoderConfig& cfg,
                                                               const EncoderRegistry& registry) {
    CodecRow row = codec_row(cfg.codec);
    for (size_t i = 0; i < row.count; ++i) {
        std::string_view name = row.names[i];
        bool last = i + 1 == row.count;
        if (!last && registry.find_by_name(name) == nullptr) continue;
        auto core = open_core(cfg, name, row, registry);
        if (core.ok() || last) return core;
        TARQ_DEBUG(kTarget, "video encoder did not open; trying the next candidate", {"encoder", name},
                   {"error", core.error()});
    }
    return Error("no encoder candidates");  // unreachable: every row has a last name
}

}  // namespace

std::string EncoderConfig::debug() const {
    return fmt::format(
        "EncoderConfig {{ codec: {}, width: {}, height: {}, capture_width: {}, capture_height: {}, fps: {}, "
        "bitrate_kbps: {} }}",
        wire::debug_name(codec), width, height, capture_width, capture_height, fps, bitrate_kbps);
}

const EncoderRegistry& system_registry() {
    static const SystemRegistry registry;
    return registry;
}

bool encoder_available(std::string_view name) { return system_registry().find_by_name(name) != nullptr; }

void init_ffmpeg_once() {
    // Error texts need no registration in this FFmpeg, and no device is used, so libavdevice is not linked.
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_TRACE);  // the callback filters by our own levels
        av_log_set_callback(forward_library_log);
    });
}

uint32_t clamp_fps(uint32_t fps) { return fps == 0 ? 1 : std::min(fps, kMaxFps); }

VideoEncoder::VideoEncoder(EncoderConfig config, const EncoderRegistry& registry, std::unique_ptr<Core> core)
    : config_(config), registry_(&registry), core_(std::move(core)) {}
VideoEncoder::VideoEncoder(VideoEncoder&&) noexcept = default;
VideoEncoder& VideoEncoder::operator=(VideoEncoder&&) noexcept = default;
VideoEncoder::~VideoEncoder() = default;

Result<VideoEncoder> VideoEncoder::open(const EncoderConfig& config) { return open(config, system_registry()); }

Result<VideoEncoder> VideoEncoder::open(const EncoderConfig& config, const EncoderRegistry& registry) {
    if (config.width == 0 || config.height == 0 || config.capture_width == 0 || config.capture_height == 0)
        return Error(fmt::format("invalid encoder dimensions: encode {}x{}, capture {}x{}", config.width,
                                 config.height, config.capture_width, config.capture_height));
    init_ffmpeg_once();
    EncoderConfig cfg = config;
    cfg.fps = clamp_fps(cfg.fps);
    TARQ_TRY_ASSIGN(auto core, open_with_fallback(cfg, registry));
    return VideoEncoder(cfg, registry, std::move(core));
}

std::string VideoEncoder::encoder_name() const {
    return core_ && core_->ctx->codec ? core_->ctx->codec->name : "";
}

Result<std::vector<EncodedPacket>> VideoEncoder::encode(std::span<const uint8_t> rgba) {
    const uint64_t expected = uint64_t{config_.capture_width} * config_.capture_height * 4;
    if (rgba.size() != expected)
        return Error(fmt::format("rgba frame size mismatch: got {} bytes, expected {} ({}x{}x4)", rgba.size(),
                                 expected, config_.capture_width, config_.capture_height));
    Core& k = *core_;
    if (k.sws == nullptr) {
        SwsContext* sws = sws_getContext(static_cast<int>(config_.capture_width),
                                         static_cast<int>(config_.capture_height), AV_PIX_FMT_RGBA,
                                         static_cast<int>(config_.width), static_cast<int>(config_.height),
                                         AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (sws == nullptr) return av_error(AVERROR_INVALIDDATA);
        k.sws = sws;
    }
    // The scaler reads the caller's rows in place when they meet its SIMD alignment, as whole frames from the
    // allocator do; other rows are first copied into an aligned picture, which the scaler needs for its fast path.
    const size_t row = size_t{config_.capture_width} * 4;
    const uint8_t* source = rgba.data();
    int source_stride = static_cast<int>(row);
    if (reinterpret_cast<uintptr_t>(source) % kScalerAlign != 0 || row % kScalerAlign != 0) {
        if (k.rgba == nullptr) {
            k.rgba = alloc_picture(AV_PIX_FMT_RGBA, config_.capture_width, config_.capture_height);
            if (k.rgba == nullptr) return av_error(AVERROR(ENOMEM)).context("allocating capture picture");
        }
        const size_t stride = static_cast<size_t>(k.rgba->linesize[0]);
        const size_t plane = stride * config_.capture_height;
        if (plane < rgba.size())
            return Error(fmt::format("input frame plane too small: got {}, need {}", plane, rgba.size()));
        for (size_t y = 0; y < config_.capture_height; ++y)
            std::memcpy(k.rgba->data[0] + y * stride, rgba.data() + y * row, row);
        source = k.rgba->data[0];
        source_stride = k.rgba->linesize[0];
    }

    // The encoder may still hold a reference to the last picture; writing into it would change a queued frame.
    if (int rc = av_frame_make_writable(k.yuv); rc < 0) return av_error(rc);
    if (!planes_present(k.yuv, 3)) return av_error(AVERROR(ENOMEM)).context("allocating encoder input picture");
    const uint8_t* const planes[4] = {source, nullptr, nullptr, nullptr};
    const int strides[4] = {source_stride, 0, 0, 0};
    sws_scale(k.sws, planes, strides, 0, static_cast<int>(config_.capture_height), k.yuv->data, k.yuv->linesize);

    k.yuv->pts = static_cast<int64_t>(frame_counter_);
    const bool key = frame_counter_ == 0 || std::exchange(keyframe_due_, false);
    k.yuv->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    ++frame_counter_;
    if (int rc = avcodec_send_frame(k.ctx, k.yuv); rc < 0) return av_error(rc);
    return drain_packets();
}

Result<std::vector<EncodedPacket>> VideoEncoder::drain_packets() {
    std::vector<EncodedPacket> out;
    Core& k = *core_;
    for (;;) {
        int rc = avcodec_receive_packet(k.ctx, k.packet);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
        if (rc < 0) return av_error(rc);
        if (k.packet->data != nullptr && k.packet->size > 0) {
            EncodedPacket p;
            p.data.assign(k.packet->data, k.packet->data + k.packet->size);
            p.pts = k.packet->pts == AV_NOPTS_VALUE ? 0 : k.packet->pts;
            p.width = config_.width;
            p.height = config_.height;
            p.is_keyframe = (k.packet->flags & AV_PKT_FLAG_KEY) != 0;
            out.push_back(std::move(p));
        }
        av_packet_unref(k.packet);
    }
    return out;
}

Status VideoEncoder::set_resolution(uint32_t width, uint32_t height) {
    width = std::max<uint32_t>(width, 2) & ~1u;
    height = std::max<uint32_t>(height, 2) & ~1u;
    if (width == config_.width && height == config_.height) return Ok{};
    EncoderConfig next = config_;
    next.width = width;
    next.height = height;
    return reopen(next);
}

Status VideoEncoder::set_bitrate(uint32_t kbps) {
    if (kbps == 0) return Error("bitrate must be > 0 kbps; got 0");
    if (kbps == config_.bitrate_kbps) return Ok{};
    EncoderConfig next = config_;
    next.bitrate_kbps = kbps;
    return reopen(next);
}

Status VideoEncoder::reopen(EncoderConfig next) {
    Core& k = *core_;
    (void)avcodec_send_frame(k.ctx, nullptr);  // flush; a failure leaves nothing to drain
    while (avcodec_receive_packet(k.ctx, k.packet) == 0) av_packet_unref(k.packet);
    TARQ_TRY_ASSIGN(auto fresh, open_with_fallback(next, *registry_));
    core_ = std::move(fresh);
    config_ = next;
    return Ok{};
}

}  // namespace tarq::encode::ffmpeg
