#include "platform/standin_desktop.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/clipboard.hpp"
#include "platform/input.hpp"
#include "platform/screen_capture.hpp"
#include "remote_desktop/codec.hpp"
#include "remote_desktop/remote_desktop.hpp"
#include "testing/sandbox.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scoped_settings.hpp"

namespace tarq::platform::macos {
namespace {

using namespace std::chrono_literals;

// The next frame within a generous bound; the stand-in delivers one every 33 ms.
codec::CapturedFrame wait_frame(codec::CaptureBackend& backend) {
    // A wait without a frame is normal, so it is tried again, and so is an error. Each call has
    // its own time limit, which keeps the whole loop bounded.
    for (int i = 0; i < 40; ++i) {
        auto f = backend.next_frame();
        if (f.ok() && f->has_value()) return std::move(**f);
    }
    // ASSERT can't be used in a function that returns a value. The failure is recorded, and the
    // empty frame then fails the caller's size check.
    ADD_FAILURE() << "no frame from the stand-in display";
    return {};
}

std::array<uint8_t, 4> pixel(const codec::CapturedFrame& f, uint32_t x, uint32_t y) {
    // Captured rows are packed without padding, so the width alone gives the offset. The
    // multiplication is done in size_t to avoid 32-bit overflow. x and y must lie inside the
    // frame.
    const uint8_t* p = f.rgba.data() + (size_t(y) * f.width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

TEST(StandInDisplay, OffersOneDisplayWithMovingFrames) {
    testing::Sandbox box;
    box.fake_tool("sw_vers", "echo 14.4");
    auto opened = codec::open_capture_backend(std::nullopt);
    ASSERT_TRUE(opened.ok());
    auto& backend = **opened;
    ASSERT_EQ(backend.unavailable_reason(), std::nullopt);
    ASSERT_EQ(backend.displays().size(), 1u);
    EXPECT_EQ(backend.displays()[0], (DisplayInfo{kStandInDisplayId, "Display 1", 1280, 720, 0, 0, true}));
    EXPECT_EQ(backend.current_display(), kStandInDisplayId);
    EXPECT_NE(kStandInDisplayId, 0u);

    auto a = wait_frame(backend);
    auto b = wait_frame(backend);
    ASSERT_EQ(a.width, 1280u);
    ASSERT_EQ(a.height, 720u);
    ASSERT_EQ(a.rgba.size(), 1280u * 720 * 4);
    EXPECT_NE(a.rgba, b.rgba);  // the picture moves
    EXPECT_FALSE(codec::DarkFrameDetector::is_dark(a));
    // This is the first pixel of the last row: being opaque, it shows that drawing reached the
    // bottom of the picture.
    EXPECT_EQ(pixel(a, 0, 719)[3], 255);
    // Both give false without an error: the first display is already current, and 2 is not in the
    // list.
    EXPECT_FALSE(*backend.select_display(kStandInDisplayId));
    EXPECT_FALSE(*backend.select_display(2));
}

TEST(StandInDisplay, ShowsInjectedPointerAndTypedText) {
    testing::Sandbox box;
    box.fake_tool("sw_vers", "echo 14.4");
    auto desktop = std::make_shared<StandInDesktop>(StandInSettings{640, 360});
    // One object serves as both frameworks, so input sent to it appears in the frames it delivers.
    // The empty braces keep the default waits.
    auto backend = open_screencapturekit_backend({desktop, desktop, {}});
    ASSERT_EQ(backend->displays().size(), 1u);

    SendInputSink sink(desktop);
    // The sink needs the display's rectangle before the first move, because pointer positions
    // arrive as fractions of the display.
    sink.set_display_rect(display_bounds(kStandInDisplayId, *desktop));
    ASSERT_EQ(sink.display_rect(), (DisplayRect{0, 0, 640, 360}));
    // The coordinates are a half and three quarters of a 16-bit range, which gives 320 of 640 and
    // 270 of 360.
    auto move = InputEvent{InputEvent::PointerMove{.x = 32768, .y = 49152}};
    ASSERT_TRUE(remote_desktop::dispatch_input(sink, move).ok());
    for (const char* t : {"H", "i", "!"})
        ASSERT_TRUE(remote_desktop::dispatch_input(sink, InputEvent{InputEvent::Key{KeyCode::Printable, true, t}}).ok());
    EXPECT_EQ(desktop->overlay().typed_text, "Hi!");
    ASSERT_TRUE(remote_desktop::dispatch_input(sink, InputEvent{InputEvent::Key{KeyCode::Backspace, true, ""}}).ok());
    EXPECT_EQ(desktop->overlay().typed_text, "Hi");
    // One move, three characters and one backspace: each input was posted as one event. The
    // backspace removes text from the overlay but not from this record.
    EXPECT_EQ(desktop->posted_events().size(), 5u);

    // A frame drawn after the move shows the marker where the pointer landed (320, 270).
    auto deadline = std::chrono::steady_clock::now() + 3s;
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < deadline) {
        auto f = backend->next_frame();
        if (!f.ok() || !f->has_value()) continue;
        seen = pixel(**f, 320, 270) == std::array<uint8_t, 4>{kMarkerR, kMarkerG, kMarkerB, 255};
    }
    EXPECT_TRUE(seen);
}

TEST(StandInDisplay, TypedTextChangesThePicture) {
    // Each row has 1280 bytes of pixels and 64 of padding. Both buffers start as zeros, so padding
    // that isn't drawn compares as equal.
    std::vector<uint8_t> plain(size_t(320 * 4 + 64) * 120), typed(plain.size());
    render_test_picture(plain.data(), 320, 120, 320 * 4 + 64, 5, {});
    // The last character takes two bytes in UTF-8, so the text also covers input outside ASCII.
    // The frame number is the same as above, which leaves the text as the sole difference.
    render_test_picture(typed.data(), 320, 120, 320 * 4 + 64, 5, {.typed_text = "abc \xc3\xa9"});
    EXPECT_NE(plain, typed);
    std::vector<uint8_t> again(plain.size());
    render_test_picture(again.data(), 320, 120, 320 * 4 + 64, 5, {});
    EXPECT_EQ(plain, again);  // the same frame number draws the same picture
    // The tiniest display still draws without writing outside its rows.
    std::vector<uint8_t> tiny(16 * 4 * 16);
    render_test_picture(tiny.data(), 16, 16, 64, 77, {.pointer = std::pair{-3, 20}, .typed_text = "long text here"});
}

// The clipboard as `make run` has it: the pbcopy and pbpaste of scripts/mac-tools share the console user's
// clipboard, and the stand-in display shows it.
TEST(StandInDisplay, PbcopyAndPbpasteShareAClipboardThePictureShows) {
    testing::Sandbox box;
    const std::string scripts = std::string(TARQ_SOURCE_DIR) + "/scripts/";
    // The second script runs only if the first succeeded, and the status of 0 covers both. The
    // quotes keep paths with spaces whole.
    ASSERT_EQ(std::system(("bash '" + scripts + "console-user-tools' '" + box.tools().string() + "' && bash '" +
                           scripts + "mac-tools' '" + box.tools().string() + "'")
                              .c_str()),
              0);
    const auto home = box.dir() / "console-home";
    std::filesystem::create_directories(home);
    // HOME points into the sandbox for the rest of the test, so the clipboard tools don't work in
    // the real home directory.
    testing::ScopedEnv home_env("HOME", home.string());
    StandInDesktop desktop(StandInSettings{320, 120});

    auto empty = clipboard::get_text();
    ASSERT_TRUE(empty.ok()) << empty.error().chain_text();
    // An empty clipboard is an empty string inside the optional, which is different from having no
    // value.
    EXPECT_EQ(*empty, std::optional<std::string>("")) << "nothing copied yet: an empty clipboard";
    EXPECT_EQ(desktop.overlay().clipboard_text, "");

    // The text mixes a two-byte character, a line break and a long tail, to catch changes in
    // encoding, line ends and length.
    const std::string copied = "h\xc3\xa9llo\nthere " + std::string(100, 'x');
    auto set = clipboard::set_text(copied);
    ASSERT_TRUE(set.ok()) << set.error().chain_text();
    auto read = clipboard::get_text();
    ASSERT_TRUE(read.ok()) << read.error().chain_text();
    EXPECT_EQ(*read, std::optional<std::string>(copied)) << "pbpaste gives what pbcopy took, byte for byte";
    // The picture shows its start on one line.
    const std::string one_line = "h\xc3\xa9llo there " + std::string(100, 'x');
    // The line break becomes a space, one byte for one, so the text stays 113 bytes long and is
    // then cut to kTypedTextLimit.
    EXPECT_EQ(desktop.overlay().clipboard_text, one_line.substr(0, kTypedTextLimit));
    ASSERT_TRUE(clipboard::set_text("next").ok());
    // The overlay follows the clipboard without being told of the change, so it is looked up again
    // when asked for.
    EXPECT_EQ(desktop.overlay().clipboard_text, "next");

    std::vector<uint8_t> plain(size_t(320 * 4 + 64) * 120), shown(plain.size());
    render_test_picture(plain.data(), 320, 120, 320 * 4 + 64, 5, {});
    // The frame number matches the plain picture, so the clipboard text in the overlay is what
    // makes the difference.
    render_test_picture(shown.data(), 320, 120, 320 * 4 + 64, 5, desktop.overlay());
    EXPECT_NE(plain, shown);
}

TEST(StandInDisplay, SizeSettingAndVersionGate) {
    struct Case {
        const char* text;
        std::optional<std::pair<uint32_t, uint32_t>> size;
    };
    // 16 is the smallest side and 15 is refused; 8192x4320 is accepted, while a height of 9000 is
    // too much. The whole text has to match, so a sign, a capital X or a trailing space is
    // refused.
    const Case cases[] = {{"1920x1080", std::pair{1920u, 1080u}},
                          {"16x16", std::pair{16u, 16u}},
                          {"8192x4320", std::pair{8192u, 4320u}},
                          {"15x100", std::nullopt},
                          {"100x9000", std::nullopt},
                          {"1920", std::nullopt},
                          {"1920x", std::nullopt},
                          {"x1080", std::nullopt},
                          {"1920X1080", std::nullopt},
                          {"-1x5", std::nullopt},
                          {"1920x1080 ", std::nullopt}};
    for (const auto& c : cases) {
        auto s = StandInSettings::parse_size(c.text);
        ASSERT_EQ(s.has_value(), c.size.has_value()) << c.text;
        if (s) {
            EXPECT_EQ(std::pair(s->width, s->height), *c.size) << c.text;
        }
    }
    // The setting lives until the lambda returns, so it is in force while the environment is read
    // and is put back before the next call.
    auto with_size = [](std::string size) {
        const tarq::testing::ScopedSettings scoped({{kStandInDisplaySizeEnv, std::move(size)}});
        return StandInSettings::from_environment();
    };
    auto from_env = with_size("800x600");
    // A size that can't be read falls back to the default of 1280x720 and doesn't stop the
    // program.
    auto unreadable = with_size("huge");
    EXPECT_EQ(std::pair(from_env.width, from_env.height), std::pair(800u, 600u));
    EXPECT_EQ(std::pair(unreadable.width, unreadable.height), std::pair(1280u, 720u));

    testing::Sandbox box;  // no sw_vers: the version counts as too old
    auto desktop = std::make_shared<StandInDesktop>(StandInSettings{800, 600});
    auto backend = open_screencapturekit_backend({desktop, desktop, {}});
    EXPECT_TRUE(backend->displays().empty());
    EXPECT_EQ(backend->unavailable_reason(), std::string(kScreenCaptureVersionText));
    // The version is asked for again by the calls below, so a tool added later takes effect on the
    // same desktop.
    box.fake_tool("sw_vers", "echo 13.0");
    EXPECT_EQ(shareable_display_count({desktop, desktop, {}}), 1u);
    EXPECT_TRUE(check_screen_capture_permission({desktop, desktop, {}}).ok());
}

// Each grant can be refused, and a refused Screen Recording reaches every path that asks: the preflight, the
// shareable content, the permission check, the display count and the capture, as on a Mac before the grant.
TEST(StandInDisplay, GrantsCanBeRefused) {
    struct Case {
        const char* accessibility;  // the settings' values; null: unset
        const char* screen_recording;
        bool trusted, recording;
    };
    // Refusal takes the exact word "denied". Any other text, such as "no" in the last case, leaves
    // the grant in place, as does an unset value. The two grants don't affect each other.
    const Case cases[] = {{nullptr, nullptr, true, true},
                          {"denied", nullptr, false, true},
                          {nullptr, "denied", true, false},
                          {"denied", "denied", false, false},
                          {"granted", "no", true, true}};
    testing::Sandbox box;
    box.fake_tool("sw_vers", "echo 14.4");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.accessibility ? c.accessibility : "-") + "/" +
                     (c.screen_recording ? c.screen_recording : "-"));
        auto value = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
        // The settings are in place before from_environment reads them and are restored at the end
        // of each round, so one case can't leak into the next.
        const tarq::testing::ScopedSettings grants(
            {{kStandInAccessibilityEnv, value(c.accessibility)}, {kStandInScreenRecordingEnv, value(c.screen_recording)}});
        const auto settings = StandInSettings::from_environment();
        auto desktop = std::make_shared<StandInDesktop>(settings);
        EXPECT_EQ(desktop->accessibility_trusted(), c.trusted);
        // A refusal is a definite false and not a missing value; a missing one would send the
        // permission check on to its probe.
        EXPECT_EQ(desktop->preflight_screen_capture_access(), c.recording);
        EXPECT_EQ(check_screen_capture_permission({desktop, desktop, {}}).ok(), c.recording);
        EXPECT_EQ(shareable_display_count({desktop, desktop, {}}), c.recording ? 1u : 0u);
        auto backend = open_screencapturekit_backend({desktop, desktop, {}});
        EXPECT_EQ(backend->displays().size(), c.recording ? 1u : 0u);
        EXPECT_EQ(backend->unavailable_reason(),
                  c.recording ? std::nullopt : std::optional<std::string>(kScreenRecordingPermissionText));
        if (!c.recording) {
            auto content = get_shareable_content(*desktop, 1s);
            ASSERT_FALSE(content.ok());
            EXPECT_EQ(content.error().chain_text(), kStandInDeclinedText);
            // Even a caller that skips the permission check and already knows the display's id
            // gets no stream.
            EXPECT_EQ(desktop->create_stream({kStandInDisplayId, 1280, 720}, {.width = 1280, .height = 720}), nullptr);
        }
    }
}

}  // namespace
}  // namespace tarq::platform::macos
