/*
 * Passes each remote input event to the sink and logs failures without revealing typed or
 * clipboard text. The dispatcher makes the sink call, asks the failure record whether the error's
 * text is new to choose the log level, and returns the sink's status in either case.
 */
#include "remote_desktop/remote_desktop.hpp"

#include "logging/logging.hpp"

namespace tarq::remote_desktop {
namespace {

constexpr std::string_view kTarget = "tarq_agent::remote_desktop";

// Joins several lambdas into one visitor. A lambda for an exact type is preferred to a generic
// one.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// The null pointer is never read; its type alone selects the value set. The code's number is the
// index into the names.
std::string key_code_name(KeyCode code) {
    return std::string(wire_value_set(static_cast<KeyCode*>(nullptr)).names.at(static_cast<size_t>(code)));
}

}  // namespace

// Any kind without a branch of its own is printed in full by the last one, so a new kind that
// carries text needs its own branch here.
std::string redacted_debug(const InputEvent& event) {
    return std::visit(Overload{
                          [](const InputEvent::Key& k) {
                              return "Key { code: " + key_code_name(k.code) + ", down: " + (k.down ? "true" : "false") +
                                     ", text: <" + std::to_string(k.text.size()) + " bytes> }";
                          },
                          [](const InputEvent::ClipboardSet& c) {
                              return "ClipboardSet { text: <" + std::to_string(c.text.size()) + " bytes> }";
                          },
                          [](const InputEvent::InputText& t) {
                              return "InputText { text: <" + std::to_string(t.text.size()) + " bytes> }";
                          },
                          [&](const auto&) { return event.debug(); },
                      },
                      event.kind);
}

bool InputFailures::first(const Error& failure) {
    std::string text = failure.chain_text();
    std::lock_guard lock(mutex_);
    // Entries start at 1, so a text found here reaches at least 2 and the answer is false.
    if (auto it = met_.find(text); it != met_.end()) return ++it->second == 1;
    if (met_.size() < kRemembered) met_.emplace(std::move(text), 1);
    return true;
}

size_t InputFailures::times(const Error& failure) const {
    std::lock_guard lock(mutex_);
    auto it = met_.find(failure.chain_text());
    return it == met_.end() ? 1 : it->second;
}

Status dispatch_input(const InputSink& sink, const InputEvent& event, InputFailures* failures) {
    // There is no catch-all branch, so a new event kind does not compile until it is handled here.
    Status result = std::visit(
        Overload{
            [&](const InputEvent::PointerMove& e) { return sink.pointer_move(e.x, e.y); },
            [&](const InputEvent::PointerButton& e) { return sink.pointer_button(e.x, e.y, e.button, e.down); },
            [&](const InputEvent::PointerWheel& e) { return sink.pointer_wheel(e.x, e.y, e.dx, e.dy); },
            [&](const InputEvent::Key& e) { return sink.key(e.code, e.down, e.text); },
            [&](const InputEvent::ClipboardSet& e) { return sink.set_clipboard(e.text); },
            [&](const InputEvent::InputText& e) { return sink.input_text(e.text); },
        },
        event.kind);
    if (result.ok()) return result;
    // Without a failure record every failure is logged as a warning.
    if (failures == nullptr || failures->first(result.error())) {
        TARQ_WARN(kTarget, "dispatch_input: sink returned error", {"event", logging::debug(redacted_debug(event))},
                  {"error", result.error()});
    } else {
        TARQ_DEBUG(kTarget, "dispatch_input: sink returned error", {"event", logging::debug(redacted_debug(event))},
                   {"error", result.error()});
    }
    return result;
}

}  // namespace tarq::remote_desktop
