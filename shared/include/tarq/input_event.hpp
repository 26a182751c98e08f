// One remote input action of a remote desktop session, tagged by "kind" (also by its position, 0 to 5).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tarq/error.hpp"
#include "tarq/wire/describe.hpp"
#include "tarq/wire/family.hpp"

namespace tarq {

TARQ_WIRE_VALUE_SET(MouseButton, None, Left, Middle, Right, X1, X2)
TARQ_WIRE_VALUE_SET(KeyCode, Escape, F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12, Tab, CapsLock, ShiftLeft,
                    ShiftRight, ControlLeft, ControlRight, AltLeft, AltRight, MetaLeft, MetaRight, Enter, NumpadEnter,
                    Backspace, Delete, Insert, Home, End, PageUp, PageDown, ArrowUp, ArrowDown, ArrowLeft, ArrowRight,
                    PrintScreen, ScrollLock, Pause, NumLock, ContextMenu, Printable)

// Pointer positions run from 0 (left/top edge) to 65535 (right/bottom edge) of the display; any i32 is accepted.
struct InputEvent {
    struct PointerMove {
        int32_t x = 0;
        int32_t y = 0;
        std::optional<uint32_t> display_id;
        static constexpr std::string_view wire_name = "PointerMove";
        static constexpr auto wire_fields() {
            return std::tuple{wire::req("x", &PointerMove::x), wire::req("y", &PointerMove::y),
                              wire::opt_def("display_id", &PointerMove::display_id, wire::Absent::omit)};
        }
        friend bool operator==(const PointerMove&, const PointerMove&) = default;
    };
    struct PointerButton {
        int32_t x = 0;
        int32_t y = 0;
        MouseButton button = MouseButton::None;
        bool down = false;
        std::optional<uint32_t> display_id;
        static constexpr std::string_view wire_name = "PointerButton";
        static constexpr auto wire_fields() {
            return std::tuple{wire::req("x", &PointerButton::x), wire::req("y", &PointerButton::y),
                              wire::req("button", &PointerButton::button), wire::req("down", &PointerButton::down),
                              wire::opt_def("display_id", &PointerButton::display_id, wire::Absent::omit)};
        }
        friend bool operator==(const PointerButton&, const PointerButton&) = default;
    };
    struct PointerWheel {
        int32_t x = 0;
        int32_t y = 0;
        int32_t dx = 0;  // horizontal scroll, in pixels
        int32_t dy = 0;  // vertical scroll, in pixels
        std::optional<uint32_t> display_id;
        static constexpr std::string_view wire_name = "PointerWheel";
        static constexpr auto wire_fields() {
            return std::tuple{wire::req("x", &PointerWheel::x), wire::req("y", &PointerWheel::y),
                              wire::req("dx", &PointerWheel::dx), wire::req("dy", &PointerWheel::dy),
                              wire::opt_def("display_id", &PointerWheel::display_id, wire::Absent::omit)};
        }
        friend bool operator==(const PointerWheel&, const PointerWheel&) = default;
    };
    struct Key {
        KeyCode code = KeyCode::Escape;
        bool down = false;
        std::string text;  // the character typed when `code` is Printable; ignored otherwise
        static constexpr std::string_view wire_name = "Key";
        static constexpr auto wire_fields() {
            return std::tuple{wire::req("code", &Key::code), wire::req("down", &Key::down),
                              wire::req("text", &Key::text)};
        }
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct ClipboardSet {
        std::string text;
        static constexpr std::string_view wire_name = "ClipboardSet";
        static constexpr auto wire_fields() { return std::tuple{wire::req("text", &ClipboardSet::text)}; }
        friend bool operator==(const ClipboardSet&, const ClipboardSet&) = default;
    };
    struct InputText {
        std::string text;
        static constexpr std::string_view wire_name = "InputText";
        static constexpr auto wire_fields() { return std::tuple{wire::req("text", &InputText::text)}; }
        friend bool operator==(const InputText&, const InputText&) = default;
    };

    using Kinds = std::variant<PointerMove, PointerButton, PointerWheel, Key, ClipboardSet, InputText>;
    static constexpr std::string_view family_name = "InputEvent";
    static constexpr std::string_view tag_key = "kind";
    static constexpr bool nested = true;

    Kinds kind;

    friend bool operator==(const InputEvent&, const InputEvent&) = default;

    // Reads one event (object or array form) from a member value.
    static Result<InputEvent> deserialize(wire::Value& v);
    // The kind's position named by a "kind" value: its tag, or the position as a non-negative integer.
    static Result<size_t> deserialize_tag(const wire::Value& tag);
    // Reads the member "events": a JSON array of events; the first bad element fails the whole list.
    static Result<std::vector<InputEvent>> deserialize_list(wire::Value& v);
    // Appends the event as one JSON object, "kind" first.
    void serialize(std::string& out) const;
    // Appends the member `,"events":[...]`.
    static void serialize_list(std::string& out, const std::vector<InputEvent>& events);
    // "PointerMove { x: 1, y: 2, display_id: None }".
    void fmt_debug(std::string& out) const;
    std::string debug() const;
};

}  // namespace tarq
