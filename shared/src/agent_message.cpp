#include "tarq/agent_message.hpp"

#include "tarq/wire/family.hpp"

namespace tarq {

static_assert(std::variant_size_v<AgentMessage::Kinds> == 39);

Result<AgentMessage> AgentMessage::deserialize(std::string_view text) { return wire::read_message<AgentMessage>(text); }

Status AgentMessage::serialize(std::string& out) const {
    wire::write_message(out, *this);
    return {};
}

std::string AgentMessage::to_json() const {
    std::string out;
    out.reserve(128);
    wire::write_message(out, *this);
    return out;
}

void AgentMessage::fmt_debug(std::string& out) const { wire::debug_message(out, *this); }

std::string AgentMessage::debug() const { return wire::debug_text(*this); }

int AgentMessage::deserialize_tag(std::string_view tag) { return wire::KindTable<AgentMessage>::get().find(tag); }

std::string_view AgentMessage::tag() const { return wire::tag_of(*this); }

}  // namespace tarq
