// The log target of the files of `tarq::macos_helper`, named once so that those files can be compiled together.
#pragma once

#include <string_view>

namespace tarq::macos_helper {

inline constexpr std::string_view kTarget = "tarq_agent::macos_helper";

}  // namespace tarq::macos_helper
