#include "platform/input.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <mutex>

#include "logging/log_pipeline.hpp"
#include "logging/logbuf.hpp"
#include "platform/standin_desktop.hpp"
#include "testing/sandbox.hpp"
#include "testing/test_logging.hpp"

namespace tarq::platform::macos {
namespace {


size_t count_lines_containing(size_t from, std::string_view needle) {
    auto entries = logbuf::log_ring().entries();
    size_t n = 0;
    for (size_t i = from; i < entries.size(); ++i) n += entries[i].line.find(needle) != std::string::npos;
    return n;
}

// CoreGraphics that is not trusted, or that returns no event of some kinds.
class RefusingGraphics final : public CoreGraphics {
public:
    CgRect display_bounds(uint32_t) override { return {}; }
    uint32_t main_display_id() override { return 1; }
    std::optional<bool> preflight_screen_capture_access() override { return true; }
    bool accessibility_trusted() override { return trusted; }
    bool post_event(const CgEvent& e) override {
        attempts.push_back(e);
        return e.kind != null_kind;
    }
    bool trusted = true;
    CgEvent::Kind null_kind = CgEvent::Kind::mouse;
    std::vector<CgEvent> attempts;
};

struct Sink {
    std::shared_ptr<StandInDesktop> desktop = std::make_shared<StandInDesktop>();
    SendInputSink sink{desktop};
    std::vector<CgEvent> events() const { return desktop->posted_events(); }
};

CgEvent mouse(uint32_t type, uint32_t button, double x, double y, std::optional<int64_t> number = std::nullopt) {
    return CgEvent{.kind = CgEvent::Kind::mouse, .type = type, .mouse_button = button, .x = x, .y = y,
                   .button_number = number};
}

CgEvent keyboard(uint16_t code, bool down, uint64_t flags = 0, std::u16string unicode = {}) {
    return CgEvent{.kind = CgEvent::Kind::keyboard, .key_code = code, .key_down = down, .flags = flags,
                   .unicode = std::move(unicode)};
}

TEST(Coordinates, MapOntoTheActiveDisplay) {
    struct Case {
        std::optional<DisplayRect> rect;
        int32_t x, y;
        double px, py;
    };
    const DisplayRect laptop{0, 0, 1512, 982};
    const DisplayRect left_of_main{-1920, 0, 1920, 1080};
    const Case cases[] = {
        {laptop, 0, 0, 0, 0},
        {laptop, 65535, 65535, 1511, 981},
        {laptop, 32768, 32768, 756, 491},
        {laptop, -5, 70000, 0, 981},
        {laptop, 70000, -5, 1511, 0},
        {left_of_main, 0, 0, -1920, 0},
        {left_of_main, 65535, 65535, -1, 1079},
        {DisplayRect{300, 40, 1, 0}, 12345, 999, 300, 40},
        {std::nullopt, 500, 300, 500, 300},
        {std::nullopt, -20, 70000, -20, 70000},
    };
    for (const auto& c : cases) {
        Sink s;
        s.sink.set_display_rect(c.rect);
        ASSERT_TRUE(s.sink.pointer_move(c.x, c.y).ok());
        ASSERT_EQ(s.events().size(), 1u);
        EXPECT_EQ(s.events()[0], mouse(kCGEventMouseMoved, kCGMouseButtonLeft, c.px, c.py)) << c.x << "," << c.y;
    }
}

TEST(Pointer, ButtonsAndWheel) {
    Sink s;
    s.sink.set_display_rect(DisplayRect{0, 0, 1001, 1001});
    struct Case {
        MouseButton button;
        bool down;
        CgEvent expected;
    };
    const Case cases[] = {
        {MouseButton::Left, true, mouse(1, 0, 500, 250)},  {MouseButton::Left, false, mouse(2, 0, 500, 250)},
        {MouseButton::Right, true, mouse(3, 1, 500, 250)}, {MouseButton::Right, false, mouse(4, 1, 500, 250)},
        {MouseButton::Middle, true, mouse(25, 2, 500, 250)}, {MouseButton::Middle, false, mouse(26, 2, 500, 250)},
        {MouseButton::X1, true, mouse(25, 2, 500, 250, 3)}, {MouseButton::X2, false, mouse(26, 2, 500, 250, 4)},
    };
    for (const auto& c : cases) {
        auto before = s.events().size();
        ASSERT_TRUE(s.sink.pointer_button(32768, 16384, c.button, c.down).ok());
        ASSERT_EQ(s.events().size(), before + 1);
        EXPECT_EQ(s.events().back(), c.expected) << int(c.button);
    }

    auto before = s.events().size();
    ASSERT_TRUE(s.sink.pointer_wheel(0, 65535, -3, 120).ok());
    auto events = s.events();
    ASSERT_EQ(events.size(), before + 2);
    EXPECT_EQ(events[before], mouse(kCGEventMouseMoved, 0, 0, 1000));
    EXPECT_EQ(events[before + 1], (CgEvent{.kind = CgEvent::Kind::scroll_wheel, .wheel1 = 120, .wheel2 = -3}));
}

TEST(Pointer, NothingToPostNeedsNoPermission) {
    auto cg = std::make_shared<RefusingGraphics>();
    cg->trusted = false;
    SendInputSink sink(cg);
    EXPECT_TRUE(sink.pointer_button(1, 2, MouseButton::None, true).ok());
    EXPECT_TRUE(sink.pointer_wheel(1, 2, 0, 0).ok());
    EXPECT_TRUE(sink.input_text("hello").ok());
    EXPECT_TRUE(cg->attempts.empty());
}

TEST(Accessibility, EveryEventIsRefusedAndTheWarningComesOncePerSink) {
    testing::install_test_logging("info");
    auto cg = std::make_shared<RefusingGraphics>();
    cg->trusted = false;
    size_t from = logbuf::log_ring().entries().size();
    for (int round = 0; round < 2; ++round) {
        SendInputSink sink(cg);
        std::vector<Status> results;
        results.push_back(sink.pointer_move(1, 1));
        results.push_back(sink.pointer_button(1, 1, MouseButton::Left, true));
        results.push_back(sink.pointer_wheel(1, 1, 0, 5));
        results.push_back(sink.key(KeyCode::Printable, true, ""));
        results.push_back(sink.key(KeyCode::Enter, true, ""));
        for (const auto& r : results) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().chain_text(), kAccessibilityPermissionText);
        }
    }
    EXPECT_TRUE(cg->attempts.empty());
    EXPECT_EQ(count_lines_containing(from, "WARN tarq_agent::platform::macos: macOS Accessibility permission"), 2u);
}

TEST(Events, NullEventsFailWithTheirCreatorsName) {
    struct Case {
        CgEvent::Kind null_kind;
        std::function<Status(const SendInputSink&)> call;
        const char* error;
        size_t attempts;
    };
    const Case cases[] = {
        {CgEvent::Kind::mouse, [](auto& s) { return s.pointer_move(1, 1); },
         "CGEventCreateMouseEvent returned null", 1},
        {CgEvent::Kind::mouse, [](auto& s) { return s.pointer_button(1, 1, MouseButton::Left, true); },
         "CGEventCreateMouseEvent returned null", 1},
        {CgEvent::Kind::scroll_wheel, [](auto& s) { return s.pointer_wheel(1, 1, 1, 1); },
         "CGEventCreateScrollWheelEvent2 returned null", 2},
        {CgEvent::Kind::keyboard, [](auto& s) { return s.key(KeyCode::Tab, true, ""); },
         "CGEventCreateKeyboardEvent returned null", 1},
        {CgEvent::Kind::keyboard, [](auto& s) { return s.key(KeyCode::Printable, true, "x"); },
         "CGEventCreateKeyboardEvent returned null", 1},
    };
    for (const auto& c : cases) {
        auto cg = std::make_shared<RefusingGraphics>();
        cg->null_kind = c.null_kind;
        SendInputSink sink(cg);
        auto r = c.call(sink);
        ASSERT_FALSE(r.ok()) << c.error;
        EXPECT_EQ(r.error().chain_text(), c.error);
        EXPECT_EQ(cg->attempts.size(), c.attempts);
    }
    // The wheel's move event is skipped without error when it cannot be made.
    auto cg = std::make_shared<RefusingGraphics>();
    SendInputSink sink(cg);
    EXPECT_TRUE(sink.pointer_wheel(1, 1, 0, 3).ok());
    EXPECT_EQ(cg->attempts.size(), 2u);
}

TEST(Keys, NamedKeysUseTheUsTable) {
    const std::pair<KeyCode, uint16_t> table[] = {
        {KeyCode::Escape, 53},       {KeyCode::F1, 122},         {KeyCode::F2, 120},        {KeyCode::F3, 99},
        {KeyCode::F4, 118},          {KeyCode::F5, 96},          {KeyCode::F6, 97},         {KeyCode::F7, 98},
        {KeyCode::F8, 100},          {KeyCode::F9, 101},         {KeyCode::F10, 109},       {KeyCode::F11, 103},
        {KeyCode::F12, 111},         {KeyCode::Tab, 48},         {KeyCode::CapsLock, 57},   {KeyCode::ShiftLeft, 56},
        {KeyCode::ShiftRight, 60},   {KeyCode::ControlLeft, 59}, {KeyCode::ControlRight, 62}, {KeyCode::AltLeft, 58},
        {KeyCode::AltRight, 61},     {KeyCode::MetaLeft, 55},    {KeyCode::MetaRight, 54},  {KeyCode::Enter, 36},
        {KeyCode::NumpadEnter, 76},  {KeyCode::Backspace, 51},   {KeyCode::Delete, 117},    {KeyCode::Insert, 114},
        {KeyCode::Home, 115},        {KeyCode::End, 119},        {KeyCode::PageUp, 116},    {KeyCode::PageDown, 121},
        {KeyCode::ArrowUp, 126},     {KeyCode::ArrowDown, 125},  {KeyCode::ArrowLeft, 123}, {KeyCode::ArrowRight, 124},
        {KeyCode::PrintScreen, 105}, {KeyCode::ScrollLock, 107}, {KeyCode::Pause, 113},     {KeyCode::NumLock, 71},
        {KeyCode::ContextMenu, 110},
    };
    testing::install_test_logging("info");
    size_t from = logbuf::log_ring().entries().size();
    Sink s;
    for (auto [code, vk] : table) {
        ASSERT_TRUE(s.sink.key(code, true, "ignored").ok());
        EXPECT_EQ(s.events().back(), keyboard(vk, true)) << int(code);
        ASSERT_TRUE(s.sink.key(code, false, "").ok());
        EXPECT_EQ(s.events().back(), keyboard(vk, false));
    }
    EXPECT_EQ(virtual_key_code(KeyCode::Printable), std::nullopt);
    // Only the first named key of the process notes the layout (an earlier test may already have used it up), as a
    // fact of this build rather than a warning.
    EXPECT_LE(count_lines_containing(from, "INFO tarq_agent::platform::macos: macOS key injection uses a fixed US-layout"),
              1u);
    EXPECT_EQ(count_lines_containing(from, "fixed US-layout CGKeyCode table"),
              count_lines_containing(from, "INFO tarq_agent::platform::macos: macOS key injection uses a fixed US-layout"));
    from = logbuf::log_ring().entries().size();
    ASSERT_TRUE(s.sink.key(KeyCode::Tab, true, "").ok());
    EXPECT_EQ(count_lines_containing(from, "fixed US-layout CGKeyCode table"), 0u);
}

TEST(Keys, PrintableText) {
    struct Case {
        const char* text;
        std::optional<CgEvent> expected;
    };
    const Case cases[] = {
        {"a", keyboard(0, true)},
        {"A", keyboard(0, true, kCGEventFlagMaskShift)},
        {"s", keyboard(1, true)},
        {"q", keyboard(12, true)},
        {"W", keyboard(13, true, kCGEventFlagMaskShift)},
        {"1", keyboard(18, true)},
        {"0", keyboard(29, true)},
        {"ab", keyboard(0, true)},
        {"\xc3\xa9", keyboard(0, true, 0, u"\u00e9")},
        {"!?", keyboard(0, true, 0, u"!?")},
        {"\xf0\x9f\x98\x80x", keyboard(0, true, 0, u"\U0001F600x")},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        Sink s;
        ASSERT_TRUE(s.sink.key(KeyCode::Printable, true, c.text).ok());
        if (!c.expected) {
            EXPECT_TRUE(s.events().empty());
            continue;
        }
        ASSERT_EQ(s.events().size(), 1u) << c.text;
        EXPECT_EQ(s.events()[0], *c.expected) << c.text;
    }
    for (char32_t c = U'a'; c <= U'z'; ++c) EXPECT_EQ(ansi_key_character(*ansi_key_code(c)), char(c));
    for (char32_t c = U'0'; c <= U'9'; ++c) EXPECT_EQ(ansi_key_character(*ansi_key_code(c)), char(c));
}

TEST(DisplayBounds, RoundedAndRefusedWhenEmpty) {
    class Bounds final : public CoreGraphics {
    public:
        CgRect display_bounds(uint32_t id) override {
            switch (id) {
                case 1: return {-1919.5, 0.4, 1920.5, 1080.49};
                case 2: return {10, 10, 0.4, 100};
                case 3: return {2.5, -2.5, 100, 0};
                default: return {};
            }
        }
        uint32_t main_display_id() override { return 1; }
        std::optional<bool> preflight_screen_capture_access() override { return true; }
        bool accessibility_trusted() override { return true; }
        bool post_event(const CgEvent&) override { return true; }
    } cg;
    EXPECT_EQ(display_bounds(1, cg), (DisplayRect{-1920, 0, 1921, 1080}));
    EXPECT_EQ(main_display_bounds(cg), (DisplayRect{-1920, 0, 1921, 1080}));
    EXPECT_EQ(display_bounds(2, cg), std::nullopt);
    EXPECT_EQ(display_bounds(3, cg), std::nullopt);
    EXPECT_EQ(display_bounds(4, cg), std::nullopt);
}

TEST(Clipboard, ThroughPbcopyAndPbpaste) {
    testing::Sandbox box;
    Sink s;
    box.fake_tool("pbcopy", "cat > \"$TARQ_ROOT/clip\"");
    box.fake_tool("pbpaste", "printf 'caf\\303\\251\\377 \\n'");
    ASSERT_TRUE(s.sink.set_clipboard("secret \xe2\x86\x92 text").ok());
    EXPECT_EQ(testing::read_file(box.root() / "clip"), "secret \xe2\x86\x92 text");
    ASSERT_TRUE(s.sink.set_clipboard("").ok());
    EXPECT_EQ(testing::read_file(box.root() / "clip"), "");
    auto got = s.sink.get_clipboard();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, std::optional<std::string>("caf\xc3\xa9\xef\xbf\xbd \n"));

    box.fake_tool("pbcopy", "cat > /dev/null; exit 1");
    box.fake_tool("pbpaste", "echo partial; exit 1");
    auto failed = s.sink.set_clipboard("x");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().chain_text(), "pbcopy exited with exit status: 1");
    auto none = s.sink.get_clipboard();
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, std::nullopt);

    ::unlink((box.tools() / "pbpaste").c_str());
    auto missing = s.sink.get_clipboard();
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().chain_text(), "running pbpaste: No such file or directory (os error 2)");
    EXPECT_TRUE(s.events().empty());
}

// Each step of a clipboard write that fails names the step: start, input, wait.
TEST(Clipboard, AFailedPbcopyStepNamesIt) {
    struct Case {
        const char* what;
        const char* tool;  // the fake pbcopy's script; null: no pbcopy at all
        size_t text_size;
        bool reap_children;  // SIGCHLD ignored: the kernel reaps the child, so waiting on it fails
        const char* error;
    };
    const Case cases[] = {
        {"missing", nullptr, 1, false, "spawning pbcopy: No such file or directory (os error 2)"},
        {"leaves unread", "exit 0", 200000, false, "writing to pbcopy: Broken pipe (os error 32)"},
        {"reaped by the kernel", "cat > /dev/null", 10, true, "waiting on pbcopy: No child processes (os error 10)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::Sandbox box;
        Sink s;
        if (c.tool) box.fake_tool("pbcopy", c.tool);
        struct sigaction ignore {}, saved {};
        ignore.sa_handler = SIG_IGN;
        if (c.reap_children) {
            ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &saved), 0);
        }
        auto written = s.sink.set_clipboard(std::string(c.text_size, 'y'));
        if (c.reap_children) ::sigaction(SIGCHLD, &saved, nullptr);
        ASSERT_FALSE(written.ok());
        EXPECT_EQ(written.error().chain_text(), c.error);
    }
}

}  // namespace
}  // namespace tarq::platform::macos
