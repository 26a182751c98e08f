#include "remote_desktop/webrtc_signalling.hpp"

#include <gtest/gtest.h>

namespace tarq::webrtc {
namespace {

TEST(CodecCapabilityTest, EveryCodecHasItsRowAndTheSharedFeedback) {
    const std::vector<RtcpFeedback> feedback = {
        {"nack", ""}, {"nack", "pli"}, {"goog-remb", ""}, {"transport-cc", ""}};
    struct Case {
        VideoCodec codec;
        const char* mime;
        const char* fmtp;
    };
    const Case cases[] = {
        {VideoCodec::H264Software, "video/H264",
         "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"},
        {VideoCodec::H264Hardware, "video/H264",
         "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"},
        {VideoCodec::H265Hardware, "video/H265", ""},
        {VideoCodec::Vp9, "video/VP9", ""},
        {VideoCodec::Av1, "video/AV1", ""},
    };
    for (const auto& c : cases) {
        auto cap = codec_capability(c.codec);
        EXPECT_EQ(cap.mime_type, c.mime);
        EXPECT_EQ(cap.clock_rate, 90000u);
        EXPECT_EQ(cap.channels, 0);
        EXPECT_EQ(cap.fmtp_line, c.fmtp);
        EXPECT_EQ(cap.rtcp_feedback, feedback);
    }
}

TEST(InitialBitrateTest, FullHdTakesTheLargeColumn) {
    EXPECT_EQ(initial_bitrate_kbps(VideoCodec::H264Software, 1920, 1080), 4000u);
    EXPECT_EQ(initial_bitrate_kbps(VideoCodec::H264Software, 1920, 1079), 2000u);
    EXPECT_EQ(initial_bitrate_kbps(VideoCodec::H264Hardware, 3840, 2160), 2500u);
    EXPECT_EQ(initial_bitrate_kbps(VideoCodec::H264Hardware, 1280, 720), 1500u);
    EXPECT_EQ(initial_bitrate_kbps(VideoCodec::H265Hardware, 1920, 1080), 1500u);
    EXPECT_EQ(initial_bitrate_kbps(VideoCodec::H265Hardware, 640, 480), 1000u);
    EXPECT_EQ(initial_bitrate_kbps(VideoCodec::Vp9, 640, 480), 2500u);
    EXPECT_EQ(initial_bitrate_kbps(VideoCodec::Av1, 3840, 2160), 1200u);
    // The pixel count does not wrap in 32 bits.
    EXPECT_EQ(initial_bitrate_kbps(VideoCodec::H264Software, 65536, 65536), 4000u);
}

TEST(IceServersTest, EmptyListFallsBackToTheConfiguredStunHostOnly) {
    auto servers = default_ice_servers({}, "127.0.0.1");
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].urls, std::vector<std::string>{"stun:127.0.0.1:19302"});
    EXPECT_EQ(servers[0].username, "");
    EXPECT_EQ(servers[0].credential, "");

    std::vector<IceServer> turn = {IceServer{{"turn:127.0.0.1:3478?transport=udp", "turns:127.0.0.1:5349"}, "u",
                                             std::nullopt}};
    auto kept = default_ice_servers(turn, "127.0.0.1");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].urls, turn[0].urls);
    EXPECT_EQ(kept[0].username, "u");
    EXPECT_EQ(kept[0].credential, "");
}

TEST(IceServersTest, TranslatesToWebrtcbinUrisWithEncodedCredentials) {
    std::vector<IceServer> servers = {
        IceServer{{"stun:127.0.0.1:3478", "stun:127.0.0.2:3478"}, std::nullopt, std::nullopt},
        IceServer{{"turn:127.0.0.1:3478?transport=tcp", "turns:127.0.0.1:5349"}, "us er", "p@ss:w/rd%"},
    };
    auto out = to_webrtcbin_ice_servers(servers);
    ASSERT_TRUE(out.ok()) << out.error().chain_text();
    EXPECT_EQ(out->stun, "stun://127.0.0.1:3478");
    EXPECT_EQ(out->turn, (std::vector<std::string>{"turn://us%20er:p%40ss%3Aw%2Frd%25@127.0.0.1:3478?transport=tcp",
                                                   "turns://us%20er:p%40ss%3Aw%2Frd%25@127.0.0.1:5349"}));

    for (const char* bad : {"http://127.0.0.1", "turn:", "stun:evil@127.0.0.1", "turn:127.0.0.1/path", "nohost"}) {
        auto refused = to_webrtcbin_ice_servers({IceServer{{bad}, "user", "secret-pass"}});
        ASSERT_FALSE(refused.ok()) << bad;
        EXPECT_EQ(refused.error().chain_text().find("secret-pass"), std::string::npos);
    }
}

// How the stack writes an answer to a browser's offer (audio refused, video sent), and what is set locally instead.
TEST(AnswerIdentityTest, VideoSectionsNameOurStreamAndTrackAndFmtpKeepsEachParameterOnce) {
    const std::string stack =
        "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE video0\r\n"
        "m=audio 0 UDP/TLS/RTP/SAVPF 0\r\na=mid:audio0\r\na=inactive\r\na=msid:user1@host-1 webrtctransceiver0\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:video0\r\na=sendonly\r\na=rtpmap:102 H264/90000\r\n"
        "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f;"
        "level-asymmetry-allowed=1\r\n"
        "a=ssrc:3735928559 msid:user1@host-1 webrtctransceiver1\r\na=ssrc:3735928559 cname:user1@host-1\r\n"
        "a=msid:user1@host-1 webrtctransceiver1\r\n";
    const std::string want =
        "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE video0\r\n"
        "m=audio 0 UDP/TLS/RTP/SAVPF 0\r\na=mid:audio0\r\na=inactive\r\na=msid:user1@host-1 webrtctransceiver0\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:video0\r\na=msid:tarq-remote-desktop video\r\na=sendonly\r\n"
        "a=rtpmap:102 H264/90000\r\n"
        "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
        "a=ssrc:3735928559 msid:tarq-remote-desktop video\r\na=ssrc:3735928559 cname:user1@host-1\r\n";
    EXPECT_EQ(answer_with_stream_identity(stack, "tarq-remote-desktop", "video"), want);
    // Applying it twice changes nothing: the stack's text may already carry ours.
    EXPECT_EQ(answer_with_stream_identity(want, "tarq-remote-desktop", "video"), want);

    // A video section without a mid still gets its identity, at its end; LF-only input comes out as CRLF.
    EXPECT_EQ(answer_with_stream_identity("v=0\nm=video 9 RTP/AVP 96\na=sendonly\nm=audio 0 RTP/AVP 0\n", "s", "t"),
              "v=0\r\nm=video 9 RTP/AVP 96\r\na=sendonly\r\na=msid:s t\r\nm=audio 0 RTP/AVP 0\r\n");
    EXPECT_EQ(answer_with_stream_identity("v=0\r\nm=video 9 RTP/AVP 96\r\n", "s", "t"),
              "v=0\r\nm=video 9 RTP/AVP 96\r\na=msid:s t\r\n");
}

TEST(RemoteCandidateTest, IndexAboveSixteenBitsIsRefused) {
    EXPECT_EQ(*remote_m_line_index(std::nullopt), std::nullopt);
    EXPECT_EQ(*remote_m_line_index(0), std::optional<uint16_t>(0));
    EXPECT_EQ(*remote_m_line_index(65535), std::optional<uint16_t>(65535));
    auto refused = remote_m_line_index(65536);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().chain_text(), "sdp_m_line_index 65536 is above 65535");
}

}  // namespace
}  // namespace tarq::webrtc
