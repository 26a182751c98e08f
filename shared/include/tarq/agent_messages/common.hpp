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

}  // namespace tarq::agent_messages
