// Patch records shared by the patch scan, the patch queue and their messages.
#pragma once

#include <string>

namespace tarq::patching {

// The default of a pending patch's `source`.
inline std::string default_source() { return "native"; }

}  // namespace tarq::patching
