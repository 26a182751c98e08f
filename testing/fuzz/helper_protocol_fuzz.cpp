// libFuzzer target: any byte string read as a desktop-helper line, both as a request (the helper's side) and as a
// response (the daemon's side), yields a message or an error, never a crash, a hang or unbounded memory; a message
// that reads writes back to a text that reads again and writes the same way.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarq/helper_protocol.hpp"

namespace {

template <class Message>
void read_and_round_trip(std::string_view text) {
    auto message = Message::deserialize(text);
    if (!message.ok()) return;
    std::string written;
    message->serialize(written);
    auto again = Message::deserialize(written);
    if (!again.ok()) std::abort();
    std::string rewritten;
    again->serialize(rewritten);
    if (rewritten != written) std::abort();
    (void)message->debug();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    read_and_round_trip<tarq::HelperRequest>(text);
    read_and_round_trip<tarq::HelperResponse>(text);
    return 0;
}
