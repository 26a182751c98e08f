// libFuzzer target: any byte string given to the server-message reader yields a message or an error, never a
// crash, a hang or unbounded memory; a message that reads writes back to a text that reads again the same way.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarq/server_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto message = tarq::ServerMessage::deserialize(text);
    if (!message.ok()) return 0;
    std::string written;
    (void)message->serialize(written);
    auto again = tarq::ServerMessage::deserialize(written);
    if (!again.ok()) std::abort();
    std::string rewritten;
    (void)again->serialize(rewritten);
    if (rewritten != written) std::abort();
    (void)message->debug();
    return 0;
}
