// Zeroing of buffers that held a credential (used length, then the whole capacity), before they are released.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarq {

void wipe(std::string& text);
void wipe(std::vector<std::uint8_t>& bytes);

}  // namespace tarq
