#include "tarq/input_event.hpp"

#include "tarq/wire/family.hpp"

namespace tarq {

Result<InputEvent> InputEvent::deserialize(wire::Value& v) { return wire::read_nested<InputEvent>(v); }

Result<size_t> InputEvent::deserialize_tag(const wire::Value& tag) {
    TARQ_TRY_ASSIGN(int index, wire::read_nested_tag<InputEvent>(tag));
    return static_cast<size_t>(index);
}

Result<std::vector<InputEvent>> InputEvent::deserialize_list(wire::Value& v) {
    return wire::Codec<std::vector<InputEvent>>::read(v);
}

void InputEvent::serialize(std::string& out) const { wire::write_message(out, *this); }

void InputEvent::serialize_list(std::string& out, const std::vector<InputEvent>& events) {
    wire::write_member(out, "events", events);
}

void InputEvent::fmt_debug(std::string& out) const { wire::debug_message(out, *this); }

std::string InputEvent::debug() const { return wire::debug_text(*this); }

}  // namespace tarq
