// Probe registrations for the agent messages.
#include "tarq/agent_message.hpp"
#include "testing/wire_probe_types.hpp"

namespace tarq::testing {

void register_agent_types(ProbeTable& t) { add_family<AgentMessage>(t); }

}  // namespace tarq::testing
