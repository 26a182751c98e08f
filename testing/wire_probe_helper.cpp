// Probe registrations for the desktop helper's channel.
#include "testing/wire_probe_types.hpp"
#include "tarq/helper_protocol.hpp"

namespace tarq::testing {

void register_helper_types(ProbeTable& t) {
    add_family<HelperRequest>(t);
    add_family<HelperResponse>(t);
}

}  // namespace tarq::testing
