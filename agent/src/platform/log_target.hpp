// The log target of the files of `tarq::platform::macos`, named once so that those files can be compiled together.
#pragma once

#include <string_view>

namespace tarq::platform::macos {

inline constexpr std::string_view kTarget = "tarq_agent::platform::macos";

}  // namespace tarq::platform::macos
