// The log target of the files of `tarq::run`, named once so that those files can be compiled together.
#pragma once

#include <string_view>

namespace tarq::run {

inline constexpr std::string_view kTarget = "tarq_agent::run";

}  // namespace tarq::run
