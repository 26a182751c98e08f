/*
 * Drives the screen capture back-end through scripted frameworks, so that each reply can succeed,
 * fail, come late or not come at all. A Script sets the answers, ScriptedFrameworks gives them and
 * records requests, configurations and streams, and the back-end registers its output with a
 * ScriptedStream. A test then pushes pixel buffers in with deliver and takes pictures out with
 * next_frame. Fixture ties this together with a fake sw_vers, which decides the macOS version, and
 * with short waits. The conversion tests call the pixel routine directly, and the permission tests
 * use the same frameworks without opening a back-end.
 */
#include "platform/screen_capture.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "logging/log_pipeline.hpp"
#include "logging/logbuf.hpp"
#include "testing/sandbox.hpp"
#include "testing/test_logging.hpp"

namespace tarq::platform::macos {
namespace {

using namespace std::chrono_literals;


// The log lines written since `from` (an index into the ring).
std::vector<std::string> lines_since(size_t from) {
    // The entries are copied once, so the loop bound and the lines agree even if another thread
    // logs meanwhile.
    auto entries = logbuf::log_ring().entries();
    std::vector<std::string> out;
    for (size_t i = from; i < entries.size(); ++i) out.push_back(entries[i].line);
    return out;
}

// Compares just the end of a line, so a test needn't predict what stands before its message. An
// empty list gives false.
bool any_line_ends_with(const std::vector<std::string>& lines, std::string_view tail) {
    for (const auto& l : lines)
        if (l.ends_with(tail)) return true;
    return false;
}

// A BGRA picture in ordinary memory whose stride is free: it may be wider than the row, for
// padding, or narrower, to describe a broken buffer. The memory holds stride * h bytes and starts
// as zeros.
class ScriptedPixelBuffer final : public PixelBuffer {
public:
    ScriptedPixelBuffer(uint32_t w, uint32_t h, size_t stride) : w_(w), h_(h), stride_(stride), bytes_(stride * h) {}
    // The assignment is intended: the result of the lock is stored and returned in one step.
    bool lock_read_only() override { return locked_ = lockable; }
    // Counting the unlocks lets a test check that a lock was released on the paths that give up
    // early.
    void unlock() override { locked_ = false, ++unlocks; }
    uint32_t width() const override { return w_; }
    uint32_t height() const override { return h_; }
    size_t bytes_per_row() const override { return stride_; }
    // The override changes the reported size and leaves the memory as it is, so a buffer can claim
    // to be too short.
    size_t data_size() const override { return data_size_override.value_or(bytes_.size()); }
    // The address is given only between lock and unlock, so a reader that gets the order wrong
    // finds null instead of pixels.
    const uint8_t* base_address() const override { return locked_ && !no_base ? bytes_.data() : nullptr; }
    void set_pixel(uint32_t x, uint32_t y, uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
        // Rows are stride_ bytes apart and pixels 4 bytes: with a stride of 16, pixel (1, 1)
        // starts at byte 20. Nothing checks the range, so x and y have to lie inside the picture.
        uint8_t* p = bytes_.data() + y * stride_ + x * 4;
        p[0] = b, p[1] = g, p[2] = r, p[3] = a;
    }
    std::vector<uint8_t>& bytes() { return bytes_; }

    // Faults that a test may switch on after construction: a lock that fails, a lock that succeeds
    // but yields no address, and a wrong size.
    bool lockable = true;
    bool no_base = false;
    std::optional<size_t> data_size_override;
    int unlocks = 0;

private:
    uint32_t w_, h_;
    size_t stride_;
    std::vector<uint8_t> bytes_;
    bool locked_ = false;
};

// How an asynchronous call answers. reply, error, nil and twice call back before the call returns,
// nil with neither content nor error; late puts the callback in a queue for the test to run, and
// never drops it. For the start of a stream, nil and twice behave like reply.
enum class Answer { reply, error, nil, never, twice, late };

// The defaults describe a working Mac with two displays. The frameworks read the script at each
// call, so a test may change it between calls.
struct Script {
    Answer content = Answer::reply;
    std::vector<ScDisplay> displays{{7, 1512, 982}, {9, 1920, 1080}};
    Answer start = Answer::reply;
    bool add_output_fails = false;
    std::map<uint32_t, Answer> start_by_display;  // overrides `start`
};

// One stream made by ScriptedFrameworks. The late queue and the stop counts belong to the
// frameworks object, which therefore has to outlive the stream; in return the counts can still be
// read once the stream is gone.
class ScriptedStream final : public ScStream {
public:
    ScriptedStream(Answer start, bool add_fails, uint32_t id, std::vector<std::function<void()>>& late,
                   std::map<uint32_t, int>& stops)
        : start_(start), add_fails_(add_fails), id_(id), late_(late), stops_(stops) {}
    Result<void> add_stream_output(std::shared_ptr<StreamOutput> output, int64_t) override {
        // On failure the output is not kept, so deliver can't be used on such a stream.
        if (add_fails_) return Error("NSError { code: -3802, localizedDescription: \"denied\" }");
        output_ = std::move(output);
        return {};
    }
    void start_capture(std::function<void(std::optional<std::string>)> done) override {
        // Apart from late and never, the callback runs inside this call and on the caller's
        // thread. The back-end must be ready for the answer before it begins to wait for it.
        switch (start_) {
            case Answer::error: done("The user declined TCCs"); break;
            case Answer::never: break;
            case Answer::late: late_.push_back([done] { done(std::nullopt); }); break;
            default: done(std::nullopt); break;
        }
    }
    void stop_capture(std::function<void(std::optional<std::string>)> done) override {
        // The answer follows at once, so stopping a stream doesn't hold up a test.
        ++stops_[id_];
        done(std::nullopt);
    }
    // The sample is handled on the calling thread, so its effects, such as the unlock count, can
    // be checked as soon as this returns. It needs an output registered beforehand.
    void deliver(PixelBuffer* image, int64_t type = kScStreamOutputTypeScreen) { output_->on_sample(image, type); }


private:
    Answer start_;
    bool add_fails_;
    uint32_t id_;
    std::vector<std::function<void()>>& late_;
    std::map<uint32_t, int>& stops_;
    std::shared_ptr<StreamOutput> output_;
};

// Plays both frameworks in one object, which is why the same pointer is passed twice where the two
// are asked for.
class ScriptedFrameworks final : public ScreenCaptureKit, public CoreGraphics {
public:
    explicit ScriptedFrameworks(Script s) : script(std::move(s)) {}

    void get_shareable_content(ContentReply done) override {
        ++content_requests;
        // The display list is copied at the time of the request, so a late reply carries the list
        // as it was then.
        auto content = std::make_shared<ShareableContent>(ShareableContent{script.displays});
        switch (script.content) {
            case Answer::reply: done(content, std::nullopt); break;
            case Answer::error: done(nullptr, "The operation could not be completed"); break;
            case Answer::nil: done(nullptr, std::nullopt); break;
            case Answer::never: break;
            case Answer::twice:
                // The second answer contradicts the first, which shows whether a repeated callback
                // can overwrite a result already given.
                done(content, std::nullopt);
                done(nullptr, "second call");
                break;
            // The callback and the content are captured by value, because this runs after the
            // requesting call has returned.
            case Answer::late: late.push_back([done, content] { done(content, std::nullopt); }); break;
        }
    }
    std::unique_ptr<ScStream> create_stream(const ScDisplay& d, const StreamConfiguration& config) override {
        configs.push_back(config);
        auto it = script.start_by_display.find(d.display_id);
        auto s = std::make_unique<ScriptedStream>(it == script.start_by_display.end() ? script.start : it->second,
                                                  script.add_output_fails, d.display_id, late, stops);
        // The plain pointer is kept before ownership passes to the caller, so that a test can
        // still reach the stream to deliver samples.
        streams.push_back(s.get());
        return s;
    }
    CgRect display_bounds(uint32_t id) override {
        // The origin has fractions to show how it is rounded. The tests expect -1512 and 10, so
        // the fraction is cut off toward zero; rounding down would give -1513.
        if (id == 7) return {-1512.7, 10.2, 1512, 982};
        if (id == 9) return {0, 0, 1920, 1080};
        return {};
    }
    uint32_t main_display_id() override { return main; }
    std::optional<bool> preflight_screen_capture_access() override { return preflight; }
    bool accessibility_trusted() override { return false; }
    bool post_event(const CgEvent&) override { return false; }

    Script script;
    uint32_t main = 9;
    // Without a value, the preflight function counts as not present on this macOS, which is
    // different from a refusal.
    std::optional<bool> preflight = true;
    int content_requests = 0;
    std::vector<StreamConfiguration> configs;
    std::vector<ScriptedStream*> streams;  // owned by the back-end; valid while it holds them
    std::vector<std::function<void()>> late;
    std::map<uint32_t, int> stops;  // stop requests by display id
};

// The constructor's body runs when both members exist, so it can already write into box. Being
// declared first, box is also destroyed last.
struct Fixture {
    explicit Fixture(Script s = {}, const char* version = "14.4") : fw(std::make_shared<ScriptedFrameworks>(std::move(s))) {
        testing::install_test_logging("info");
        box.fake_tool("sw_vers", std::string("echo ") + version);
    }
    // The waits are cut to 50 ms so that the cases without an answer end quickly. Messages that
    // say 5s are fixed text and don't follow these values.
    CaptureFrameworks frameworks() const { return {fw, fw, {.completion_wait = 50ms, .frame_wait = 50ms, .idle_wait = 33ms}}; }
    std::unique_ptr<codec::CaptureBackend> open() const { return open_screencapturekit_backend(frameworks()); }

    testing::Sandbox box;
    std::shared_ptr<ScriptedFrameworks> fw;
};

// A failed ASSERT returns from this helper alone and not from the calling test; here it protects
// the dereference in the next line.
void expect_unavailable(const codec::CaptureBackend& b, std::string_view reason) {
    EXPECT_TRUE(b.displays().empty());
    EXPECT_EQ(b.current_display(), std::nullopt);
    ASSERT_TRUE(b.unavailable_reason().has_value());
    EXPECT_EQ(*b.unavailable_reason(), reason);
}

TEST(CaptureOpen, RunsOnTheMainDisplayWithTheWholeList) {
    Fixture f;
    auto b = f.open();
    EXPECT_EQ(b->unavailable_reason(), std::nullopt);
    EXPECT_EQ(b->current_display(), 9u);
    ASSERT_EQ(b->displays().size(), 2u);
    // The list keeps the order of the frameworks. Being first doesn't make display 7 primary: that
    // follows main_display_id, which is 9 here.
    EXPECT_EQ(b->displays()[0], (DisplayInfo{7, "Display 7", 1512, 982, -1512, 10, false}));
    EXPECT_EQ(b->displays()[1], (DisplayInfo{9, "Display 9", 1920, 1080, 0, 0, true}));
    ASSERT_EQ(f.fw->configs.size(), 1u);
    const auto& c = f.fw->configs[0];
    EXPECT_EQ(c.width, 1920u);
    EXPECT_EQ(c.height, 1080u);
    EXPECT_EQ(c.pixel_format, 0x42475241u);
    EXPECT_FALSE(c.shows_cursor);
    EXPECT_EQ(c.queue_depth, 3u);
    // The interval is 1/30 of a second, so at most 30 frames per second are asked for.
    EXPECT_EQ(c.min_frame_interval_value, 1);
    EXPECT_EQ(c.min_frame_interval_timescale, 30);
}

TEST(CaptureOpen, WithoutTheMainDisplayTheFirstIsCaptured) {
    Fixture f;
    // 42 is not in the list. The first display is captured instead, but it isn't marked as primary
    // for that.
    f.fw->main = 42;
    auto b = f.open();
    EXPECT_EQ(b->current_display(), 7u);
    EXPECT_FALSE(b->displays()[0].is_primary);
}

TEST(CaptureOpen, VersionGateFailsWithoutTouchingScreenCaptureKit) {
    // 12.2 lies just below the limit of 12.3, and the empty text stands for output that can't be
    // read.
    for (const char* version : {"12.2", "11.7.1", ""}) {
        Fixture f({}, version);
        expect_unavailable(*f.open(), kScreenCaptureVersionText);
        EXPECT_EQ(f.fw->content_requests, 0) << version;
    }
    Fixture f;
    ::unlink((f.box.tools() / "sw_vers").c_str());
    // Without the tool the version is unknown and treated as too old. The display count and the
    // permission check apply the same gate on their own, without a back-end.
    expect_unavailable(*f.open(), kScreenCaptureVersionText);
    EXPECT_EQ(shareable_display_count(f.frameworks()), 0u);
    EXPECT_EQ(check_screen_capture_permission(f.frameworks()).error().chain_text(), kScreenCaptureVersionText);
}

TEST(CaptureOpen, ContentFailuresGiveThePermissionText) {
    // The user sees the same text for all four, so the log line is where the causes can be told
    // apart.
    for (Answer a : {Answer::error, Answer::nil, Answer::never, Answer::late}) {
        Fixture f({.content = a});
        // The index is taken after the Fixture is made, because that installs the logging.
        size_t from = logbuf::log_ring().entries().size();
        expect_unavailable(*f.open(), kScreenRecordingPermissionText);
        EXPECT_TRUE(any_line_ends_with(lines_since(from), "ScreenCaptureKit shareable-content probe failed reason=\"" +
                                                              std::string(a == Answer::error ? "The operation could not be completed"
                                                                          : a == Answer::nil ? "SCShareableContent returned no content"
                                                                                             : "shareable content completion handler did not respond within 5s") +
                                                              "\""))
            << int(a);
        EXPECT_TRUE(f.fw->streams.empty());
        // The back-end was a temporary in the check above and is already destroyed here, so a late
        // callback can't depend on it.
        for (auto& reply : f.fw->late) reply();  // a reply after the wait finds nobody and is dropped
    }
    // The request succeeds but lists nothing. This is treated like a missing permission, with a
    // warning of its own in the log.
    Fixture f({.displays = {}});
    size_t from = logbuf::log_ring().entries().size();
    expect_unavailable(*f.open(), kScreenRecordingPermissionText);
    EXPECT_TRUE(any_line_ends_with(lines_since(from), "WARN tarq_agent::platform::macos: SCShareableContent reported zero displays"));
}

TEST(CaptureOpen, ShareableContentWaitAndItsTexts) {
    struct Case {
        Answer answer;
        const char* error;  // null: the content
    };
    const Case cases[] = {{Answer::reply, nullptr},
                          {Answer::twice, nullptr},
                          {Answer::error, "The operation could not be completed"},
                          {Answer::nil, "SCShareableContent returned no content"},
                          {Answer::never, "shareable content completion handler did not respond within 5s"}};
    for (const auto& c : cases) {
        // The call needs no Fixture: this function has no version gate, so no sw_vers is required.
        ScriptedFrameworks fw({.content = c.answer});
        auto got = get_shareable_content(fw, 30ms);
        if (c.error == nullptr) {
            ASSERT_TRUE(got.ok());
            EXPECT_EQ((*got)->displays.size(), 2u);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().chain_text(), c.error);
        }
    }
}

TEST(CaptureOpen, StreamFailuresGiveTheStartReasonAndAnEmptyList) {
    struct Case {
        Script script;
        std::string reason;
    };
    const std::string prefix = "ScreenCaptureKit failed to start: ";
    // A late answer is the same as none once the wait has ended. Each reason has the common prefix
    // followed by the step that failed, so starting and adding the output can be told apart.
    const Case cases[] = {
        {{.start = Answer::never}, prefix + "startCaptureWithCompletionHandler did not respond within 5s"},
        {{.start = Answer::late}, prefix + "startCaptureWithCompletionHandler did not respond within 5s"},
        {{.start = Answer::error}, prefix + "startCapture failed: The user declined TCCs"},
        {{.add_output_fails = true}, prefix + "addStreamOutput:type:sampleHandlerQueue:error: NSError { code: -3802, "
                                              "localizedDescription: \"denied\" }"},
    };
    for (const auto& c : cases) {
        Fixture f(c.script);
        size_t from = logbuf::log_ring().entries().size();
        auto b = f.open();
        // The content request did list two displays. They are hidden again because no stream runs,
        // so the list is empty whenever a reason is set.
        expect_unavailable(*b, c.reason);
        EXPECT_TRUE(any_line_ends_with(lines_since(from), "WARN tarq_agent::platform::macos: " + c.reason));
        // Unlike in the content test, the back-end still exists here, but its wait is over. The
        // callback must own whatever it touches.
        for (auto& reply : f.fw->late) reply();
    }
}

TEST(CaptureSelect, SwitchesStopsTheOldStreamAndKeepsStateOnFailure) {
    // Display 7 alone refuses to start. Opening picks 9 and works, and the failure shows up at the
    // later switch.
    Fixture f({.start_by_display = {{7, Answer::error}}});
    auto b = f.open();
    ASSERT_EQ(b->current_display(), 9u);
    int requests = f.fw->content_requests;

    // A result of false means that nothing was switched. Choosing the current display and choosing
    // an unknown one both give it, and neither is an error.
    auto same = b->select_display(9);
    ASSERT_TRUE(same.ok());
    EXPECT_FALSE(*same);
    EXPECT_EQ(f.fw->content_requests, requests);  // no request at all

    auto missing = b->select_display(5);
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(*missing);
    EXPECT_EQ(b->current_display(), 9u);

    // The new stream fails while the old one keeps running, so a switch has to start the new
    // stream before it stops the old. The count of one stop at the end of the test confirms that
    // this attempt stopped nothing.
    auto failed = b->select_display(7);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().chain_text(), "startCapture failed: The user declined TCCs");
    EXPECT_EQ(b->current_display(), 9u);
    EXPECT_EQ(b->displays().size(), 2u);

    // The running stream still delivers.
    ScriptedPixelBuffer px(2, 1, 8);
    // Index 0 is the stream of display 9. The last entry belongs to the failed attempt, and the
    // back-end may have released it.
    f.fw->streams[0]->deliver(&px);
    auto frame = b->next_frame();
    ASSERT_TRUE(frame.ok() && frame->has_value());

    f.fw->script.start_by_display.clear();
    // Display 7 has shrunk from 1512x982 and a third display has appeared. The switch asks for the
    // content again, so the new stream gets a width of 800 and the list grows to three.
    f.fw->script.displays = {{7, 800, 600}, {9, 1920, 1080}, {11, 640, 480}};
    auto moved = b->select_display(7);
    ASSERT_TRUE(moved.ok());
    EXPECT_TRUE(*moved);
    EXPECT_EQ(b->current_display(), 7u);
    EXPECT_EQ(b->displays().size(), 3u);
    EXPECT_EQ(f.fw->configs.back().width, 800u);
    EXPECT_EQ(f.fw->stops[9], 1);  // the old stream was stopped before it was released
}

TEST(CaptureSelect, ContentErrorIsReturnedAndAnUnavailableBackEndCanStart) {
    Fixture f({.start = Answer::error});
    auto b = f.open();
    expect_unavailable(*b, "ScreenCaptureKit failed to start: startCapture failed: The user declined TCCs");
    // Starting would work now, but the content request comes first and fails. Its error is
    // returned as it is, without the prefix used when opening.
    f.fw->script.start = Answer::reply;
    f.fw->script.content = Answer::error;
    auto err = b->select_display(9);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.error().chain_text(), "The operation could not be completed");
    f.fw->script.content = Answer::reply;
    // A back-end that failed to open can be revived by a selection. Success clears the reason and
    // fills the display list together.
    auto moved = b->select_display(9);
    ASSERT_TRUE(moved.ok() && *moved);
    EXPECT_EQ(b->unavailable_reason(), std::nullopt);
    EXPECT_EQ(b->current_display(), 9u);
    EXPECT_EQ(b->displays().size(), 2u);
}

TEST(CaptureFrames, NewestFrameOnlyAndBoundedWaits) {
    Fixture f;
    auto b = f.open();
    auto* stream = f.fw->streams.at(0);
    ScriptedPixelBuffer first(1, 1, 4), second(1, 1, 4);
    first.set_pixel(0, 0, 1, 2, 3, 4);
    second.set_pixel(0, 0, 10, 20, 30, 255);
    stream->deliver(&first);
    stream->deliver(&second);
    auto frame = b->next_frame();
    ASSERT_TRUE(frame.ok() && frame->has_value());
    // Blue and red change places, so 10, 20, 30, 255 comes out as 30, 20, 10, 255. The values of
    // the first buffer are gone: a newer frame replaces one that nobody has taken.
    EXPECT_EQ((*frame)->rgba, (std::vector<uint8_t>{30, 20, 10, 255}));
    EXPECT_EQ(first.unlocks, 1);

    // Nothing delivered: the wait ends after its bound with no frame.
    auto start = std::chrono::steady_clock::now();
    // Having no frame is a normal result, not an error. Just the lower limit of the time is
    // checked, since a busy machine may take longer.
    auto none = b->next_frame();
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

    // A frame delivered while the consumer waits wakes it.
    std::thread later([&] {
        std::this_thread::sleep_for(5ms);
        stream->deliver(&second);
    });
    bool woken = false;
    // A wait may run out before the thread has delivered. Up to 100 waits of 50 ms leave about
    // five seconds for it.
    for (int i = 0; i < 100 && !woken; ++i) {
        auto got = b->next_frame();
        woken = got.ok() && got->has_value();
    }
    // The thread uses local variables by reference, so it has to end before they do, whatever the
    // result.
    later.join();
    EXPECT_TRUE(woken);

    Fixture g({.content = Answer::error});
    auto idle = g.open();
    start = std::chrono::steady_clock::now();
    // An unavailable back-end has nothing to wait for. The call still takes the idle time of 33
    // ms, so a caller that polls in a loop doesn't spin.
    auto nothing = codec::next_frame(*idle);
    ASSERT_TRUE(nothing.ok());
    EXPECT_FALSE(nothing->has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 33ms);
}

// A frame handed back is filled again by a later sample: every byte of the new picture, nothing of the old one.
TEST(CaptureFrames, AHandedBackBufferCarriesTheNextPictureWhole) {
    Fixture f;
    auto b = f.open();
    auto* stream = f.fw->streams.at(0);
    // A row holds 12 bytes of pixels in a stride of 16, so a mistake with the padding would shift
    // the second row.
    ScriptedPixelBuffer first(3, 2, 16), second(3, 2, 16);
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 3; ++x) {
            // The first picture is made of 1 to 4, values that don't occur in the second, so any
            // byte left over from it would show.
            first.set_pixel(x, y, 1, 2, 3, 4);
            second.set_pixel(x, y, uint8_t(10 * x), uint8_t(10 * y), 200, 255);
        }
    stream->deliver(&first);
    auto frame = b->next_frame();
    ASSERT_TRUE(frame.ok() && frame->has_value());
    // The address is kept for comparison and not read through, because the frame is moved away in
    // the next step.
    const uint8_t* bytes = (*frame)->rgba.data();
    b->recycle(std::move(**frame));

    stream->deliver(&second);
    auto next = b->next_frame();
    ASSERT_TRUE(next.ok() && next->has_value());
    EXPECT_EQ((*next)->rgba.data(), bytes) << "the handed-back buffer was not reused";
    // Each pixel is 200, 10 * y, 10 * x, 255. The last one, at (2, 1), is therefore 200, 10, 20,
    // 255.
    EXPECT_EQ((*next)->rgba, (std::vector<uint8_t>{200, 0, 0, 255, 200, 0, 10, 255, 200, 0, 20, 255,  //
                                                   200, 10, 0, 255, 200, 10, 10, 255, 200, 10, 20, 255}));
}

TEST(CaptureFrames, SamplesWithoutAPictureAreIgnored) {
    Fixture f;
    auto b = f.open();
    auto* stream = f.fw->streams.at(0);
    // Each of the following buffers breaks one condition. Two rows of 8 bytes need 16, so a size
    // of 15 is one short; four pixels need 16 bytes, so a stride of 12 can't hold a row.
    ScriptedPixelBuffer good(2, 2, 8);
    ScriptedPixelBuffer unlockable(2, 2, 8);
    unlockable.lockable = false;
    ScriptedPixelBuffer no_base(2, 2, 8);
    no_base.no_base = true;
    ScriptedPixelBuffer empty(0, 2, 8);
    ScriptedPixelBuffer short_buffer(2, 2, 8);
    short_buffer.data_size_override = 15;
    ScriptedPixelBuffer narrow_stride(4, 2, 12);

    size_t from = logbuf::log_ring().entries().size();
    stream->deliver(&good, 1);  // an audio sample
    stream->deliver(nullptr);
    for (auto* px : {&unlockable, &no_base, &empty, &short_buffer, &narrow_stride}) stream->deliver(px);
    // These buffers were locked before the problem was found, so giving up has to unlock them as
    // well.
    EXPECT_EQ(no_base.unlocks, 1);
    EXPECT_EQ(short_buffer.unlocks, 1);
    auto frame = b->next_frame();
    ASSERT_TRUE(frame.ok());
    EXPECT_FALSE(frame->has_value());
    auto lines = lines_since(from);
    // More than one buffer has a broken layout, yet one line is logged, so a stream of bad samples
    // doesn't flood the log.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("inconsistent layout") != std::string::npos; }),
              1);
}

TEST(Conversion, SwapsRedAndBlueAndSkipsRowPadding) {
    const uint32_t w = 3, h = 2;
    const size_t stride = 16;  // 4 bytes of padding per row
    // The padding holds 0xEE, a value the pixels don't use, so copying it by mistake would be
    // noticed.
    std::vector<uint8_t> src(stride * h, 0xEE);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = src.data() + y * stride + x * 4;
            // Each channel has its own range, and alpha differs by row to show that it is passed
            // through. For x = 2, y = 1 the source is 21, 100, 202, 7 and the result 202, 100, 21,
            // 7.
            p[0] = uint8_t(10 * x + y), p[1] = 100, p[2] = uint8_t(200 + x), p[3] = uint8_t(y == 0 ? 255 : 7);
        }
    std::vector<uint8_t> dst(w * h * 4, 0);
    ASSERT_TRUE(convert_bgra_to_rgba(src, w, h, stride, dst.data()));
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t* q = dst.data() + (y * w + x) * 4;
            EXPECT_EQ(q[0], 200 + x);
            EXPECT_EQ(q[1], 100);
            EXPECT_EQ(q[2], 10 * x + y);
            EXPECT_EQ(q[3], y == 0 ? 255 : 7);
        }

    // Widths on both sides of the conversion's block size, against a pixel-by-pixel reference.
    for (uint32_t width : {1u, 15u, 16u, 17u, 37u, 64u}) {
        const uint32_t rows = 3;
        const size_t padded = size_t(width) * 4 + 12;
        std::vector<uint8_t> in(padded * rows);
        // Neighbouring bytes differ by 7 modulo 256, so a swapped or shifted byte doesn't go
        // unnoticed.
        for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i * 7 + 3);
        std::vector<uint8_t> out(size_t(width) * rows * 4), want(out.size());
        for (uint32_t y = 0; y < rows; ++y)
            for (uint32_t x = 0; x < width; ++x) {
                const uint8_t* p = in.data() + y * padded + x * 4;
                uint8_t* q = want.data() + (size_t(y) * width + x) * 4;
                q[0] = p[2], q[1] = p[1], q[2] = p[0], q[3] = p[3];
            }
        ASSERT_TRUE(convert_bgra_to_rgba(in, width, rows, padded, out.data()));
        EXPECT_EQ(out, want) << width;
    }

    struct Refused {
        uint32_t w, h;
        size_t stride, size;
    };
    // Three pixels need 12 bytes, so a stride of 11 is refused. A size of 31 would hold the
    // pixels, which end at byte 28, but full rows of 16 are required. With SIZE_MAX as the stride,
    // SIZE_MAX + 12 wraps to 11 and would seem to fit in 32, so the arithmetic has to guard
    // against overflow.
    const Refused refused[] = {{0, 2, 16, 32},          {3, 0, 16, 32},        {3, 2, 11, 32},
                               {3, 2, 16, 31},          {3, 2, SIZE_MAX, 32},  {0xFFFFFFFF, 2, 16, 32},
                               {2, 0xFFFFFFFF, 8, 64}};
    for (const auto& r : refused) {
        std::vector<uint8_t> bytes(r.size);
        std::vector<uint8_t> out(64, 0x55);
        EXPECT_FALSE(convert_bgra_to_rgba(bytes, r.w, r.h, r.stride, out.data())) << r.w << "x" << r.h;
        // A refusal must come before the first write, so the output keeps its filling.
        EXPECT_EQ(out, std::vector<uint8_t>(64, 0x55));
    }
}

TEST(Permission, PreflightOnFifteenAndTheProbeBelow) {
    Fixture f({}, "15.1");
    // From macOS 15 a clear refusal by the preflight is final, and no probe follows.
    f.fw->preflight = false;
    size_t content_before = f.fw->content_requests;
    auto denied = check_screen_capture_permission(f.frameworks());
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error().chain_text(), kScreenRecordingPermissionText);
    EXPECT_EQ(size_t(f.fw->content_requests), content_before);  // ScreenCaptureKit not probed

    f.fw->preflight = true;
    EXPECT_TRUE(check_screen_capture_permission(f.frameworks()).ok());
    // A positive preflight isn't enough. The displays are still probed, and an empty list turns
    // the result into the permission text.
    f.fw->script.displays.clear();
    size_t from = logbuf::log_ring().entries().size();
    EXPECT_EQ(check_screen_capture_permission(f.frameworks()).error().chain_text(), kScreenRecordingPermissionText);
    EXPECT_TRUE(any_line_ends_with(lines_since(from), "ScreenCaptureKit capability probe reported zero displays"));

    // With no preflight function the decision falls back to the probe, and the log says so.
    f.fw->preflight = std::nullopt;
    f.fw->script.displays = {{9, 1920, 1080}};
    from = logbuf::log_ring().entries().size();
    EXPECT_TRUE(check_screen_capture_permission(f.frameworks()).ok());
    EXPECT_TRUE(any_line_ends_with(lines_since(from), "symbol not found; falling back to SCShareableContent probe"));

    // The version is read anew at each check, so replacing the script changes it for the same
    // frameworks object.
    f.box.fake_tool("sw_vers", "echo 13.6");
    f.fw->preflight = false;  // not asked below 15
    EXPECT_TRUE(check_screen_capture_permission(f.frameworks()).ok());
    f.fw->script.content = Answer::error;
    from = logbuf::log_ring().entries().size();
    EXPECT_FALSE(check_screen_capture_permission(f.frameworks()).ok());
    EXPECT_TRUE(any_line_ends_with(
        lines_since(from),
        "ScreenCaptureKit capability probe failed reason=\"The operation could not be completed\""));
    // The count has no way to report an error, so a failed probe appears as 0 displays.
    EXPECT_EQ(shareable_display_count(f.frameworks()), 0u);
    f.fw->script.content = Answer::reply;
    EXPECT_EQ(shareable_display_count(f.frameworks()), 1u);
}

}  // namespace
}  // namespace tarq::platform::macos
