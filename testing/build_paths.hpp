// Where a test program finds the checkout (TARQ_SOURCE_DIR) and the built executables (TARQ_BIN_DIR). The paths are
// compiled into one file of the test library, not into every test, so that a checkout in another folder gets the
// same compiler command for every test file and reuses the compiler cache's entries. Included into every test file.
#pragma once

namespace tarq::testing {

const char* source_dir();
const char* bin_dir();

}  // namespace tarq::testing
