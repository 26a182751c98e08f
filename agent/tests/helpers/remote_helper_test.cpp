// The remote-helper role run as the daemon starts it, against a scripted daemon: a 127.0.0.1 listener in the test
// that reads the token, writes server message lines and reads the helper's agent message lines.
#include "helpers/in_helper/remote_helper.hpp"

#include "helpers/helper_channel.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "tarq/wire/json.hpp"
#include "testing/h264_pictures.hpp"
#include "testing/offering_peer.hpp"
#include "common/base64.hpp"
#include "config/webrtc_settings.hpp"
#include "operations/file_transfer.hpp"
#include "platform/standin_desktop.hpp"
#include "platform/standin_picture.hpp"
#include "testing/agent_process.hpp"
#include "testing/local_user.hpp"
#include "testing/poll_until.hpp"
#include "testing/sandbox.hpp"
#include "testing/scoped_env.hpp"

#include "remote_helper_fixture.hpp"

// The offering peer's GLib and GStreamer.
extern "C" const char* __lsan_default_suppressions() { return tarq::testing::kGStreamerLeaks; }

namespace tarq {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Frame = AgentMessage::RemoteDesktopFrame;
using Closed = AgentMessage::RemoteDesktopClosed;

constexpr auto kWait = 20s;  // generous: a sanitizer build on a busy machine is slow

// The daemon's end of the loopback channel, one connection, blocking with deadlines.
class ScriptedDaemon {
public:
    ScriptedDaemon() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
        port_ = ntohs(addr.sin_port);
    }
    ~ScriptedDaemon() {
        if (conn_ >= 0) ::close(conn_);
        ::close(listener_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Fixes the receive buffer of the connection to come (before it comes): what the helper can write ahead of the
    // test's reading is then this and its own send buffer.
    void fix_receive_buffer(int bytes) {
        if (::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0)
            ADD_FAILURE() << "cannot set the receive buffer";
    }

    bool accept() {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) != 1) return false;
        conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        return conn_ >= 0;
    }
    // The next line without its line feed; none at the end of the stream or after the deadline.
    std::optional<std::string> line(std::chrono::milliseconds wait = kWait) {
        const auto until = std::chrono::steady_clock::now() + wait;
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string out = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return out;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{conn_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) {
                timed_out_ = true;
                return std::nullopt;
            }
            char chunk[65536];
            ssize_t n = ::read(conn_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    // Agent messages until `enough` holds, the stream ends or the deadline passes.
    std::vector<AgentMessage> read_until(const std::function<bool(const std::vector<AgentMessage>&)>& enough,
                                         std::chrono::milliseconds wait = kWait) {
        std::vector<AgentMessage> got;
        const auto until = std::chrono::steady_clock::now() + wait;
        while (!enough(got)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            auto l = line(std::max(left, 1ms));
            if (!l) break;
            auto m = AgentMessage::deserialize(*l);
            if (!m.ok()) {
                ADD_FAILURE() << "helper wrote an unreadable line: " << l->substr(0, 200);
                continue;
            }
            got.push_back(std::move(m).value());
        }
        return got;
    }
    // Every message until the helper closes its direction.
    std::vector<AgentMessage> read_to_end() {
        return read_until([](const auto&) { return false; });
    }
    void send(std::string_view bytes) {
        std::string all(bytes);
        ASSERT_EQ(::write(conn_, all.data(), all.size()), static_cast<ssize_t>(all.size()));
    }
    void send_line(std::string_view json) { send(std::string(json) + "\n"); }
    void finish_writing() { ::shutdown(conn_, SHUT_WR); }
    bool timed_out() const { return timed_out_; }

private:
    int listener_ = -1, conn_ = -1;
    uint16_t port_ = 0;
    std::string buffer_;
    bool timed_out_ = false;
};

// `text` as a JSON string literal.
std::string json_string(std::string_view text) {
    std::string out;
    wire::write_string(out, text);
    return out;
}

template <class K>
std::vector<K> of_kind(const std::vector<AgentMessage>& messages) {
    std::vector<K> out;
    for (const auto& m : messages)
        if (const auto* k = m.get<K>()) out.push_back(*k);
    return out;
}
template <class K>
std::function<bool(const std::vector<AgentMessage>&)> at_least(size_t n) {
    return [n](const auto& got) { return of_kind<K>(got).size() >= n; };
}

// A download as the helper sent it, by its path: its start, how many chunks, what they carried, its end and result.
struct DownloadStream {
    AgentMessage::FileDownloadStart start;
    size_t chunks = 0;
    std::string content;
    std::optional<AgentMessage::FileDownloadEnd> end;
    std::optional<AgentMessage::FileDownloadResult> result;
};
std::map<std::string, DownloadStream> downloads_of(const std::vector<AgentMessage>& messages) {
    std::map<std::string, DownloadStream> out;
    std::map<std::string, std::string> paths;  // by transfer id
    for (const auto& m : messages) {
        if (const auto* s = m.get<AgentMessage::FileDownloadStart>()) {
            paths[s->transfer_id] = s->remote_path;
            out[s->remote_path].start = *s;
        } else if (const auto* c = m.get<AgentMessage::FileDownloadChunk>()) {
            auto& stream = out[paths[c->transfer_id]];
            EXPECT_EQ(c->seq, stream.chunks);
            ++stream.chunks;
            auto bytes = base64::decode(c->data_base64);
            EXPECT_TRUE(bytes.ok());
            if (bytes.ok()) stream.content += *bytes;
        } else if (const auto* e = m.get<AgentMessage::FileDownloadEnd>()) {
            out[paths[e->transfer_id]].end = *e;
        } else if (const auto* r = m.get<AgentMessage::FileDownloadResult>()) {
            out[r->remote_path].result = *r;
        }
    }
    return out;
}

// The relayed picture as RGB, decoded.
struct Picture {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    std::array<int, 3> at(int x, int y) const {
        const unsigned char* p = rgb.data() + (size_t(y) * width + x) * 3;
        return {p[0], p[1], p[2]};
    }
};
Picture decode(const Frame& f) {
    auto jpeg = base64::decode(f.data_base64);
    Picture out;
    if (!jpeg.ok()) return out;
    tjhandle h = tjInitDecompress();
    int sub = 0, cs = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(jpeg->data());
    if (tjDecompressHeader3(h, bytes, jpeg->size(), &out.width, &out.height, &sub, &cs) == 0) {
        out.rgb.resize(size_t(out.width) * out.height * 3);
        if (tjDecompress2(h, bytes, jpeg->size(), out.rgb.data(), out.width, 0, out.height, TJPF_RGB, 0) != 0)
            out = {};
    }
    tjDestroy(h);
    return out;
}
bool shows_marker(const Picture& p, int x, int y) {
    if (p.width <= x || p.height <= y) return false;
    auto c = p.at(x, y);
    return c[0] > 200 && c[1] < 80 && c[2] > 200;  // the marker's magenta, through JPEG
}

// A WebCodecs chunk stream decoded as a browser's decoder would: the luma of each picture.
class ChunkDecoder {
public:
    ChunkDecoder() {
        ctx_ = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
        avcodec_open2(ctx_, nullptr, nullptr);
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
    }
    ~ChunkDecoder() {
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&ctx_);
    }
    // The picture of one chunk as grey RGB (luma in every channel), or an empty one.
    Picture decode(const AgentMessage::RemoteDesktopVideoChunk& chunk) {
        auto bytes = base64::decode(chunk.data_base64);
        if (!bytes.ok()) return {};
        return decode(std::vector<uint8_t>(bytes->begin(), bytes->end()));
    }
    // The picture of one Annex B access unit.
    Picture decode(const std::vector<uint8_t>& unit) {
        Picture out;
        if (av_new_packet(packet_, static_cast<int>(unit.size())) < 0) return out;
        std::copy(unit.begin(), unit.end(), packet_->data);
        const int sent = avcodec_send_packet(ctx_, packet_);
        av_packet_unref(packet_);
        if (sent < 0 || avcodec_receive_frame(ctx_, frame_) < 0) return out;
        out.width = frame_->width;
        out.height = frame_->height;
        out.rgb.resize(size_t(out.width) * out.height * 3);
        for (int y = 0; y < out.height; ++y)
            for (int x = 0; x < out.width; ++x)
                std::fill_n(out.rgb.data() + (size_t(y) * out.width + x) * 3, 3,
                            frame_->data[0][y * frame_->linesize[0] + x]);
        return out;
    }

private:
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
};

using testing_rd::whole_pictures;

// Where the stand-in's sweeping bar (the only bright thing below the caption) crosses row `y`: the centre of its
// bright pixels, or -1 when the row has none.
double bar_centre(const Picture& p, int y) {
    double sum = 0;
    int n = 0;
    for (int x = 0; x < p.width; ++x) {
        auto [r, g, b] = p.at(x, y);
        if (0.299 * r + 0.587 * g + 0.114 * b > 150) sum += x, ++n;
    }
    return n > 0 ? sum / n : -1;
}

// The pictures are whole (the bar crosses every row at one place: no picture is made of two captures) and each
// is a newer capture than the one before (the bar moves on, wrapping at most once).
void expect_whole_and_in_order(const std::vector<Picture>& pictures) {
    std::vector<double> at;
    for (size_t i = 0; i < pictures.size(); ++i) {
        const Picture& p = pictures[i];
        ASSERT_EQ(p.width, 320) << "picture " << i;
        const double top = bar_centre(p, 60);
        ASSERT_GE(top, 0) << "picture " << i << " shows no bar";
        for (int y : {100, 140, 175}) EXPECT_NEAR(bar_centre(p, y), top, 1.5) << "picture " << i << " row " << y;
        at.push_back(top);
    }
    int wraps = 0;
    for (size_t i = 1; i < at.size(); ++i) {
        if (at[i] < at[i - 1] - 160) {
            ++wraps;
        } else {
            EXPECT_GT(at[i], at[i - 1] + 1) << "picture " << i << " is not newer than the one before";
        }
    }
    EXPECT_LE(wraps, 1);
}

class RemoteHelperRole : public ::testing::Test {
protected:
    RemoteHelperRole() {
        box.fake_tool("sw_vers", "echo 14.4");
        tarq::testing::set_env("TARQ_STANDIN_DISPLAY_SIZE", "320x180");
        // GStreamer's own debug lines stay out: at that level its start-up does not get past the plugin registry.
        tarq::testing::set_env("TARQ_LOG", "debug,tarq_agent::gstreamer=warn");
        tarq::testing::set_env("NO_COLOR", "1");
    }
    // WebRTC over loopback only, the helper's leaks of a DTLS session kept out of the leak checker's report.
    void use_webrtc_on_loopback() {
        tarq::testing::set_env("TARQ_WEBRTC_STUN_HOST", "none");
        tarq::testing::set_env("TARQ_WEBRTC_ICE_ADDRESSES", "127.0.0.1");
        lsan_.emplace("LSAN_OPTIONS", testing::webrtc_helper_lsan_options(box.dir()));
    }
    ~RemoteHelperRole() override {
        tarq::testing::set_env("TARQ_STANDIN_DISPLAY_SIZE", nullptr);
        tarq::testing::set_env("TARQ_LOG", nullptr);
        tarq::testing::set_env("NO_COLOR", nullptr);
    }
    // Starts the helper as the daemon does (token on standard input) and takes its connection.
    void start(std::string token_option = "-", std::optional<std::string> stdin_text = "tok-1\n") {
        helper = std::make_unique<testing::AgentProcess>(
            fs::path(TARQ_BIN_DIR) / "tarq-agent",
            std::vector<std::string>{"remote-helper", "--connect", daemon.address(), "--device-id", "dev-1",
                                     "--token", std::move(token_option)},
            box.dir() / "helper.out", std::move(stdin_text));
        ASSERT_TRUE(daemon.accept()) << "the helper did not connect back";
    }
    std::string output() const { return helper->output(); }
    int exit_status() { return helper->wait_exit(kWait); }

    testing::Sandbox box;
    std::optional<testing::ScopedEnv> lsan_;
    ScriptedDaemon daemon;
    std::unique_ptr<testing::AgentProcess> helper;
};

constexpr std::string_view kRelayRequest =
    R"({"type":"remote_desktop_relay_request","session_id":"rs-1","target_width":320,"target_height":180,)"
    R"("target_fps":15,"display_id":null,"target_quality":90})";

TEST_F(RemoteHelperRole, SendsTheTokenFromStandardInputOrTheOption) {
    struct Case {
        const char* option;
        std::optional<std::string> stdin_text;
        const char* token;
    };
    const Case cases[] = {{"-", "  0123abcd\r\n", "0123abcd"}, {"-", "last-line-without-feed", "last-line-without-feed"},
                          {"given-on-the-command-line", std::nullopt, "given-on-the-command-line"}};
    for (const auto& c : cases) {
        ScriptedDaemon d;
        testing::AgentProcess p(fs::path(TARQ_BIN_DIR) / "tarq-agent",
                                {"remote-helper", "--connect", d.address(), "--device-id", "dev-1", "--token", c.option},
                                box.dir() / "token.out", c.stdin_text);
        ASSERT_TRUE(d.accept()) << c.option;
        EXPECT_EQ(d.line(), c.token);
        // A daemon that refuses the token just closes: the helper ends cleanly.
        d.finish_writing();
        EXPECT_EQ(d.line(), std::nullopt);
        EXPECT_FALSE(d.timed_out());
        EXPECT_EQ(p.wait_exit(kWait), 0) << p.output();
        EXPECT_NE(p.output().find("remote-helper process exiting cleanly"), std::string::npos);
    }
}

TEST_F(RemoteHelperRole, StartFailuresEndWithStatusOne) {
    {
        // A token line that never ends within its bound.
        testing::AgentProcess p(fs::path(TARQ_BIN_DIR) / "tarq-agent",
                                {"remote-helper", "--connect", daemon.address(), "--device-id", "d", "--token", "-"},
                                box.dir() / "long.out", std::string(300, 'a'));
        EXPECT_EQ(p.wait_exit(kWait), 1);
        EXPECT_NE(p.output().find("Error: reading auth token from standard input"), std::string::npos) << p.output();
        EXPECT_NE(p.output().find("line longer than 256 bytes"), std::string::npos) << p.output();
    }
    {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);  // a port nobody listens on
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), len), 0);
        ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        const std::string closed = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
        testing::AgentProcess p(fs::path(TARQ_BIN_DIR) / "tarq-agent",
                                {"remote-helper", "--connect", closed, "--device-id", "d", "--token", "t"},
                                box.dir() / "refused.out");
        EXPECT_EQ(p.wait_exit(kWait), 1);
        ::close(s);
        EXPECT_NE(p.output().find("Error: connecting back to service at " + closed), std::string::npos) << p.output();
        EXPECT_NE(p.output().find("Connection refused (os error 111)"), std::string::npos) << p.output();
    }
}

// Frames flow; pointer input lands on the stand-in display and shows in later frames; a bad line and blank lines are
// skipped without ending the session; the daemon's close is answered, drained and ends the helper with status 0.
TEST_F(RemoteHelperRole, RelayedSessionWithInputBadLinesAndClose) {
    start();
    ASSERT_EQ(daemon.line(), "tok-1");
    daemon.send_line(kRelayRequest);
    auto first = daemon.read_until(at_least<Frame>(2));
    auto displays = of_kind<AgentMessage::RemoteDesktopDisplays>(first);
    ASSERT_EQ(displays.size(), 1u) << output();
    EXPECT_EQ(displays[0].device_id, "dev-1");
    auto frames = of_kind<Frame>(first);
    ASSERT_GE(frames.size(), 2u) << output();
    EXPECT_EQ(frames[0].session_id, "rs-1");
    EXPECT_EQ(decode(frames[0]).width, 320);

    daemon.send("{\"type\":\"no_such_kind\"}\n   \r\n\n{not json\n");
    // The middle of the display: 0..65535 spread over 320 x 180 pixels.
    daemon.send_line(R"({"type":"input","session_id":"rs-1","event":{"kind":"pointer_move","x":32768,"y":32768}})");
    daemon.send_line(R"({"type":"input","session_id":"rs-1","event":{"kind":"key","code":"printable","down":true,"text":"q"}})");
    bool marker_seen = false;
    std::vector<AgentMessage> later;
    auto until = std::chrono::steady_clock::now() + kWait;
    // The marker may show before the input's diagnostic arrives: wait for both.
    auto diagnostics = [&] { return of_kind<AgentMessage::RemoteDesktopDiagnostic>(later).size(); };
    while ((!marker_seen || diagnostics() < 2) && std::chrono::steady_clock::now() < until) {
        auto got = daemon.read_until(at_least<Frame>(1));
        ASSERT_FALSE(got.empty()) << output();
        for (const auto& f : of_kind<Frame>(got)) marker_seen = marker_seen || shows_marker(decode(f), 160, 90);
        later.insert(later.end(), got.begin(), got.end());
    }
    EXPECT_TRUE(marker_seen) << "the pointer never showed on the stand-in display";
    auto diags = of_kind<AgentMessage::RemoteDesktopDiagnostic>(later);
    ASSERT_GE(diags.size(), 2u);
    EXPECT_EQ(diags[0].code, "desktop_probe");
    EXPECT_EQ(diags[0].message.find("macos: uid="), 0u) << diags[0].message;
    EXPECT_NE(diags[0].message.find("capture=screencapturekit"), std::string::npos) << diags[0].message;
    EXPECT_EQ(diags[1].code, "input_dispatched");
    EXPECT_EQ(diags[1].message.find("SendInput OK: Key {"), 0u) << diags[1].message;
    EXPECT_EQ(diags[1].message.find("\"q\""), std::string::npos) << "typed text must not be reported";
    EXPECT_EQ(testing::count_of(output(), "unparseable line from service"), 2u) << output();

    // Live settings reach the capture loop: a smaller size shows in the next pictures.
    daemon.send_line(R"({"type":"remote_desktop_select_display","session_id":"rs-1","display_id":1})");
    daemon.send_line(R"({"type":"remote_desktop_control","session_id":"rs-1","target_width":160,"target_height":90})");
    auto resized = daemon.read_until([](const auto& got) {
        for (const auto& f : of_kind<Frame>(got))
            if (decode(f).width == 160) return true;
        return false;
    });
    ASSERT_FALSE(daemon.timed_out()) << "the size change never reached the capture loop";
    EXPECT_NE(output().find("helper: active display rect updated session_id=rs-1 display_id=1 "
                            "rect=DisplayRect { left: 0, top: 0, width: 320, height: 180 }"),
              std::string::npos)
        << output();

    daemon.send_line(R"({"type":"remote_desktop_close","session_id":"other","reason":"operator_closed"})");
    auto rest = daemon.read_to_end();
    EXPECT_FALSE(daemon.timed_out());
    auto closes = of_kind<Closed>(rest);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].session_id, "other");
    EXPECT_EQ(closes[0].reason, CloseReason::OperatorClosed);
    EXPECT_EQ(closes[0].detail, std::nullopt);
    EXPECT_EQ(exit_status(), 0) << output();
    EXPECT_NE(output().find("service asked helper to close; exiting"), std::string::npos);
    EXPECT_NE(output().find("remote-helper process exiting cleanly"), std::string::npos);
}

// Capture reuses its frame buffers from picture to picture; what leaves the helper must still be each capture whole.
TEST_F(RemoteHelperRole, RelayedAndWebCodecsPicturesAreWholeAndEachNewerThanTheLast) {
    start();
    ASSERT_EQ(daemon.line(), "tok-1");
    daemon.send_line(kRelayRequest);
    auto relayed = of_kind<Frame>(daemon.read_until(at_least<Frame>(12)));
    ASSERT_GE(relayed.size(), 12u) << output();
    std::vector<Picture> pictures;
    for (const auto& f : relayed) pictures.push_back(decode(f));
    expect_whole_and_in_order(pictures);
    daemon.send_line(R"({"type":"remote_desktop_close","session_id":"rs-1","reason":"operator_closed"})");
    (void)daemon.read_to_end();
    EXPECT_EQ(exit_status(), 0) << output();

    ScriptedDaemon second;
    helper =
        std::make_unique<testing::AgentProcess>(fs::path(TARQ_BIN_DIR) / "tarq-agent",
                                                std::vector<std::string>{"remote-helper", "--connect", second.address(),
                                                                         "--device-id", "dev-1", "--token", "-"},
                                                box.dir() / "helper-wc.out", std::string("tok-1\n"));
    ASSERT_TRUE(second.accept());
    ASSERT_EQ(second.line(), "tok-1");
    second.send_line(
        R"({"type":"remote_desktop_web_codecs_request","session_id":"wc-1","target_width":320,"target_height":180,)"
        R"("target_fps":15,"codec":{"codec":"h264_software","target_width":320,"target_height":180,"target_fps":15}})");
    using Chunk = AgentMessage::RemoteDesktopVideoChunk;
    auto chunks = of_kind<Chunk>(second.read_until(at_least<Chunk>(12)));
    ASSERT_GE(chunks.size(), 12u) << output();
    ASSERT_TRUE(chunks[0].is_keyframe);
    ChunkDecoder decoder;
    pictures.clear();
    for (const auto& c : chunks) pictures.push_back(decoder.decode(c));
    expect_whole_and_in_order(pictures);
    second.finish_writing();
    (void)second.read_to_end();
    EXPECT_EQ(exit_status(), 0) << output();
}

TEST_F(RemoteHelperRole, WebRtcPicturesAreWholeAndEachNewerThanTheLast) {
    use_webrtc_on_loopback();
    testing_rd::OfferingPeer peer(testing_rd::kH264Offer);
    const std::string offer = peer.make_offer();
    testing::poll_until([&] { return !peer.candidates().empty(); }, kWait, 10ms);
    ASSERT_FALSE(peer.candidates().empty()) << "the offering peer gathered no candidate";

    start();
    ASSERT_EQ(daemon.line(), "tok-1");
    std::string lines =
        R"({"type":"remote_desktop_request","session_id":"rtc-1","sdp":)" + json_string(offer) +
        R"(,"codec":{"codec":"h264_software","target_width":320,"target_height":180,"target_fps":15}})" "\n";
    for (const auto& [index, candidate] : peer.candidates())
        lines += R"({"type":"remote_desktop_ice","session_id":"rtc-1","candidate":)" + json_string(candidate) +
                 R"(,"sdp_mid":null,"sdp_m_line_index":)" + std::to_string(index) + "}\n";
    daemon.send(lines);
    auto answers =
        of_kind<AgentMessage::RemoteDesktopAnswer>(daemon.read_until(at_least<AgentMessage::RemoteDesktopAnswer>(1)));
    ASSERT_EQ(answers.size(), 1u) << output();
    peer.take_answer(answers[0].sdp);

    // The newest picture may still be arriving, and the peer may join the stream after a key frame went by: the
    // pictures checked are the whole ones from the first that decodes.
    auto decodable = [&] {
        auto pictures = whole_pictures(peer.units());
        if (!pictures.empty()) pictures.pop_back();
        ChunkDecoder decoder;
        std::vector<Picture> out;
        for (const auto& p : pictures) {
            Picture d = decoder.decode(p);
            if (d.width > 0 || !out.empty()) out.push_back(std::move(d));
        }
        return out;
    };
    std::vector<Picture> decoded;
    testing::poll_until([&] { return (decoded = decodable()).size() >= 12; }, 30s, 100ms);
    ASSERT_GE(decoded.size(), 12u) << output();
    decoded.resize(12);  // well within one sweep of the bar
    expect_whole_and_in_order(decoded);

    daemon.send_line(R"({"type":"remote_desktop_close","session_id":"rtc-1","reason":"operator_closed"})");
    (void)daemon.read_to_end();
    EXPECT_EQ(exit_status(), 0) << output();
    peer.vanish();
}

// Without Accessibility every injection fails the same way. Each single event still gets its diagnostic, but the
// log warns about the missing grant once for the session, not per event: the ring the server fetches stays usable.
TEST_F(RemoteHelperRole, MissingAccessibilityIsWarnedOncePerSession) {
    testing::ScopedEnv denied(platform::macos::kStandInAccessibilityEnv.data(), "denied");
    start();
    ASSERT_EQ(daemon.line(), "tok-1");
    daemon.send_line(kRelayRequest);
    ASSERT_FALSE(daemon.read_until(at_least<Frame>(1)).empty()) << output();
    constexpr int kMoves = 20, kKeys = 5, kBatches = 3;
    for (int i = 0; i < kMoves; ++i)
        daemon.send_line(R"({"type":"input","session_id":"rs-1","event":{"kind":"pointer_move","x":)" +
                         std::to_string(1000 * i) + R"(,"y":5}})");
    for (int i = 0; i < kKeys; ++i)
        daemon.send_line(R"({"type":"input","session_id":"rs-1","event":{"kind":"key","code":"enter","down":true,"text":""}})");
    for (int i = 0; i < kBatches; ++i)
        daemon.send_line(R"({"type":"remote_desktop_input","session_id":"rs-1","events":[)"
                         R"({"kind":"pointer_move","x":1,"y":2},{"kind":"pointer_button","x":1,"y":2,"button":"left","down":true},)"
                         R"({"kind":"key","code":"tab","down":false,"text":""}]})");
    auto input_failed = [](const std::vector<AgentMessage>& got) {
        size_t n = 0;
        for (const auto& d : of_kind<AgentMessage::RemoteDesktopDiagnostic>(got)) n += d.code == "input_failed";
        return n;
    };
    auto got = daemon.read_until([&](const auto& g) { return input_failed(g) >= kMoves + kKeys; });
    EXPECT_EQ(input_failed(got), static_cast<size_t>(kMoves + kKeys)) << output();
    // The batches come after the single events, in the loop's order; the close waits for them.
    daemon.send_line(R"({"type":"remote_desktop_close","session_id":"rs-1","reason":"operator_closed"})");
    daemon.read_to_end();
    EXPECT_EQ(exit_status(), 0) << output();
    const std::string out = output();
    EXPECT_EQ(testing::count_of(out, "WARN macOS Accessibility permission"), 1u) << out;
    EXPECT_EQ(testing::count_of(out, "WARN dispatch_input: sink returned error"), 1u);
    EXPECT_EQ(testing::count_of(out, "WARN helper input injection failed"), 1u);
    EXPECT_EQ(testing::count_of(out, "WARN helper batched input"), 0u) << out;
    // The repeats are still there for whoever turns on debug logging.
    EXPECT_EQ(testing::count_of(out, "DEBUG helper input injection failed"),
              static_cast<size_t>(kMoves + kKeys - 1));
    EXPECT_EQ(testing::count_of(out, "DEBUG helper batched input had partial failures"),
              static_cast<size_t>(kBatches));
}

TEST_F(RemoteHelperRole, WebCodecsSessionEndsWhenTheDaemonCloses) {
    start();
    ASSERT_EQ(daemon.line(), "tok-1");
    daemon.send_line(
        R"({"type":"remote_desktop_web_codecs_request","session_id":"wc-1","target_width":320,"target_height":180,)"
        R"("target_fps":15,"codec":{"codec":"h264_software","target_width":320,"target_height":180,"target_fps":15}})");
    auto got = daemon.read_until(at_least<AgentMessage::RemoteDesktopVideoChunk>(3));
    auto chunks = of_kind<AgentMessage::RemoteDesktopVideoChunk>(got);
    ASSERT_GE(chunks.size(), 3u) << output();
    EXPECT_TRUE(chunks[0].is_keyframe);
    EXPECT_EQ(chunks[0].session_id, "wc-1");
    EXPECT_EQ(chunks[0].width, 320u);

    daemon.finish_writing();
    auto rest = daemon.read_to_end();
    EXPECT_FALSE(daemon.timed_out());
    EXPECT_TRUE(of_kind<Closed>(rest).empty()) << "the helper reports no close of its own at the end of the stream";
    EXPECT_EQ(exit_status(), 0) << output();
    EXPECT_NE(output().find("remote-helper process exiting cleanly"), std::string::npos);
}

TEST_F(RemoteHelperRole, SessionThatEndsByItselfIsReportedAndEndsTheHelper) {
    ::unlink((box.tools() / "sw_vers").c_str());  // no ScreenCaptureKit: the capture cannot start
    start();
    ASSERT_EQ(daemon.line(), "tok-1");
    daemon.send_line(kRelayRequest);
    auto got = daemon.read_to_end();
    EXPECT_FALSE(daemon.timed_out());
    auto closes = of_kind<Closed>(got);
    ASSERT_EQ(closes.size(), 1u) << output();
    EXPECT_EQ(closes[0].session_id, "rs-1");
    EXPECT_EQ(closes[0].reason, CloseReason::AgentClosed);
    ASSERT_TRUE(closes[0].detail);
    EXPECT_EQ(closes[0].detail->find("no displays available for relayed remote desktop"), 0u) << *closes[0].detail;
    EXPECT_EQ(exit_status(), 0) << output();
    EXPECT_NE(output().find("helper relayed remote desktop session failed"), std::string::npos);
    EXPECT_NE(output().find("helper session finished; exiting"), std::string::npos);
}

TEST_F(RemoteHelperRole, WebRtcOfferThatCannotBeAnsweredIsReportedAndEndsTheHelper) {
    start();
    ASSERT_EQ(daemon.line(), "tok-1");
    daemon.send_line(
        R"({"type":"remote_desktop_request","session_id":"rtc-1","sdp":"not an offer",)"
        R"("codec":{"codec":"h264_software","target_width":320,"target_height":180,"target_fps":15}})");
    auto got = daemon.read_to_end();
    EXPECT_FALSE(daemon.timed_out());
    EXPECT_TRUE(of_kind<AgentMessage::RemoteDesktopAnswer>(got).empty());
    auto closes = of_kind<Closed>(got);
    ASSERT_EQ(closes.size(), 1u) << output();
    EXPECT_EQ(closes[0].session_id, "rtc-1");
    EXPECT_EQ(closes[0].reason, CloseReason::AgentClosed);
    ASSERT_TRUE(closes[0].detail);
    EXPECT_NE(output().find("helper failed to create WebRTC session"), std::string::npos) << output();
    EXPECT_NE(output().find(*closes[0].detail), std::string::npos) << "the log and the close carry the same chain";
    EXPECT_EQ(exit_status(), 0) << output();
    EXPECT_NE(output().find("helper session finished; exiting"), std::string::npos);
}

// webrtcbin answers each step of the negotiation through a promise, and GStreamer frees a promise unanswered when its
// pipeline is taken down in mid-negotiation. The test setting has each step's promise freed so: the session still
// ends with its one close, carrying the failed step, and the helper still ends.
TEST_F(RemoteHelperRole, WebRtcNegotiationStepWhosePromiseIsDroppedIsReportedAndEndsTheHelper) {
    struct Case {
        const char* signal;
        const char* step;
    };
    use_webrtc_on_loopback();
    for (const Case& c : {Case{"set-remote-description", "setting remote description"},
                          Case{"create-answer", "creating answer"},
                          Case{"set-local-description", "setting local description"}}) {
        SCOPED_TRACE(c.signal);
        testing::ScopedEnv dropped(config::kWebrtcDropPromiseEnv.data(), c.signal);
        ScriptedDaemon each;
        testing::AgentProcess helper_of_case(
            fs::path(TARQ_BIN_DIR) / "tarq-agent",
            std::vector<std::string>{"remote-helper", "--connect", each.address(), "--device-id", "dev-1", "--token",
                                     "-"},
            box.dir() / (std::string(c.signal) + ".out"), std::string("tok-1\n"));
        ASSERT_TRUE(each.accept()) << "the helper did not connect back";
        ASSERT_EQ(each.line(), "tok-1");
        each.send_line(R"({"type":"remote_desktop_request","session_id":"rtc-1","sdp":)" +
                       json_string(testing::webrtc_offer()) +
                       R"(,"codec":{"codec":"h264_software","target_width":320,"target_height":180,)"
                       R"("target_fps":15}})");
        auto got = each.read_to_end();
        EXPECT_FALSE(each.timed_out()) << helper_of_case.output();
        EXPECT_TRUE(of_kind<AgentMessage::RemoteDesktopAnswer>(got).empty());
        auto closes = of_kind<Closed>(got);
        ASSERT_EQ(closes.size(), 1u) << helper_of_case.output();
        EXPECT_EQ(closes[0].reason, CloseReason::AgentClosed);
        ASSERT_TRUE(closes[0].detail) << helper_of_case.output();
        EXPECT_EQ(closes[0].detail->rfind(c.step, 0), 0u) << *closes[0].detail;
        EXPECT_NE(closes[0].detail->find("GStreamer dropped the operation"), std::string::npos) << *closes[0].detail;
        EXPECT_EQ(helper_of_case.wait_exit(kWait), 0) << helper_of_case.output();
    }
}

// A browser trickles its candidates right after its offer, and the daemon replays them right behind the request:
// they reach the helper while its peer connection is still being built. Here the offering peer never takes the
// helper's candidates, so only the helper's checks towards those early candidates can bring the connection up.
TEST_F(RemoteHelperRole, WebRtcCandidatesRightBehindTheOfferConnectTheSession) {
    use_webrtc_on_loopback();
    testing_rd::OfferingPeer peer(testing_rd::kH264Offer);
    const std::string offer = peer.make_offer();
    auto gathered = [&] {
        testing::poll_until([&] { return !peer.candidates().empty(); }, kWait, 10ms);
        return peer.candidates();
    }();
    ASSERT_FALSE(gathered.empty()) << "the offering peer gathered no candidate";

    start();
    ASSERT_EQ(daemon.line(), "tok-1");
    std::string lines =
        R"({"type":"remote_desktop_request","session_id":"rtc-1","sdp":)" + json_string(offer) +
        R"(,"codec":{"codec":"h264_software","target_width":320,"target_height":180,"target_fps":15}})" "\n";
    for (const auto& [index, candidate] : gathered)
        lines += R"({"type":"remote_desktop_ice","session_id":"rtc-1","candidate":)" + json_string(candidate) +
                 R"(,"sdp_mid":null,"sdp_m_line_index":)" + std::to_string(index) + "}\n";
    daemon.send(lines);  // in one write: every candidate is there before the answer can be

    auto got = daemon.read_until(at_least<AgentMessage::RemoteDesktopAnswer>(1));
    auto answers = of_kind<AgentMessage::RemoteDesktopAnswer>(got);
    ASSERT_EQ(answers.size(), 1u) << output();
    // Neither the candidates the answer may already carry nor those trickled after it reach the offering peer.
    std::string answer;
    std::istringstream lines_in(answers[0].sdp);
    for (std::string l; std::getline(lines_in, l);)
        if (l.rfind("a=candidate", 0) != 0 && l.rfind("a=end-of-candidates", 0) != 0) answer += l + "\n";
    peer.take_answer(answer);

    auto connected = [](const std::vector<AgentMessage>& seen) {
        for (const auto& d : of_kind<AgentMessage::RemoteDesktopDiagnostic>(seen))
            if (d.code == "peer_connected") return true;
        return false;
    };
    auto more = daemon.read_until(connected, 30s);
    got.insert(got.end(), more.begin(), more.end());
    ASSERT_TRUE(connected(got)) << "the connection never came up\n" << output();
    testing::poll_until([&] { return peer.unit_count() >= 3; }, kWait, 10ms);
    EXPECT_GE(peer.unit_count(), 3u) << output();
    EXPECT_EQ(testing::count_of(output(), "helper got ICE for unknown session"), 0u) << output();
    EXPECT_EQ(testing::count_of(output(), "helper failed to apply console ICE candidate"), 0u) << output();

    daemon.send_line(R"({"type":"remote_desktop_close","session_id":"rtc-1","reason":"operator_closed"})");
    (void)daemon.read_to_end();
    EXPECT_FALSE(daemon.timed_out());
    EXPECT_EQ(exit_status(), 0) << output();
    peer.vanish();
}

// Also while a session captures: the capture stops, so the process really ends.
TEST_F(RemoteHelperRole, InvalidUtf8FromTheDaemonEndsWithStatusOne) {
    start();
    ASSERT_EQ(daemon.line(), "tok-1");
    daemon.send_line(kRelayRequest);
    ASSERT_FALSE(of_kind<Frame>(daemon.read_until(at_least<Frame>(1))).empty()) << output();
    daemon.send("{\"type\":\"remote_files_request\",\"session_id\":\"\xff\xfe\"}\n");
    EXPECT_EQ(exit_status(), 1) << output();
    EXPECT_NE(output().find("Error: stream did not contain valid UTF-8"), std::string::npos) << output();
}

// Browsing and fetching through the helper: roots, a listing, a folder, an upload, downloads (with one of 5 MB
// whole in one line) and their failures, each answered once; the files close ends the helper without a desktop close.
TEST_F(RemoteHelperRole, FileServiceThroughTheHelper) {
    const fs::path dir = box.dir() / "files";
    fs::create_directories(dir / "sub");
    std::string big(5'000'000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
    testing::write_file(dir / "big.bin", big);
    testing::write_file(dir / "a.txt", "hello");
    start();
    ASSERT_EQ(daemon.line(), "tok-1");
    const std::string d = dir.string();
    daemon.send_line(R"({"type":"remote_files_request","session_id":"f-1"})");
    daemon.send_line(R"({"type":"remote_fs_list","session_id":"f-1","path":")" + d + R"("})");
    daemon.send_line(R"({"type":"remote_fs_mkdir","session_id":"f-1","path":")" + d + R"(/new/deeper"})");
    daemon.send_line(R"({"type":"remote_fs_mkdir","session_id":"f-1","path":"relative/x"})");
    daemon.send_line(R"({"type":"file_transfer_request","session_id":"f-1","name":"up.txt","data_base64":")" +
                     base64::encode("uploaded") + R"(","remote_dest_dir":")" + d + R"("})");
    daemon.send_line(R"({"type":"file_transfer_request","session_id":"f-1","name":"bad.txt","data_base64":"@@@@",)"
                     R"("remote_dest_dir":")" + d + R"("})");
    daemon.send_line(R"({"type":"file_download_request","session_id":"f-1","remote_path":")" + d + R"(/big.bin"})");
    daemon.send_line(R"({"type":"file_download_request","session_id":"f-1","remote_path":")" + d + R"(/x.txt"})");
    // Every request answered: the roots, a listing, two folders, two uploads and two downloads.
    auto got = daemon.read_until([](const auto& m) {
        return of_kind<AgentMessage::RemoteFsRootsResult>(m).size() + of_kind<AgentMessage::RemoteFsListResult>(m).size() +
                   of_kind<AgentMessage::RemoteFsMkdirResult>(m).size() +
                   of_kind<AgentMessage::FileTransferResult>(m).size() +
                   of_kind<AgentMessage::FileDownloadResult>(m).size() >=
               8;
    });

    auto roots = of_kind<AgentMessage::RemoteFsRootsResult>(got);
    ASSERT_EQ(roots.size(), 1u);
    ASSERT_FALSE(roots[0].roots.empty());
    EXPECT_EQ(roots[0].roots[0], "/");

    auto lists = of_kind<AgentMessage::RemoteFsListResult>(got);
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_TRUE(lists[0].success);
    EXPECT_EQ(lists[0].message, "");
    EXPECT_EQ(lists[0].path, d);
    ASSERT_GE(lists[0].entries.size(), 3u);
    // Directories first. The helper runs the requests side by side, so the listing may already hold "new".
    EXPECT_TRUE(lists[0].entries[0].is_dir);
    const auto& entries = lists[0].entries;
    auto first_file = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return !e.is_dir; });
    EXPECT_TRUE(std::all_of(first_file, entries.end(), [](const auto& e) { return !e.is_dir; }));
    EXPECT_TRUE(std::any_of(entries.begin(), first_file, [](const auto& e) { return e.name == "sub"; }));

    auto mkdirs = of_kind<AgentMessage::RemoteFsMkdirResult>(got);
    ASSERT_EQ(mkdirs.size(), 2u);
    for (const auto& m : mkdirs) {
        if (m.path == "relative/x") {
            EXPECT_FALSE(m.success);
            EXPECT_EQ(m.message.find("path must be absolute: relative/x"), 0u) << m.message;
        } else {
            EXPECT_TRUE(m.success) << m.message;
            EXPECT_EQ(m.message, "Created " + d + "/new/deeper");
            EXPECT_TRUE(fs::is_directory(dir / "new" / "deeper"));
        }
    }

    auto uploads = of_kind<AgentMessage::FileTransferResult>(got);
    ASSERT_EQ(uploads.size(), 2u);
    for (const auto& u : uploads) {
        EXPECT_EQ(u.transfer_id, std::nullopt);
        if (u.name == "up.txt") {
            EXPECT_TRUE(u.success) << u.message;
            EXPECT_EQ(u.message, "Saved to " + d + "/up.txt");
            EXPECT_EQ(testing::read_file(dir / "up.txt"), "uploaded");
        } else {
            EXPECT_FALSE(u.success);
            EXPECT_EQ(u.message.find("decoding file transfer base64"), 0u) << u.message;
        }
    }

    // Downloads go as the daemon's own: a start, chunks of 49,152 bytes, an end, and the one-message result, which
    // carries the file only up to 4 MiB.
    auto streams = downloads_of(got);
    ASSERT_EQ(streams.size(), 2u);
    const auto& whole = streams.at(d + "/big.bin");
    EXPECT_EQ(whole.start.name, "big.bin");
    EXPECT_EQ(whole.start.total_bytes, big.size());
    EXPECT_TRUE(file_transfer::parses_as_uuid(whole.start.transfer_id)) << whole.start.transfer_id;
    EXPECT_EQ(whole.chunks, (big.size() + 49151) / 49152);
    EXPECT_TRUE(whole.content == big);
    ASSERT_TRUE(whole.end && whole.result);
    EXPECT_TRUE(whole.end->success);
    EXPECT_EQ(whole.end->message, "OK (5000000 bytes)");
    EXPECT_EQ(whole.result->transfer_id, whole.start.transfer_id);
    EXPECT_FALSE(whole.result->success);
    EXPECT_EQ(whole.result->data_base64, "");
    EXPECT_EQ(whole.result->message, "file exceeds the 4 MiB legacy download cap; reload the web client");
    const auto& missing = streams.at(d + "/x.txt");
    EXPECT_EQ(missing.start.name, "x.txt");
    EXPECT_EQ(missing.start.total_bytes, 0u);
    EXPECT_EQ(missing.chunks, 0u);
    ASSERT_TRUE(missing.end && missing.result);
    EXPECT_FALSE(missing.end->success);
    EXPECT_EQ(missing.end->message.find("stat " + d + "/x.txt"), 0u) << missing.end->message;
    EXPECT_FALSE(missing.result->success);
    EXPECT_EQ(missing.result->message, missing.end->message);

    daemon.send_line(R"({"type":"remote_files_close","session_id":"f-1"})");
    auto rest = daemon.read_to_end();
    EXPECT_FALSE(daemon.timed_out());
    EXPECT_TRUE(rest.empty());
    EXPECT_EQ(exit_status(), 0) << output();
    EXPECT_NE(output().find("service asked files helper to close; exiting"), std::string::npos);
}

// Downloads ordered while the daemon reads nothing keep to their turns: with the writer stuck, the helper begins no
// more of them than its file jobs, each streamed from its file with a read's worth held; once the daemon reads
// again, every one arrives whole, in order.
TEST_F(RemoteHelperRole, DownloadsWaitTheirTurnsWhileTheWriterIsStuck) {
    constexpr size_t kDownloads = file_transfer::kMaxFileJobs + 4;
    const fs::path dir = box.dir() / "many";
    fs::create_directories(dir);
    // At least 10 MiB, and more than the helper's send buffer can grow to (the host's TCP limit) and the fixed
    // receive buffer hold together: no download that has begun can end while the test reads nothing.
    size_t send_buffer_limit = 4u << 20;
    {
        std::istringstream wmem(testing::read_file("/proc/sys/net/ipv4/tcp_wmem"));
        size_t least = 0, initial = 0;
        wmem >> least >> initial >> send_buffer_limit;
    }
    const size_t size = std::max<size_t>(10u << 20, send_buffer_limit + (1u << 20));
    if (size > file_transfer::kMaxDownloadBytes) GTEST_SKIP() << "this host's TCP send buffers outgrow a download";
    std::string content(size, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + 5);
    testing::write_file(dir / "f0.bin", content);
    for (size_t i = 1; i < kDownloads; ++i)
        fs::create_hard_link(dir / "f0.bin", dir / ("f" + std::to_string(i) + ".bin"));

    daemon.fix_receive_buffer(64 << 10);
    start();
    ASSERT_EQ(daemon.line(), "tok-1");
    for (size_t i = 0; i < kDownloads; ++i)
        daemon.send_line(R"({"type":"file_download_request","session_id":"f-1","remote_path":")" + dir.string() +
                          "/f" + std::to_string(i) + R"(.bin"})");
    ASSERT_TRUE(helper->wait_for_output("file download started", kWait, file_transfer::kMaxFileJobs)) << output();
    // Another would begin within milliseconds.
    EXPECT_FALSE(helper->wait_for_output("file download started", 1s, file_transfer::kMaxFileJobs + 1)) << output();

    auto got = daemon.read_until(at_least<AgentMessage::FileDownloadResult>(kDownloads), 120s);
    auto streams = downloads_of(got);
    ASSERT_EQ(streams.size(), kDownloads) << output();
    for (const auto& [path, stream] : streams) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(stream.content == content);
        ASSERT_TRUE(stream.end);
        EXPECT_TRUE(stream.end->success) << stream.end->message;
    }

    daemon.send_line(R"({"type":"remote_files_close","session_id":"f-1"})");
    EXPECT_TRUE(daemon.read_to_end().empty());
    EXPECT_EQ(exit_status(), 0) << output();
}

// The helper's uploads walk the destination by descriptors as the daemon's do, and its archives skip odd names.
TEST_F(RemoteHelperRole, FileServiceRefusesPlantedLinksAndSkipsOddNames) {
    const fs::path downloads = box.dir() / "Downloads", vault = box.dir() / "vault";
    testing::write_file(vault / "evil.plist", "root's own");
    fs::permissions(vault, fs::perms::owner_all);
    testing::make_user_folder(downloads);
    ASSERT_TRUE(testing::plant_link_as_user(downloads, "sub", vault));
    const fs::path tree = box.dir() / "tree";
    testing::write_file(tree / "ok.txt", "fine");
    testing::write_file(tree / "esc\x1b.txt", "refused");
    testing::write_file(tree / "n\xff", "one");
    testing::write_file(tree / "n\xfe", "two");
    start();
    ASSERT_EQ(daemon.line(), "tok-1");
    const std::string d = downloads.string();
    for (const char* name : {"sub/evil.plist", "sub/newdir/x"})
        daemon.send_line(R"({"type":"file_transfer_request","session_id":"f-1","name":")" + std::string(name) +
                         R"(","data_base64":"bmV3","remote_dest_dir":")" + d + R"("})");
    daemon.send_line(R"({"type":"file_download_request","session_id":"f-1","remote_path":")" + tree.string() +
                     R"(","as_archive":true})");
    auto got = daemon.read_until([](const auto& m) {
        return of_kind<AgentMessage::FileTransferResult>(m).size() + of_kind<AgentMessage::FileDownloadResult>(m).size() >= 3;
    });
    auto uploads = of_kind<AgentMessage::FileTransferResult>(got);
    ASSERT_EQ(uploads.size(), 2u);
    for (const auto& u : uploads) {
        EXPECT_FALSE(u.success) << u.name;
        EXPECT_EQ(u.message, "creating parent directories for " + d + "/" + u.name +
                                 ": sub is a symbolic link; refusing to follow it");
    }
    EXPECT_EQ(testing::read_file(vault / "evil.plist"), "root's own");
    EXPECT_FALSE(fs::exists(vault / "newdir"));
    auto downloads_got = of_kind<AgentMessage::FileDownloadResult>(got);
    ASSERT_EQ(downloads_got.size(), 1u);
    EXPECT_TRUE(downloads_got[0].success) << downloads_got[0].message;
    EXPECT_EQ(downloads_got[0].name, "tree.zip");
    const auto archive = base64::decode(downloads_got[0].data_base64);
    ASSERT_TRUE(archive.ok());
    EXPECT_EQ(downloads_got[0].message, "OK (" + std::to_string(archive->size()) + " bytes; 2 entries skipped)");
    EXPECT_NE(archive->find("ok.txt"), std::string::npos);
    EXPECT_NE(archive->find("n\xef\xbf\xbd"), std::string::npos);
    // The same archive came streamed first.
    EXPECT_TRUE(downloads_of(got).at(tree.string()).content == *archive);
}

// A clipboard is sent only when its text, as the line writes it, fits what one message may carry: past that the
// operator is told instead, whether the clipboard holds too many bytes or characters that escaping makes longer.
TEST_F(RemoteHelperRole, AClipboardLongerThanAMessageMayCarryIsNotSentAndTheOperatorIsTold) {
    struct Case {
        const char* name;
        std::string pbpaste;  // the fake tool's body
        size_t text_bytes;    // of the clipboard sent; 0: the notice instead
    };
    const size_t limit = remote_helper::kMaxClipboardLineText;
    const Case cases[] = {
        {"as long as it may be", "head -c " + std::to_string(limit) + " /dev/zero | tr '\\0' a", limit},
        {"a byte longer", "head -c " + std::to_string(limit + 1) + " /dev/zero | tr '\\0' a", 0},
        {"short, but longer once escaped", "head -c " + std::to_string(limit / 4) + " /dev/zero | tr '\\0' '\\001'",
         0},
    };
    start();
    ASSERT_EQ(daemon.line(), "tok-1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        box.fake_tool("pbpaste", c.pbpaste);
        daemon.send_line(R"({"type":"get_remote_clipboard","session_id":"s"})");
        auto got = daemon.read_until([](const auto& m) { return !m.empty(); });
        ASSERT_EQ(got.size(), 1u) << output();
        if (c.text_bytes != 0) {
            const auto* clip = got[0].get<AgentMessage::RemoteClipboard>();
            ASSERT_TRUE(clip) << got[0].tag();
            EXPECT_EQ(clip->text.size(), c.text_bytes);
            continue;
        }
        const auto* notice = got[0].get<AgentMessage::RemoteDesktopDiagnostic>();
        ASSERT_TRUE(notice) << got[0].tag();
        EXPECT_EQ(notice->session_id, "s");
        EXPECT_EQ(notice->code, "clipboard_too_large");
        EXPECT_EQ(notice->severity, "warning");
        EXPECT_EQ(notice->message, "The remote clipboard holds more than 2 MiB of text; it was not sent.");
    }
    daemon.send_line(R"({"type":"remote_files_close","session_id":"s"})");
    daemon.read_to_end();
    EXPECT_EQ(exit_status(), 0) << output();
}

// In-loop requests that answer or refuse without a session task, and the kinds the helper does not act on.
TEST_F(RemoteHelperRole, RequestsOutsideASession) {
    box.fake_tool("pbpaste", "printf 'clip \\342\\234\\223'");
    start();
    ASSERT_EQ(daemon.line(), "tok-1");
    daemon.send_line(R"({"type":"input","session_id":"s","event":{"kind":"pointer_move","x":1,"y":2}})");
    daemon.send_line(R"({"type":"remote_desktop_input","session_id":"s","events":[]})");
    daemon.send_line(R"({"type":"remote_desktop_ice","session_id":"s","candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host"})");
    daemon.send_line(R"({"type":"set_input_blocked","session_id":"s","blocked":true})");
    daemon.send_line(R"({"type":"terminal_close","session_id":"t"})");
    daemon.send_line(R"({"type":"get_remote_clipboard","session_id":"s"})");
    auto got = daemon.read_until(at_least<AgentMessage::RemoteClipboard>(1));
    ASSERT_EQ(got.size(), 1u) << output();
    auto clip = of_kind<AgentMessage::RemoteClipboard>(got);
    ASSERT_EQ(clip.size(), 1u);
    EXPECT_EQ(clip[0].text, "clip \xe2\x9c\x93");
    EXPECT_EQ(clip[0].session_id, "s");
    const std::string out = output();
    EXPECT_NE(out.find("helper got input for unknown session (no active session_task)"), std::string::npos) << out;
    EXPECT_EQ(out.find("helper got batched input for unknown session"), std::string::npos);
    EXPECT_NE(out.find("helper got ICE for unknown session"), std::string::npos);
    EXPECT_NE(out.find("helper ignoring message other=TerminalClose"), std::string::npos) << out;
    EXPECT_EQ(out.find("desktop state before first dispatch"), std::string::npos);

    daemon.send_line(R"({"type":"remote_desktop_close","session_id":"s","reason":"server_shutdown"})");
    auto rest = daemon.read_to_end();
    auto closes = of_kind<Closed>(rest);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].reason, CloseReason::ServerShutdown);
    EXPECT_EQ(exit_status(), 0) << output();
}

}  // namespace
}  // namespace tarq
