#include "platform/input.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "tarq/utf8.hpp"
#include "logging/logging.hpp"
#include "platform/clipboard.hpp"
#include "platform/log_target.hpp"

namespace tarq::platform::macos {
namespace {

constexpr const char* kMouseNull = "CGEventCreateMouseEvent returned null";
constexpr const char* kScrollNull = "CGEventCreateScrollWheelEvent2 returned null";
constexpr const char* kKeyboardNull = "CGEventCreateKeyboardEvent returned null";

// By KeyCode value in declaration order, escape first, context_menu 41st; printable has no entry.
constexpr std::array<uint16_t, 41> kNamedKeys = {
    53,  122, 120, 99,  118, 96,  97,  98,  100, 101, 109, 103, 111,  // escape, f1 .. f12
    48,  57,  56,  60,  59,  62,  58,  61,  55,  54,                  // tab, caps lock, shift, control, alt, meta
    36,  76,  51,  117, 114, 115, 119, 116, 121,                      // enter .. page_down
    126, 125, 123, 124,                                               // arrows: up, down, left, right
    105, 107, 113, 71,  110,                                          // print_screen, scroll_lock, pause, num_lock, menu
};

// kVK_ANSI_A .. kVK_ANSI_Z and kVK_ANSI_0 .. kVK_ANSI_9.
constexpr std::array<uint16_t, 26> kAnsiLetters = {0,  11, 8,  2,  14, 3,  5,  4,  34, 38, 40, 37, 46,
                                                    45, 31, 35, 12, 15, 1,  17, 32, 9,  13, 7,  16, 6};
constexpr std::array<uint16_t, 10> kAnsiDigits = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};

int32_t round_to_i32(double v) {
    if (std::isnan(v)) return 0;
    double r = std::round(v);  // halves away from zero
    if (r >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (r <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(r);
}

// The Unicode scalars of valid UTF-8.
std::u32string scalars(const std::string& text) {
    std::string valid = utf8::decode_lossy(text);
    std::u32string out;
    for (size_t i = 0; i < valid.size();) {
        const utf8::Decoded c = utf8::decode_at(valid, i);
        out += c.code_point;
        i += c.length;
    }
    return out;
}

std::u16string utf16(const std::u32string& text) {
    std::u16string out;
    for (char32_t c : text) {
        if (c < 0x10000) {
            out += char16_t(c);
        } else {
            c -= 0x10000;
            out += char16_t(0xD800 + (c >> 10));
            out += char16_t(0xDC00 + (c & 0x3FF));
        }
    }
    return out;
}

}  // namespace

std::optional<DisplayRect> display_bounds(uint32_t display_id, CoreGraphics& cg) {
    auto b = cg.display_bounds(display_id);
    DisplayRect r{round_to_i32(b.x), round_to_i32(b.y), round_to_i32(b.width), round_to_i32(b.height)};
    if (r.width < 1 || r.height < 1) return std::nullopt;
    return r;
}

std::optional<DisplayRect> main_display_bounds(CoreGraphics& cg) { return display_bounds(cg.main_display_id(), cg); }

std::string debug_text(const DisplayRect& r) {
    return "DisplayRect { left: " + std::to_string(r.left) + ", top: " + std::to_string(r.top) +
           ", width: " + std::to_string(r.width) + ", height: " + std::to_string(r.height) + " }";
}

std::string debug_text(const std::optional<DisplayRect>& rect) {
    return rect ? "Some(" + debug_text(*rect) + ")" : "None";
}

int64_t map_coordinate(int32_t value, std::optional<std::pair<int32_t, int32_t>> origin_and_size) {
    if (!origin_and_size) return value;
    auto [origin, size] = *origin_and_size;
    if (size < 2) return origin;
    uint64_t v = uint64_t(std::clamp<int32_t>(value, 0, 65535));
    return int64_t(origin) + int64_t((uint64_t(size - 1) * v + 32767) / 65535);
}

std::optional<uint16_t> virtual_key_code(KeyCode code) {
    auto i = static_cast<size_t>(code);
    if (i >= kNamedKeys.size()) return std::nullopt;
    return kNamedKeys[i];
}

std::optional<uint16_t> ansi_key_code(char32_t c) {
    if (c >= U'a' && c <= U'z') return kAnsiLetters[c - U'a'];
    if (c >= U'0' && c <= U'9') return kAnsiDigits[c - U'0'];
    return std::nullopt;
}

std::optional<char> ansi_key_character(uint16_t key_code) {
    for (size_t i = 0; i < kAnsiLetters.size(); ++i)
        if (kAnsiLetters[i] == key_code) return char('a' + i);
    for (size_t i = 0; i < kAnsiDigits.size(); ++i)
        if (kAnsiDigits[i] == key_code) return char('0' + i);
    return std::nullopt;
}

// A fact of this build, not a fault: said at INFO, so that a healthy session shows no warning.
void warn_us_key_layout_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        TARQ_INFO(kTarget, "macOS key injection uses a fixed US-layout CGKeyCode table; operators on non-US keyboard "
                           "layouts may see incorrect characters for non-printable key combinations");
    });
}

void SendInputSink::set_display_rect(std::optional<DisplayRect> rect) {
    std::lock_guard lock(rect_mutex_);
    rect_ = rect;
}

std::optional<DisplayRect> SendInputSink::display_rect() const {
    std::lock_guard lock(rect_mutex_);
    return rect_;
}

Status SendInputSink::require_accessibility() const {
    if (cg_->accessibility_trusted()) return {};
    if (!accessibility_warned_.exchange(true)) TARQ_WARN(kTarget, kAccessibilityPermissionText);
    return Error(std::string(kAccessibilityPermissionText));
}

CgEvent SendInputSink::mouse_event(uint32_t type, uint32_t button, int32_t x, int32_t y) const {
    auto rect = display_rect();
    auto px = map_coordinate(x, rect ? std::optional(std::pair{rect->left, rect->width}) : std::nullopt);
    auto py = map_coordinate(y, rect ? std::optional(std::pair{rect->top, rect->height}) : std::nullopt);
    return CgEvent{.kind = CgEvent::Kind::mouse, .type = type, .mouse_button = button, .x = double(px), .y = double(py)};
}

Status SendInputSink::pointer_move(int32_t x, int32_t y) const {
    TARQ_TRY(require_accessibility());
    if (!cg_->post_event(mouse_event(kCGEventMouseMoved, kCGMouseButtonLeft, x, y))) return Error(kMouseNull);
    return {};
}

Status SendInputSink::pointer_button(int32_t x, int32_t y, MouseButton button, bool down) const {
    if (button == MouseButton::None) return {};
    TARQ_TRY(require_accessibility());
    uint32_t type = 0, cg_button = kCGMouseButtonCenter;
    std::optional<int64_t> number;
    switch (button) {
        case MouseButton::Left:
            type = down ? kCGEventLeftMouseDown : kCGEventLeftMouseUp;
            cg_button = kCGMouseButtonLeft;
            break;
        case MouseButton::Right:
            type = down ? kCGEventRightMouseDown : kCGEventRightMouseUp;
            cg_button = kCGMouseButtonRight;
            break;
        case MouseButton::Middle:
        case MouseButton::X1:
        case MouseButton::X2:
            type = down ? kCGEventOtherMouseDown : kCGEventOtherMouseUp;
            if (button == MouseButton::X1) number = 3;
            if (button == MouseButton::X2) number = 4;
            break;
        case MouseButton::None: return {};
    }
    auto event = mouse_event(type, cg_button, x, y);
    event.button_number = number;
    if (!cg_->post_event(event)) return Error(kMouseNull);
    return {};
}

Status SendInputSink::pointer_wheel(int32_t x, int32_t y, int32_t dx, int32_t dy) const {
    if (dx == 0 && dy == 0) return {};
    TARQ_TRY(require_accessibility());
    (void)cg_->post_event(mouse_event(kCGEventMouseMoved, kCGMouseButtonLeft, x, y));  // skipped when it fails
    CgEvent scroll{.kind = CgEvent::Kind::scroll_wheel, .wheel1 = dy, .wheel2 = dx};
    if (!cg_->post_event(scroll)) return Error(kScrollNull);
    return {};
}

Status SendInputSink::key(KeyCode code, bool down, const std::string& text) const {
    TARQ_TRY(require_accessibility());
    CgEvent event{.kind = CgEvent::Kind::keyboard, .key_down = down};
    if (auto named = virtual_key_code(code)) {
        warn_us_key_layout_once();
        event.key_code = *named;
    } else {
        auto chars = scalars(text);
        if (chars.empty()) return {};
        char32_t c = chars.front();
        bool shifted = c >= U'A' && c <= U'Z';
        if (shifted) c += U'a' - U'A';
        if (auto ansi = ansi_key_code(c)) {
            event.key_code = *ansi;
            if (shifted) event.flags = kCGEventFlagMaskShift;
        } else {
            event.unicode = utf16(chars);
        }
    }
    if (!cg_->post_event(event)) return Error(kKeyboardNull);
    return {};
}

Status SendInputSink::set_clipboard(const std::string& text) const { return clipboard::set_text(text); }

Result<std::optional<std::string>> SendInputSink::get_clipboard() const { return clipboard::get_text(); }

Status SendInputSink::input_text(const std::string&) const { return {}; }

}  // namespace tarq::platform::macos
