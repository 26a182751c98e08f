#include "operations/diag.hpp"

namespace tarq::diag {

Status print_diagnostics() { return Error("diag is not available in this build"); }

}  // namespace tarq::diag
