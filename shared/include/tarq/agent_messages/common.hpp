// What every agent message kind shares: its `envelope` member, last in the kind, stamped at reading when absent.
#pragma once

#include <string>
#include <string_view>

#include "tarq/envelope.hpp"
#include "tarq/wire/describe.hpp"

namespace tarq::agent_messages {

// The `envelope` member of a kind: always written, an envelope stamped with the time of reading when absent.
template <class K>
constexpr auto envelope_field(Envelope K::*m) {
    return wire::def("envelope", m);
}

// A required closed value of a kind: its wire string, the single-key object, or its position as an integer.
template <class K, class E>
constexpr auto closed_value(std::string_view key, E K::*m) {
    return wire::req(key, m).with_index();
}

}  // namespace tarq::agent_messages
