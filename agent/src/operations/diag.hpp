// The diagnostic snapshot printed for support requests: machine and build identity, whether the process runs as
// root, the configuration (its token hidden) and the tail of a log file. It contacts no server.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "tarq/error.hpp"

namespace tarq::diag {

inline constexpr size_t kLogTailLines = 50;
// Only this much of the end of the log is read; the lines are taken from it.
inline constexpr size_t kLogTailBytes = 64 * 1024;
inline constexpr std::string_view kRedacted = "<redacted>";

// The `diag` role: prints the JSON snapshot on standard output. Always succeeds unless standard output fails.
Status print_diagnostics();

// The snapshot as printed (pretty JSON, members in byte order, a final line feed).
std::string diagnostics_document();

// The last kLogTailLines lines of the log at `path`. Empty unless it is a regular file owned by root or by the account
// the agent runs as, with a single link (a symbolic link there is not followed, so neither kind of planted link can
// show another root-readable file), and its tail is UTF-8.
std::vector<std::string> log_tail(const std::filesystem::path& path);

}  // namespace tarq::diag
