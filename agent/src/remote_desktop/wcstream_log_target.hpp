// The log target of the files of `tarq::wcstream`, named once so that those files can be compiled together.
#pragma once

#include <string_view>

namespace tarq::wcstream {

inline constexpr std::string_view kTarget = "tarq_agent::wcstream";

}  // namespace tarq::wcstream
