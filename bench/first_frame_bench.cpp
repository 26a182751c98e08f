// First frame and cost per frame of each remote desktop transport, in one run, each session in a fresh remote
// helper started as the daemon starts one (`tarq-agent remote-helper`, connecting back to a listener on 127.0.0.1).
// For WebRTC the offering peer is a receive-only webrtcbin in this program that trickles its candidates right behind
// the offer and decodes the access units it receives; relayed JPEG pictures are decoded here too, and the first
// WebCodecs key chunk counts at its arrival. Prints, per transport, the steps from the helper's start to the first decoded frame (and, for WebRTC, the
// helper's own set-up steps from its log), then the helper's CPU time per streamed frame over a window beside the
// CPU per frame of the transport's parts alone, run in this program right after each session with the helper's
// settings: the stand-in's picture and its BGRA to RGBA conversion (the capture), then libturbojpeg (relay) or
// libswscale's RGBA to YUV 4:2:0 and libx264 (WebCodecs, WebRTC), paced at the session's rate. WebRTC frames are
// counted as the pictures the offering peer decodes.
//
//   first_frame_bench [rounds] [window_seconds]      (default 3 rounds, 3 s; 1280 x 720 at 30 frames a second)
#include <arpa/inet.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include "bench/bench_support.hpp"
#include "common/base64.hpp"
#include "platform/screen_capture.hpp"
#include "platform/standin_picture.hpp"
#include "remote_desktop/relay.hpp"
#include "remote_desktop/wcstream.hpp"
#include "tarq/agent_message.hpp"
#include "tarq/wire/json.hpp"
#include "testing/agent_process.hpp"
#include "testing/offering_peer.hpp"
#include "testing/sandbox.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tarq;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr auto kDeadline = 30s;
constexpr uint32_t kWidth = 1280, kHeight = 720, kFps = 30;

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// The daemon's end of the helper's channel: one connection, lines in and out, with deadlines.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0) {
            fmt::print(stderr, "cannot listen on 127.0.0.1\n");
            std::exit(1);
        }
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~Listener() {
        drop();
        ::close(fd_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    bool accept() {
        drop();
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 30000) != 1) return false;
        conn_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        return conn_ >= 0;
    }
    void drop() {
        if (conn_ >= 0) ::close(conn_);
        conn_ = -1;
        buffer_.clear();
        ended_ = false;
    }
    // The next line, or none by `wait` (or at the end of the stream: `ended` tells).
    std::optional<std::string> line(std::chrono::milliseconds wait) {
        const auto until = Clock::now() + wait;
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string out = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return out;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            pollfd p{conn_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
            char chunk[1 << 16];
            ssize_t n = ::read(conn_, chunk, sizeof chunk);
            if (n <= 0) {
                ended_ = true;
                return std::nullopt;
            }
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    bool ended() const { return ended_; }
    void send(const std::string& bytes) { (void)!::write(conn_, bytes.data(), bytes.size()); }

private:
    int fd_ = -1, conn_ = -1;
    uint16_t port_ = 0;
    std::string buffer_;
    bool ended_ = false;
};

std::string json_string(std::string_view text) {
    std::string out;
    wire::write_string(out, text);
    return out;
}

// utime + stime of a process in milliseconds; negative once it is gone.
double cpu_ms(pid_t pid) { return 1000.0 * bench::cpu_seconds(pid); }

// An H.264 decoder fed whole access units; true once a picture came out.
class H264Decoder {
public:
    H264Decoder() {
        ctx_ = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
        avcodec_open2(ctx_, nullptr, nullptr);
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
    }
    ~H264Decoder() {
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&ctx_);
    }
    // The pictures that came out of the unit.
    int decode(const std::vector<uint8_t>& unit) {
        av_new_packet(packet_, static_cast<int>(unit.size()));
        std::copy(unit.begin(), unit.end(), packet_->data);
        avcodec_send_packet(ctx_, packet_);
        av_packet_unref(packet_);
        int got = 0;
        while (avcodec_receive_frame(ctx_, frame_) == 0) ++got;
        return got;
    }

private:
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
};

// The pictures whose first slice is in an Annex B unit: slices (NAL types 1 and 5) with first_mb_in_slice 0, whose
// Exp-Golomb code is the single bit 1 right after the NAL header.
size_t pictures_begun(const std::vector<uint8_t>& unit) {
    size_t n = 0;
    for (size_t i = 0; i + 4 < unit.size(); ++i) {
        if (unit[i] != 0 || unit[i + 1] != 0 || unit[i + 2] != 1) continue;
        const int type = unit[i + 3] & 0x1F;
        if ((type == 1 || type == 5) && (unit[i + 4] & 0x80) != 0) ++n;
        i += 3;
    }
    return n;
}

bool jpeg_decodes(const std::string& base64_text) {
    auto jpeg = base64::decode(base64_text);
    if (!jpeg.ok()) return false;
    tjhandle h = tjInitDecompress();
    int w = 0, hgt = 0, sub = 0, cs = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(jpeg->data());
    bool ok = tjDecompressHeader3(h, bytes, jpeg->size(), &w, &hgt, &sub, &cs) == 0;
    if (ok) {
        std::vector<unsigned char> rgb(size_t(w) * hgt * 3);
        ok = tjDecompress2(h, bytes, jpeg->size(), rgb.data(), w, 0, hgt, TJPF_RGB, 0) == 0;
    }
    tjDestroy(h);
    return ok;
}

struct Round {
    std::vector<std::pair<std::string, double>> steps;  // in the order they happen
    std::string helper_steps;             // the helper's own, from its log
    double cpu_ms_per_frame = 0;
    double fps = 0;
    double parts_ms_per_frame = 0;  // the transport's parts alone, right after the session
    bool ok = false;
};

// "steps_ms=gstreamer:12,stun_choice:0,..." from the helper's log, the last one.
std::string helper_steps(const std::string& output) {
    auto at = output.rfind("steps_ms=");
    if (at == std::string::npos) return "";
    auto end = output.find_first_of(" \n", at);
    return output.substr(at + 9, end == std::string::npos ? std::string::npos : end - at - 9);
}

std::string request_line(const std::string& transport, const std::string& id, const std::string& offer) {
    const std::string codec = fmt::format(R"({{"codec":"h264_software","target_width":{},"target_height":{},"target_fps":{}}})",
                                          kWidth, kHeight, kFps);
    const std::string sizes = fmt::format(R"("target_width":{},"target_height":{},"target_fps":{})", kWidth, kHeight, kFps);
    if (transport == "relay")
        return fmt::format(R"({{"type":"remote_desktop_relay_request","session_id":"{}",{},"display_id":null,"target_quality":80}})",
                           id, sizes) + "\n";
    if (transport == "webcodecs")
        return fmt::format(R"({{"type":"remote_desktop_web_codecs_request","session_id":"{}",{},"codec":{}}})", id,
                           sizes, codec) + "\n";
    return fmt::format(R"({{"type":"remote_desktop_request","session_id":"{}","sdp":{},"codec":{}}})", id,
                       json_string(offer), codec) + "\n";
}

// CPU time of this whole process so far (every thread: the encoder's own included), in milliseconds.
double process_cpu_ms() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto ms = [](const timeval& t) {
        return 1000.0 * static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1000.0;
    };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

// The capture's part: the stand-in's next picture in a padded BGRA buffer (as its stream draws it) converted into
// tightly packed RGBA, both buffers reused.
class CapturePart {
public:
    CapturePart() : stride_(size_t{kWidth} * 4 + 64), bgra_(stride_ * kHeight), rgba_(size_t{kWidth} * kHeight * 4) {}
    const uint8_t* next() {
        platform::macos::render_test_picture(bgra_.data(), kWidth, kHeight, stride_, n_++, {});
        platform::macos::convert_bgra_to_rgba(bgra_, kWidth, kHeight, stride_, rgba_.data());
        return rgba_.data();
    }

private:
    size_t stride_;
    std::vector<uint8_t> bgra_, rgba_;
    uint64_t n_ = 0;
};

// The relay's encoder: libturbojpeg at the session's quality, its buffer reused.
class JpegPart {
public:
    JpegPart() : tj_(tjInitCompress()), buffer_(tjAlloc(static_cast<int>(relay::kJpegReserve))) {}
    ~JpegPart() {
        tjFree(buffer_);
        tjDestroy(tj_);
    }
    void encode(const uint8_t* rgba) {
        unsigned long size = capacity_;
        tjCompress2(tj_, rgba, int(kWidth), int(kWidth) * 4, int(kHeight), TJPF_RGBX, &buffer_, &size, TJSAMP_420,
                    relay::jpeg_quality(80), 0);
        capacity_ = std::max(capacity_, size);
    }

private:
    tjhandle tj_;
    unsigned char* buffer_;
    unsigned long capacity_ = relay::kJpegReserve;
};

// The H.264 transports' encoder: libswscale RGBA to YUV 4:2:0 (bilinear) and libx264 through libavcodec with the
// session's context and options.
class X264Part {
public:
    X264Part() {
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        c_ = avcodec_alloc_context3(codec);
        c_->width = int(kWidth);
        c_->height = int(kHeight);
        c_->pix_fmt = AV_PIX_FMT_YUV420P;
        c_->time_base = {1, int(kFps)};
        c_->framerate = {int(kFps), 1};
        c_->bit_rate = int64_t{capture_loop::starting_bitrate(VideoCodec::H264Software, {kWidth, kHeight})} * 1000;
        c_->gop_size = int(kFps / 2);
        c_->max_b_frames = 0;
        AVDictionary* opts = nullptr;
        for (auto [k, v] : {std::pair{"preset", "ultrafast"}, {"tune", "zerolatency"}, {"rc-lookahead", "0"},
                            {"sync-lookahead", "0"}, {"threads", "auto"},
                            {"x264-params", "repeat-headers=1:keyint=15:min-keyint=15:scenecut=0"},
                            {"profile", "baseline"}})
            av_dict_set(&opts, k, v, 0);
        avcodec_open2(c_, codec, &opts);
        av_dict_free(&opts);
        sws_ = sws_getContext(int(kWidth), int(kHeight), AV_PIX_FMT_RGBA, int(kWidth), int(kHeight),
                              AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
        yuv_ = av_frame_alloc();
        yuv_->format = AV_PIX_FMT_YUV420P;
        yuv_->width = int(kWidth);
        yuv_->height = int(kHeight);
        av_frame_get_buffer(yuv_, 32);
        pkt_ = av_packet_alloc();
    }
    ~X264Part() {
        av_packet_free(&pkt_);
        av_frame_free(&yuv_);
        sws_freeContext(sws_);
        avcodec_free_context(&c_);
    }
    void encode(const uint8_t* rgba) {
        const uint8_t* src[1] = {rgba};
        int stride[1] = {int(kWidth) * 4};
        av_frame_make_writable(yuv_);
        sws_scale(sws_, src, stride, 0, int(kHeight), yuv_->data, yuv_->linesize);
        yuv_->pts = n_++;
        avcodec_send_frame(c_, yuv_);
        while (avcodec_receive_packet(c_, pkt_) == 0) av_packet_unref(pkt_);
    }

private:
    AVCodecContext* c_ = nullptr;
    SwsContext* sws_ = nullptr;
    AVFrame* yuv_ = nullptr;
    AVPacket* pkt_ = nullptr;
    int64_t n_ = 0;
};

// The parts of `transport` alone at the session's rate over `window`: this process's CPU per frame.
double parts_alone_ms_per_frame(const std::string& transport, std::chrono::seconds window) {
    CapturePart capture;
    std::optional<JpegPart> jpeg;
    std::optional<X264Part> x264;
    if (transport == "relay") {
        jpeg.emplace();
    } else {
        x264.emplace();
    }
    auto encode = [&](const uint8_t* rgba) { jpeg ? jpeg->encode(rgba) : x264->encode(rgba); };
    for (int i = 0; i < 5; ++i) encode(capture.next());  // warm: the first frames set the encoder up
    const auto interval = std::chrono::nanoseconds(1'000'000'000 / kFps);
    const double cpu_start = process_cpu_ms();
    const auto start = Clock::now();
    size_t frames = 0;
    for (; Clock::now() - start < window; ++frames) {
        std::this_thread::sleep_until(start + interval * frames);
        encode(capture.next());
    }
    return (process_cpu_ms() - cpu_start) / static_cast<double>(std::max<size_t>(frames, 1));
}

// The built agent, or the one FIRST_FRAME_AGENT names (to time another build's helper in the same run).
fs::path agent_binary() {
    const char* other = std::getenv("FIRST_FRAME_AGENT");
    return other != nullptr && *other != '\0' ? fs::path(other) : fs::path(TARQ_BIN_DIR) / "tarq-agent";
}

Round run_once(const fs::path& dir, Listener& daemon, const std::string& transport, int index,
               std::chrono::seconds window) {
    Round r;
    const std::string id = fmt::format("{}-{}", transport, index);
    std::optional<testing_rd::OfferingPeer> peer;
    std::string offer;
    std::vector<std::pair<guint, std::string>> candidates;
    if (transport == "webrtc") {
        peer.emplace(testing_rd::kH264Offer);
        peer->set_latency_ms(0);  // as a browser: the first frame is shown, not held in a jitter buffer
        offer = peer->make_offer();
        const auto until = Clock::now() + kDeadline;
        while (peer->candidates().empty() && Clock::now() < until) std::this_thread::sleep_for(2ms);
        candidates = peer->candidates();
    }

    const auto spawned = Clock::now();
    testing::AgentProcess helper(agent_binary(),
                                 {"remote-helper", "--connect", daemon.address(), "--device-id", "dev-1", "--token", "-"},
                                 dir / fmt::format("helper-{}.out", id), std::string("tok-1\n"));
    if (!daemon.accept()) return r;
    if (daemon.line(kDeadline) != "tok-1") return r;
    const auto token = Clock::now();
    r.steps.emplace_back("helper start (spawn to token)", ms_between(spawned, token));

    std::string lines = request_line(transport, id, offer);
    for (const auto& [mline, c] : candidates)
        lines += fmt::format(R"({{"type":"remote_desktop_ice","session_id":"{}","candidate":{},"sdp_mid":null,"sdp_m_line_index":{}}})",
                             id, json_string(c), mline) + "\n";
    daemon.send(lines);
    const auto requested = Clock::now();

    H264Decoder decoder;
    std::optional<Clock::time_point> answered, connected, first_unit, decoded;
    size_t units_seen = 0;
    std::vector<std::string> agent_candidates;
    const auto until = requested + kDeadline;
    while (!decoded && Clock::now() < until) {
        if (auto l = daemon.line(peer ? 2ms : 100ms)) {
            auto m = AgentMessage::deserialize(*l);
            if (!m.ok()) continue;
            if (m->get<AgentMessage::RemoteDesktopAnswer>() && peer) {
                answered = Clock::now();
                peer->take_answer(m->get<AgentMessage::RemoteDesktopAnswer>()->sdp);
                for (const auto& c : agent_candidates) peer->add_candidate(c);
                agent_candidates.clear();
            } else if (auto* ice = m->get<AgentMessage::RemoteDesktopIce>(); ice && peer) {
                // As a browser does: the agent's candidates go to the peer once it has the answer.
                if (answered) {
                    peer->add_candidate(ice->candidate);
                } else {
                    agent_candidates.push_back(ice->candidate);
                }
            } else if (auto* d = m->get<AgentMessage::RemoteDesktopDiagnostic>(); d && d->code == "peer_connected") {
                connected = Clock::now();
            } else if (auto* f = m->get<AgentMessage::RemoteDesktopFrame>(); f && jpeg_decodes(f->data_base64)) {
                decoded = Clock::now();
            } else if (auto* c = m->get<AgentMessage::RemoteDesktopVideoChunk>(); c && c->is_keyframe) {
                // The chunk is in the browser decoder's own form; its arrival stands for the decoded frame here
                // (the browser tests time Chromium's decoding).
                first_unit = decoded = Clock::now();
            }
        } else if (daemon.ended()) {
            break;
        }
        if (peer) {
            auto units = peer->units();
            for (; units_seen < units.size() && !decoded; ++units_seen) {
                if (!first_unit) first_unit = Clock::now();
                if (decoder.decode(units[units_seen]) > 0) decoded = Clock::now();
            }
        }
    }
    if (!decoded) {
        fmt::print(stderr, "{}: no decoded frame\n{}\n", id, helper.output());
        return r;
    }
    if (answered) {
        r.steps.emplace_back("request to answer", ms_between(requested, *answered));
        if (connected) r.steps.emplace_back("answer to connected", ms_between(*answered, *connected));
        if (connected && first_unit) r.steps.emplace_back("connected to first unit", ms_between(*connected, *first_unit));
    } else if (first_unit) {
        r.steps.emplace_back("request to first unit", ms_between(requested, *first_unit));
    }
    r.steps.emplace_back("request to first decoded frame", ms_between(requested, *decoded));
    r.steps.emplace_back("spawn to first decoded frame", ms_between(spawned, *decoded));

    // The cost per frame: the helper's CPU over the window against the frames that reached us in it. The peer's
    // depayloader starts a new unit at every parameter set, and the payloader puts them before each slice of a key
    // frame, so a key frame arrives in as many units as it has slices: the pictures are counted by their first slices.
    if (peer) units_seen = peer->unit_count();
    const double cpu_start = cpu_ms(helper.pid());
    const auto window_start = Clock::now();
    size_t frames = 0;
    while (Clock::now() - window_start < window) {
        if (auto l = daemon.line(20ms)) {
            auto m = AgentMessage::deserialize(*l);
            if (m.ok() && (m->get<AgentMessage::RemoteDesktopFrame>() || m->get<AgentMessage::RemoteDesktopVideoChunk>()))
                ++frames;
        }
        if (peer) {
            auto units = peer->units();
            for (; units_seen < units.size(); ++units_seen) frames += pictures_begun(units[units_seen]);
        }
    }
    const double cpu_used = cpu_ms(helper.pid()) - cpu_start;
    const double seconds = std::chrono::duration<double>(Clock::now() - window_start).count();
    r.cpu_ms_per_frame = frames > 0 ? cpu_used / static_cast<double>(frames) : 0;
    r.fps = static_cast<double>(frames) / seconds;

    daemon.send(fmt::format(R"({{"type":"remote_desktop_close","session_id":"{}","reason":"operator_closed"}})", id) + "\n");
    while (daemon.line(5s)) {
    }
    (void)helper.wait_exit(10s);
    r.helper_steps = helper_steps(helper.output());
    if (peer) peer->vanish();
    r.ok = true;
    return r;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const auto window = std::chrono::seconds(argc > 2 ? std::max(1, std::atoi(argv[2])) : 3);
    testing::Sandbox box;
    box.fake_tool("sw_vers", "echo 14.4");
    ::setenv("TARQ_STANDIN_DISPLAY_SIZE", fmt::format("{}x{}", kWidth, kHeight).c_str(), 1);
    ::setenv("TARQ_LOG", "debug,tarq_agent::gstreamer=warn", 1);
    ::setenv("NO_COLOR", "1", 1);
    ::setenv("TARQ_WEBRTC_STUN_HOST", "none", 1);
    ::setenv("TARQ_WEBRTC_ICE_ADDRESSES", "127.0.0.1", 1);
    (void)testing_rd::glib_loop();
    av_log_set_level(AV_LOG_QUIET);  // the encoders' statistics and the decoder's notes would bury the tables

    Listener daemon;
    const std::vector<std::string> transports = {"relay", "webcodecs", "webrtc"};
    std::map<std::string, std::vector<Round>> results;
    for (int i = 0; i < rounds; ++i)
        for (const auto& t : transports) {
            Round r = run_once(box.dir(), daemon, t, i, window);
            if (!r.ok) {
                fmt::print(stderr, "{} round {} failed\n", t, i);
                return 1;
            }
            r.parts_ms_per_frame = parts_alone_ms_per_frame(t, window);
            results[t].push_back(std::move(r));
        }

    fmt::print("first frame, {} rounds, median (each round: a fresh helper per transport, in turn)\n", rounds);
    for (const auto& t : transports) {
        fmt::print("{}:\n", t);
        for (size_t k = 0; k < results[t][0].steps.size(); ++k) {
            const std::string& name = results[t][0].steps[k].first;
            std::vector<double> v;
            for (const auto& r : results[t])
                for (const auto& [n, ms] : r.steps)
                    if (n == name) v.push_back(ms);
            fmt::print("  {:<34} {:8.1f} ms\n", name, median(v));
        }
        for (const auto& r : results[t])
            if (!r.helper_steps.empty()) fmt::print("  helper set-up steps (ms)          {}\n", r.helper_steps);
    }
    fmt::print("\ncost per streamed frame ({} s window, {}x{} at {} fps asked), median CPU ms per frame\n",
               window.count(), kWidth, kHeight, kFps);
    fmt::print("  {:<10} {:>10} {:>10} {:>12} {:>7}\n", "transport", "helper", "frames/s", "parts alone", "ratio");
    for (const auto& t : transports) {
        std::vector<double> cpu, fps, parts, ratio;
        for (const auto& r : results[t]) {
            cpu.push_back(r.cpu_ms_per_frame);
            fps.push_back(r.fps);
            parts.push_back(r.parts_ms_per_frame);
            ratio.push_back(r.parts_ms_per_frame > 0 ? r.cpu_ms_per_frame / r.parts_ms_per_frame : 0);
        }
        fmt::print("  {:<10} {:10.2f} {:10.1f} {:12.2f} {:7.2f}\n", t, median(cpu), median(fps), median(parts),
                   median(ratio));
    }
    return 0;
}
