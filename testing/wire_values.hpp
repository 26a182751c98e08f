// Reading the agent's frames in a test: a frame as a JSON value, and a member of a value as text or flag, with a
// placeholder that names the member when it is missing (so a failed comparison says what was absent).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tarq/wire/json.hpp"
#include "testing/ws_server.hpp"

namespace tarq::testing {

// The frame's JSON value; a frame that is not JSON fails the test and reads as null.
inline wire::Value frame_json(const WsFrame& f) {
    auto v = wire::parse(f.data);
    if (!v.ok()) {
        ADD_FAILURE() << "not a JSON frame: " << f.data;
        return wire::Value();
    }
    return *v;
}

inline std::string text_member(const wire::Value& v, std::string_view key) {
    const auto* m = v.is_object() ? v.find(key) : nullptr;
    return m != nullptr && m->is_string() ? m->as_string() : "<missing " + std::string(key) + ">";
}

inline bool flag_member(const wire::Value& v, std::string_view key) {
    const auto* m = v.is_object() ? v.find(key) : nullptr;
    return m != nullptr && m->kind() == wire::Value::Kind::boolean && m->as_bool();
}

}  // namespace tarq::testing
