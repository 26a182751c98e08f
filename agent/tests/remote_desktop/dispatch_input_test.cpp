#include "remote_desktop/remote_desktop.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "logging/log_pipeline.hpp"
#include "logging/logbuf.hpp"
#include "testing/test_logging.hpp"

namespace tarq::remote_desktop {
namespace {

// Records each call as a line; fails every call when told to.
class RecordingSink final : public InputSink {
public:
    Status pointer_move(int32_t x, int32_t y) const override { return note("move " + xy(x, y)); }
    Status pointer_button(int32_t x, int32_t y, MouseButton b, bool down) const override {
        return note("button " + xy(x, y) + " " + std::to_string(int(b)) + (down ? " down" : " up"));
    }
    Status pointer_wheel(int32_t x, int32_t y, int32_t dx, int32_t dy) const override {
        return note("wheel " + xy(x, y) + " " + xy(dx, dy));
    }
    Status key(KeyCode code, bool down, const std::string& text) const override {
        return note("key " + std::to_string(int(code)) + (down ? " down " : " up ") + text);
    }
    Status set_clipboard(const std::string& text) const override { return note("clipboard " + text); }
    Result<std::optional<std::string>> get_clipboard() const override {
        calls.push_back("get clipboard");
        return std::optional<std::string>();
    }
    Status input_text(const std::string& text) const override { return note("text " + text); }

    bool fail = false;
    mutable std::vector<std::string> calls;

private:
    static std::string xy(int32_t a, int32_t b) { return std::to_string(a) + "," + std::to_string(b); }
    Status note(std::string call) const {
        calls.push_back(std::move(call));
        if (fail) return Error("sink refused");
        return {};
    }
};

TEST(DispatchInput, OneSinkCallPerEvent) {
    struct Case {
        InputEvent event;
        const char* call;
    };
    const Case cases[] = {
        {{InputEvent::PointerMove{1, 2, 5}}, "move 1,2"},
        {{InputEvent::PointerButton{3, 4, MouseButton::Right, true, std::nullopt}}, "button 3,4 3 down"},
        {{InputEvent::PointerButton{3, 4, MouseButton::X2, false, 9}}, "button 3,4 5 up"},
        {{InputEvent::PointerWheel{5, 6, -1, 7, std::nullopt}}, "wheel 5,6 -1,7"},
        {{InputEvent::Key{KeyCode::Printable, true, "q"}}, "key 41 down q"},
        {{InputEvent::Key{KeyCode::Escape, false, ""}}, "key 0 up "},
        {{InputEvent::ClipboardSet{"copied"}}, "clipboard copied"},
        {{InputEvent::InputText{"typed"}}, "text typed"},
    };
    for (const auto& c : cases) {
        RecordingSink sink;
        ASSERT_TRUE(dispatch_input(sink, c.event).ok());
        ASSERT_EQ(sink.calls.size(), 1u);
        EXPECT_EQ(sink.calls[0], c.call);
    }
}

TEST(DispatchInput, AFailureIsWarnedWithoutTheTextAndReturned) {
    testing::install_test_logging("info");
    RecordingSink sink;
    sink.fail = true;
    const InputEvent events[] = {{InputEvent::Key{KeyCode::Printable, true, "hunter2"}},
                                 {InputEvent::ClipboardSet{"hunter2 clipboard"}},
                                 {InputEvent::InputText{"hunter2 text"}},
                                 {InputEvent::PointerMove{10, 20, std::nullopt}}};
    const char* shown[] = {"Key { code: Printable, down: true, text: <7 bytes> }",
                           "ClipboardSet { text: <17 bytes> }", "InputText { text: <12 bytes> }",
                           "PointerMove { x: 10, y: 20, display_id: None }"};
    for (size_t i = 0; i < std::size(events); ++i) {
        auto before = logbuf::log_ring().entries().size();
        auto r = dispatch_input(sink, events[i]);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().chain_text(), "sink refused");
        auto entries = logbuf::log_ring().entries();
        ASSERT_EQ(entries.size(), before + 1);
        const auto& line = entries.back().line;
        EXPECT_TRUE(line.ends_with("WARN tarq_agent::remote_desktop: dispatch_input: sink returned error event=" +
                                   std::string(shown[i]) + " error=sink refused"))
            << line;
        EXPECT_EQ(line.find("hunter2"), std::string::npos);
    }
}

}  // namespace
}  // namespace tarq::remote_desktop
