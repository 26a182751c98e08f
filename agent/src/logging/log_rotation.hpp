// Size-based rotation of the helper log file into zstd archives beside it, and the thread that repeats it.
#pragma once

#include <filesystem>
#include <string>

#include "tarq/error.hpp"

namespace tarq::logging {

inline constexpr std::uintmax_t kRotateAboveBytes = 8 * 1024 * 1024;

// The archive's file name: "{name}.{stamp}-{uuid}.zst" for the log file's name, the UTC time and a random UUID;
// an error when the system has no random bytes to give.
Result<std::string> archive_name(const std::filesystem::path& log_path);

// Moves the file's contents into a new archive and empties it when it is larger than 8 MiB. True when rotated;
// false when it is not large enough or does not exist.
Result<bool> rotate_log_file(const std::filesystem::path& path);

// For the helper roles: rotate the helper log once, then every 300 s on a thread of its own. Once per process;
// does nothing when `enabled` is false. A rotation that fails, or a thread the system refuses, is logged (WARN) and
// the helper carries on.
void start_helper_log_maintenance(bool enabled);

[[noreturn]] void log_maintenance_loop(const std::filesystem::path& path);

}  // namespace tarq::logging
