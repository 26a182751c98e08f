// The log target of the files of `tarq::run`, named once so that those files can be compiled together.
#pragma once

#include <string_view>

#include "logging/logging.hpp"

namespace tarq::run {

inline constexpr std::string_view kTarget = logging::kRunTarget;

}  // namespace tarq::run
