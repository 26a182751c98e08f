// Member writers of the remote desktop records, the capabilities default test and the relay live settings.
#include <gtest/gtest.h>
#include <thread>

#include "tarq/input_event.hpp"
#include "tarq/remote_desktop.hpp"

namespace tarq {
namespace {

TEST(RemoteDesktopRecords, MemberWritersAppendTheirKeyAfterAComma) {
    std::string out = "{\"type\":\"x\"";
    DisplayInfo::serialize_list(out, {});
    IceServer::serialize_list(out, {IceServer{{"stun:a"}, std::nullopt, std::string("pw")}});
    NegotiatedCodec{VideoCodec::Vp9, 1, 2, 3}.serialize(out);
    PermissionState{true, false, false, 1}.serialize(out);
    RemoteDesktopCapabilities{}.serialize(out);
    InputEvent::serialize_list(out, {InputEvent{InputEvent::InputText{"hi"}}});
    out += '}';
    EXPECT_EQ(out,
              "{\"type\":\"x\",\"displays\":[],\"ice_servers\":[{\"urls\":[\"stun:a\"],\"credential\":\"pw\"}],"
              "\"codec\":{\"codec\":\"vp9\",\"target_width\":1,\"target_height\":2,\"target_fps\":3},"
              "\"state\":{\"screen_recording\":true,\"accessibility\":false,\"input_monitoring\":false,"
              "\"display_count\":1},\"capabilities\":{\"capture_available\":false,\"input_available\":false,"
              "\"clipboard_available\":false,\"supported_transports\":[],\"display_count\":0,"
              "\"permissions_granted\":false,\"chunked_file_transfer\":false},"
              "\"events\":[{\"kind\":\"input_text\",\"text\":\"hi\"}]}");
}

TEST(RemoteDesktopRecords, CapabilitiesAreDefaultOnlyWhenEveryMemberIsUnset) {
    wire::Value empty = wire::Object{};
    auto read = RemoteDesktopCapabilities::deserialize(empty);
    ASSERT_TRUE(read.ok());
    EXPECT_TRUE(read->is_default());

    std::vector<RemoteDesktopCapabilities> not_default(5);
    not_default[0].capture_available = true;
    not_default[1].supported_transports = {"relay"};
    not_default[2].display_count = 1;
    not_default[3].diagnostic_code = "";  // present, even though empty
    not_default[4].chunked_file_transfer = true;
    for (const auto& c : not_default) EXPECT_FALSE(c.is_default());
}

TEST(RemoteDesktopRecords, IceServerDebugTextNeverShowsTheCredential) {
    IceServer s{{"turn:t"}, std::string("user"), std::string("hunter2")};
    std::string text;
    s.fmt_debug(text);
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_NE(text.find("user"), std::string::npos) << text;
}

TEST(RelayControl, UpdateReplacesOnlyTheMembersGivenAndKeepsQuality) {
    const RelayControl current{1280, 720, 15, 70};
    EXPECT_EQ(current.with_update(std::nullopt, std::nullopt, 30), (RelayControl{1280, 720, 30, 70}));
    EXPECT_EQ(current.with_update(800, 600, std::nullopt), (RelayControl{800, 600, 15, 70}));
    // Nothing given: equal to the current value, so the capture loop does not apply it again.
    EXPECT_EQ(current.with_update(std::nullopt, std::nullopt, std::nullopt), current);
    EXPECT_EQ(current.debug(), "RelayControl { target_width: 1280, target_height: 720, target_fps: 15, "
                               "target_quality: Some(70) }");
    EXPECT_EQ(RelayControl{}.debug(),
              "RelayControl { target_width: 0, target_height: 0, target_fps: 0, target_quality: None }");
}

TEST(RelayControl, SlotKeepsOnlyTheNewestValueAndHandsItOverOnce) {
    RelayControlSlot slot;
    EXPECT_FALSE(slot.take().has_value());
    slot.put({1, 1, 1, std::nullopt});
    slot.put({2, 2, 2, 50});
    EXPECT_EQ(slot.take(), (RelayControl{2, 2, 2, 50}));
    EXPECT_FALSE(slot.take().has_value());

    // A consumer racing a producer only ever sees whole values the producer put.
    std::thread producer([&] {
        for (uint32_t i = 1; i <= 2000; ++i) slot.put({i, i, i, static_cast<uint8_t>(i % 256)});
    });
    uint32_t last = 0;
    while (last < 2000) {
        if (auto v = slot.take()) {
            ASSERT_EQ(v->target_width, v->target_height);
            ASSERT_EQ(v->target_width, v->target_fps);
            ASSERT_EQ(v->target_quality, static_cast<uint8_t>(v->target_width % 256));
            ASSERT_GT(v->target_width, last);
            last = v->target_width;
        }
    }
    producer.join();
}

}  // namespace
}  // namespace tarq
