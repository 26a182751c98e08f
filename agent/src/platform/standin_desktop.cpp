#include "platform/standin_desktop.hpp"

#if !defined(__APPLE__)

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "common/settings.hpp"
#include "logging/logging.hpp"
#include "platform/input.hpp"
#include "platform/log_target.hpp"
#include "tarq/utf8.hpp"

namespace tarq::platform::macos {
namespace {

constexpr uint32_t kMinSide = 16, kMaxSide = 8192;
constexpr size_t kRowPadding = 64;  // real pixel buffers pad their rows too; the conversion must skip it
constexpr uint16_t kBackspaceKey = 51, kEnterKey = 36, kNumpadEnterKey = 76;

// One BGRA picture of the stand-in stream, handed to the screen output as a sample's pixel buffer.
class StandInPixelBuffer final : public PixelBuffer {
public:
    StandInPixelBuffer(uint32_t width, uint32_t height)
        : width_(width), height_(height), stride_(size_t(width) * 4 + kRowPadding), bytes_(stride_ * height) {}
    bool lock_read_only() override {
        locked_ = true;
        return true;
    }
    void unlock() override { locked_ = false; }
    uint32_t width() const override { return width_; }
    uint32_t height() const override { return height_; }
    size_t bytes_per_row() const override { return stride_; }
    size_t data_size() const override { return bytes_.size(); }
    const uint8_t* base_address() const override { return locked_ ? bytes_.data() : nullptr; }
    uint8_t* pixels() { return bytes_.data(); }

private:
    uint32_t width_, height_;
    size_t stride_;
    std::vector<uint8_t> bytes_;
    bool locked_ = false;
};

// A stream that draws and delivers the test picture at up to kStandInFps on a thread of its own.
class StandInStream final : public ScStream {
public:
    StandInStream(StandInDesktop& desktop, StreamConfiguration config) : desktop_(desktop), config_(config) {}
    ~StandInStream() override { stop(); }

    Result<void> add_stream_output(std::shared_ptr<StreamOutput> output, int64_t type) override {
        if (type != kScStreamOutputTypeScreen) return Error("Error Domain=SCStreamErrorDomain Code=-3801");
        std::lock_guard lock(mutex_);
        output_ = std::move(output);
        return {};
    }

    void start_capture(std::function<void(std::optional<std::string>)> completion) override {
        {
            std::lock_guard lock(mutex_);
            if (!thread_.joinable()) {
                stopping_ = false;
                thread_ = std::thread([this] { produce(); });
            }
        }
        completion(std::nullopt);
    }

    void stop_capture(std::function<void(std::optional<std::string>)> completion) override {
        stop();
        completion(std::nullopt);
    }

private:
    void stop() {
        std::thread t;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            t = std::move(thread_);
        }
        wake_.notify_all();
        if (t.joinable()) t.join();
    }

    void produce() {
        auto interval = std::chrono::nanoseconds(1'000'000'000 / kStandInFps);
        StandInPixelBuffer buffer(config_.width, config_.height);
        auto due = std::chrono::steady_clock::now();
        for (uint64_t n = 0;; ++n) {
            std::shared_ptr<StreamOutput> output;
            {
                std::unique_lock lock(mutex_);
                if (wake_.wait_until(lock, due, [&] { return stopping_; })) return;
                output = output_;
            }
            render_test_picture(buffer.pixels(), buffer.width(), buffer.height(), buffer.bytes_per_row(), n,
                                desktop_.overlay());
            if (output) output->on_sample(&buffer, kScStreamOutputTypeScreen);
            // A late frame is not made up for; the next one is due an interval after this one.
            due = std::max(due + interval, std::chrono::steady_clock::now());
        }
    }

    StandInDesktop& desktop_;
    StreamConfiguration config_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::shared_ptr<StreamOutput> output_;
    std::thread thread_;
    bool stopping_ = false;
};

uint32_t parse_side(std::string_view s, bool& ok) {
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    ok = ok && ec == std::errc() && p == s.data() + s.size() && v >= kMinSide && v <= kMaxSide;
    return v;
}

// Appends one UTF-16 text as UTF-8.
void append_utf16(std::string& out, const std::u16string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        utf8::append(out, c);
    }
}

// Drops whole characters from the front until the text fits the limit.
void keep_tail(std::string& text) {
    while (text.size() > kTypedTextLimit) {
        size_t cut = 1;
        while (cut < text.size() && utf8::is_continuation(text[cut])) ++cut;
        text.erase(0, cut);
    }
}

// The stand-in clipboard's path: in HOME, else the user database's home of this process's user; none without one.
std::optional<std::string> clipboard_path() {
    std::string home;
    if (const char* h = settings::current().get("HOME"); h != nullptr && *h != '\0') home = h;
    else if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr) home = pw->pw_dir;
    if (home.empty()) return std::nullopt;
    return home + "/" + std::string(kStandInClipboardFile);
}

// The start of a clipboard's text as one line the picture can show: line breaks and other controls become spaces,
// cut at a character's end within kTypedTextLimit bytes.
std::string one_line(std::string text) {
    for (auto& c : text)
        if (uint8_t(c) < 0x20 || c == 0x7f) c = ' ';
    if (text.size() > kTypedTextLimit) {
        size_t cut = kTypedTextLimit;
        while (cut > 0 && utf8::is_continuation(text[cut])) --cut;
        text.erase(cut);
    }
    return text;
}

}  // namespace

std::optional<StandInSettings> StandInSettings::parse_size(std::string_view text) {
    auto x = text.find('x');
    if (x == std::string_view::npos) return std::nullopt;
    bool ok = true;
    StandInSettings s{parse_side(text.substr(0, x), ok), parse_side(text.substr(x + 1), ok)};
    if (!ok) return std::nullopt;
    return s;
}

StandInSettings StandInSettings::from_environment() {
    StandInSettings settings;
    const char* value = settings::current().get(kStandInDisplaySizeEnv);
    if (value != nullptr && *value != '\0') {
        if (auto s = parse_size(value)) {
            settings = *s;
        } else {
            TARQ_WARN(kTarget, "ignoring an unreadable stand-in display size", {"variable", kStandInDisplaySizeEnv},
                      {"value", value});
        }
    }
    auto granted = [](std::string_view name) {
        const char* setting = settings::current().get(name);
        return setting == nullptr || std::string_view(setting) != "denied";
    };
    settings.accessibility = granted(kStandInAccessibilityEnv);
    settings.screen_recording = granted(kStandInScreenRecordingEnv);
    return settings;
}

StandInDesktop::StandInDesktop(StandInSettings settings) : settings_(settings) {}

void StandInDesktop::get_shareable_content(ContentReply completion) {
    if (!settings_.screen_recording) return completion(nullptr, std::string(kStandInDeclinedText));
    auto content = std::make_shared<ShareableContent>();
    content->displays.push_back({kStandInDisplayId, settings_.width, settings_.height});
    completion(std::move(content), std::nullopt);
}

std::unique_ptr<ScStream> StandInDesktop::create_stream(const ScDisplay& display, const StreamConfiguration& config) {
    if (!settings_.screen_recording || display.display_id != kStandInDisplayId || config.width == 0 ||
        config.height == 0)
        return nullptr;
    return std::make_unique<StandInStream>(*this, config);
}

CgRect StandInDesktop::display_bounds(uint32_t display_id) {
    if (display_id != kStandInDisplayId) return {};
    return {0, 0, double(settings_.width), double(settings_.height)};
}

bool StandInDesktop::post_event(const CgEvent& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    if (events_.size() > kRecordedEventLimit) events_.pop_front();
    switch (event.kind) {
        case CgEvent::Kind::mouse:
            overlay_.pointer = std::pair{int32_t(event.x), int32_t(event.y)};
            break;
        case CgEvent::Kind::scroll_wheel: break;
        case CgEvent::Kind::keyboard:
            if (!event.key_down) break;
            if (!event.unicode.empty()) {
                append_utf16(overlay_.typed_text, event.unicode);
            } else if (event.key_code == kBackspaceKey) {
                if (!overlay_.typed_text.empty()) {
                    size_t cut = overlay_.typed_text.size() - 1;
                    while (cut > 0 && utf8::is_continuation(overlay_.typed_text[cut])) --cut;
                    overlay_.typed_text.erase(cut);
                }
            } else if (event.key_code == kEnterKey || event.key_code == kNumpadEnterKey) {
                overlay_.typed_text.clear();
            } else if (auto c = ansi_key_character(event.key_code)) {
                bool shift = (event.flags & kCGEventFlagMaskShift) != 0;
                overlay_.typed_text += shift && *c >= 'a' && *c <= 'z' ? char(*c - 'a' + 'A') : *c;
            }
            keep_tail(overlay_.typed_text);
            break;
    }
    return true;
}

std::vector<CgEvent> StandInDesktop::posted_events() const {
    std::lock_guard lock(mutex_);
    return {events_.begin(), events_.end()};
}

PictureOverlay StandInDesktop::overlay() const {
    std::lock_guard lock(mutex_);
    PictureOverlay shown = overlay_;
    // One stat a frame; the file is read again only when it changed, and no more of it than the picture shows.
    struct stat st {};
    auto path = clipboard_path();
    if (!path || ::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        clipboard_seen_.reset();
        clipboard_text_.clear();
    } else if (std::pair<int64_t, int64_t> seen{int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                                                int64_t(st.st_size)};
               seen != clipboard_seen_) {
        clipboard_seen_ = seen;
        clipboard_text_.clear();
        if (int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK); fd >= 0) {
            char buf[4 * kTypedTextLimit];
            ssize_t n = ::read(fd, buf, sizeof buf);
            ::close(fd);
            if (n > 0) clipboard_text_ = one_line(std::string(buf, size_t(n)));
        }
    }
    shown.clipboard_text = clipboard_text_;
    return shown;
}

std::shared_ptr<StandInDesktop> standin_desktop() {
    static auto desktop = std::make_shared<StandInDesktop>(StandInSettings::from_environment());
    return desktop;
}

std::shared_ptr<CoreGraphics> core_graphics() { return standin_desktop(); }
std::shared_ptr<ScreenCaptureKit> screencapturekit() { return standin_desktop(); }

}  // namespace tarq::platform::macos

#endif
