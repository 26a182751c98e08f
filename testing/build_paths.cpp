#include "testing/build_paths.hpp"

namespace tarq::testing {

const char* source_dir() { return TARQ_BUILD_SOURCE_DIR; }
const char* bin_dir() { return TARQ_BUILD_BIN_DIR; }

}  // namespace tarq::testing
