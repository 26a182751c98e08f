#include "tarq/agent_message.hpp"

#include "tarq/wire/family.hpp"

#include <iterator>
#include <utility>

namespace tarq {

namespace {

// The catalogue: each kind's member count, `device_id` right after the tag and `envelope` last, except where the
// kinds say otherwise (the greeting leads with its token and versions; the script kinds have neither).
constexpr size_t kMemberCounts[] = {6, 3, 4, 3, 6, 3, 5, 4, 6, 5, 7, 8, 4, 6, 8, 5, 7, 4, 3, 5,
                                    5, 6, 4, 4, 4, 3, 8, 8, 4, 5, 4, 7, 7, 6, 6, 9, 4, 7, 6};
static_assert(std::variant_size_v<AgentMessage::Kinds> == std::size(kMemberCounts));

template <size_t I>
constexpr bool follows_catalogue() {
    using K = std::variant_alternative_t<I, AgentMessage::Kinds>;
    constexpr auto fields = K::wire_fields();
    constexpr size_t n = std::tuple_size_v<decltype(fields)>;
    if (n != kMemberCounts[I]) return false;
    constexpr std::string_view first = std::get<0>(fields).key;
    constexpr std::string_view last = std::get<n - 1>(fields).key;
    if constexpr (std::is_same_v<K, AgentMessage::ScriptOutput> || std::is_same_v<K, AgentMessage::ScriptResult>)
        return first == "step_id" && last != "envelope";
    else if constexpr (std::is_same_v<K, AgentMessage::Hello>)
        return first == "device_token" && std::get<3>(fields).key == "device_id" && last == "envelope";
    else
        return first == "device_id" && last == "envelope";
}

static_assert([]<size_t... I>(std::index_sequence<I...>) {
    return (follows_catalogue<I>() && ...);
}(std::make_index_sequence<std::size(kMemberCounts)>{}));

}  // namespace

Result<AgentMessage> AgentMessage::deserialize(std::string_view text) { return wire::read_message<AgentMessage>(text); }

Status AgentMessage::serialize(std::string& out) const {
    wire::write_message(out, *this);
    return {};
}

std::string AgentMessage::to_json() const {
    std::string out;
    out.reserve(initial_buffer_size);
    wire::write_message(out, *this);
    return out;
}

void AgentMessage::fmt_debug(std::string& out) const { wire::debug_message(out, *this); }

std::string AgentMessage::debug() const { return wire::debug_text(*this); }

int AgentMessage::deserialize_tag(std::string_view tag) { return wire::KindTable<AgentMessage>::get().find(tag); }

std::string_view AgentMessage::tag() const { return wire::tag_of(*this); }

}  // namespace tarq
