// libFuzzer target: any byte string as the body of the server's enrollment answer yields the device's identity or
// an error, never a crash, a hang or unbounded memory.
#include <cstdint>
#include <string_view>

#include "enrollment/enrollment_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    (void)tarq::enrollment::read_redeem_response(body);
    return 0;
}
