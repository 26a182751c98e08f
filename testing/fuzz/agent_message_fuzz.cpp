// libFuzzer target: any byte string given to the agent-message reader (a console-session helper's line) yields a
// message or an error, never a crash, a hang or unbounded memory; a message that reads writes back to a text that
// reads again the same way, except a figure too large for an f32, which is written as null and then refused.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarq/agent_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto message = tarq::AgentMessage::deserialize(text);
    if (!message.ok()) return 0;
    std::string written;
    (void)message->serialize(written);
    auto again = tarq::AgentMessage::deserialize(written);
    if (!again.ok()) {
        if (again.error().message() == "invalid type: null, expected f32") return 0;
        std::abort();
    }
    std::string rewritten;
    (void)again->serialize(rewritten);
    if (rewritten != written) std::abort();
    (void)message->debug();
    return 0;
}
