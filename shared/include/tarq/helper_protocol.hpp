// The desktop helper's channel: the daemon's requests and the helper's responses, one compact JSON object per line,
// tagged by "type". The daemon sends only `query_permissions`; the helper understands every request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarq/error.hpp"
#include "tarq/input_event.hpp"
#include "tarq/remote_desktop.hpp"
#include "tarq/wire/describe.hpp"

namespace tarq {

struct HelperRequest {
    struct SessionStart {
        std::string session_id;
        static constexpr std::string_view wire_name = "SessionStart";
        static constexpr auto wire_fields() { return std::tuple{wire::req("session_id", &SessionStart::session_id)}; }
    };
    struct SessionStop {
        std::string session_id;
        static constexpr std::string_view wire_name = "SessionStop";
        static constexpr auto wire_fields() { return std::tuple{wire::req("session_id", &SessionStop::session_id)}; }
    };
    struct ListDisplays {
        static constexpr std::string_view wire_name = "ListDisplays";
        static constexpr auto wire_fields() { return std::tuple{}; }
    };
    struct SelectDisplay {
        uint32_t display_id = 0;
        static constexpr std::string_view wire_name = "SelectDisplay";
        static constexpr auto wire_fields() { return std::tuple{wire::req("display_id", &SelectDisplay::display_id)}; }
    };
    struct Input {
        std::vector<InputEvent> events;
        static constexpr std::string_view wire_name = "Input";
        static constexpr auto wire_fields() { return std::tuple{wire::req("events", &Input::events)}; }
    };
    struct ClipboardSet {
        std::string text;
        static constexpr std::string_view wire_name = "ClipboardSet";
        static constexpr auto wire_fields() { return std::tuple{wire::req("text", &ClipboardSet::text)}; }
    };
    struct ClipboardGet {
        static constexpr std::string_view wire_name = "ClipboardGet";
        static constexpr auto wire_fields() { return std::tuple{}; }
    };
    struct QueryPermissions {
        static constexpr std::string_view wire_name = "QueryPermissions";
        static constexpr auto wire_fields() { return std::tuple{}; }
    };
    struct Shutdown {
        static constexpr std::string_view wire_name = "Shutdown";
        static constexpr auto wire_fields() { return std::tuple{}; }
    };

    using Kinds = std::variant<SessionStart, SessionStop, ListDisplays, SelectDisplay, Input, ClipboardSet,
                               ClipboardGet, QueryPermissions, Shutdown>;
    static constexpr std::string_view family_name = "HelperRequest";
    // The desktop helper reports every reading error of a line with its position.
    static constexpr bool member_errors_positioned = true;
    static constexpr std::string_view tag_key = "type";

    Kinds kind;

    // One line's text (its line ending removed) to a request.
    static Result<HelperRequest> deserialize(std::string_view text);
    // The kind's position named by a "type" value: a JSON string equal to a tag, byte for byte.
    static Result<size_t> deserialize_tag(const wire::Value& tag);
    // Appends the compact JSON text, without a line feed.
    void serialize(std::string& out) const;
    std::string to_json() const;
    void fmt_debug(std::string& out) const;
    std::string debug() const;

    template <class K>
    const K* get() const { return std::get_if<K>(&kind); }
};

struct HelperResponse {
    struct Ack {
        static constexpr std::string_view wire_name = "Ack";
        static constexpr auto wire_fields() { return std::tuple{}; }
    };
    struct Displays {
        std::vector<DisplayInfo> displays;
        static constexpr std::string_view wire_name = "Displays";
        static constexpr auto wire_fields() { return std::tuple{wire::req("displays", &Displays::displays)}; }
    };
    struct Clipboard {
        std::optional<std::string> text;  // none: no text (written as null)
        static constexpr std::string_view wire_name = "Clipboard";
        static constexpr auto wire_fields() {
            return std::tuple{wire::opt("text", &Clipboard::text, wire::Absent::null)};
        }
    };
    struct Permissions {
        PermissionState state;
        static constexpr std::string_view wire_name = "Permissions";
        static constexpr auto wire_fields() { return std::tuple{wire::req("state", &Permissions::state)}; }
    };
    struct Error {
        std::string message;
        static constexpr std::string_view wire_name = "Error";
        static constexpr auto wire_fields() { return std::tuple{wire::req("message", &Error::message)}; }
    };

    using Kinds = std::variant<Ack, Displays, Clipboard, Permissions, Error>;
    static constexpr std::string_view family_name = "HelperResponse";
    // The desktop helper reports every reading error of a line with its position.
    static constexpr bool member_errors_positioned = true;
    static constexpr std::string_view tag_key = "type";

    Kinds kind;

    static Result<HelperResponse> deserialize(std::string_view text);
    static Result<size_t> deserialize_tag(const wire::Value& tag);
    void serialize(std::string& out) const;
    std::string to_json() const;
    // "Ack", "Permissions { state: PermissionState { ... } }".
    void fmt_debug(std::string& out) const;
    std::string debug() const;

    template <class K>
    const K* get() const { return std::get_if<K>(&kind); }
};

}  // namespace tarq
