// The seam to the macOS frameworks the utilities call. On Linux the stand-ins answer as a Mac without these
// facilities would: no activity object, symbols looked up and not found.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tarq::platform::macos::system {

// NSActivityUserInitiated | NSActivityIdleDisplaySleepDisabled.
inline constexpr uint64_t kAppNapActivityOptions = 0x10000FFFFFFull;

// NSProcessInfo beginActivityWithOptions:reason:; the activity lasts while the returned token lives (may be null).
std::shared_ptr<void> begin_activity(uint64_t options, const std::string& reason);

// A function looked up at run time in the default symbol scope, or null.
void* lookup_symbol(const char* name);

}  // namespace tarq::platform::macos::system
