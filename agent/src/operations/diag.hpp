// The diagnostic snapshot printed for support requests.
#pragma once

#include "tarq/error.hpp"

namespace tarq::diag {

// The `diag` role: prints the JSON snapshot on standard output.
Status print_diagnostics();

}  // namespace tarq::diag
