#include "tarq/server_message.hpp"

#include "tarq/wire/family.hpp"

namespace tarq {

Result<ServerMessage> ServerMessage::deserialize(std::string_view text) { return wire::read_message<ServerMessage>(text); }

Result<ServerMessage> ServerMessage::deserialize(std::string_view text, std::string_view& kind_read) {
    return wire::read_message<ServerMessage>(text, &kind_read);
}

Status ServerMessage::serialize(std::string& out) const {
    wire::write_message(out, *this);
    return {};
}

std::string ServerMessage::to_json() const {
    std::string out;
    wire::write_message(out, *this);
    return out;
}

void ServerMessage::fmt_debug(std::string& out) const { wire::debug_message(out, *this); }

std::string ServerMessage::debug() const { return wire::debug_text(*this); }

std::string_view ServerMessage::tag() const { return wire::tag_of(*this); }

}  // namespace tarq
