// Running a command-line tool for its output, and splitting that output into lines, the way the collectors and the
// patch scan read `ifconfig`, `brew`, `dscl` and `softwareupdate`.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/child_process.hpp"

namespace tarq::platform {

// The deadline of the inventory's tools (ifconfig, brew list, dscl): generous, so that only a hung tool meets it and
// the report goes out without that tool's part.
inline constexpr std::chrono::seconds kInventoryToolDeadline{120};

// The tool's standard output decoded as UTF-8 (invalid sequences replaced) when it started and exited with 0 within
// `deadline` (then its whole process group is killed) and within the output limit.
std::optional<std::string> tool_stdout(const std::string& program, std::vector<std::string> args,
                                       std::chrono::milliseconds deadline = kInventoryToolDeadline);

// Lines split at line feeds, one carriage return before each dropped, each trimmed of white space.
std::vector<std::string_view> trimmed_lines(std::string_view text);

// White-space-separated tokens.
std::vector<std::string_view> tokens(std::string_view text);

}  // namespace tarq::platform
