// Opening the helper log file, which lives in a directory anyone can write ("/tmp"): every open refuses what an
// attacker could plant there instead of the log.
#pragma once

#include <filesystem>
#include <sys/types.h>
#include <vector>

namespace tarq::logging {

// Opens `path` with `flags` (O_NOFOLLOW, O_CLOEXEC and O_NONBLOCK added, O_NONBLOCK taken off again after the
// checks) only when it is a regular file with exactly one link (a hard link to another file passes O_NOFOLLOW) whose
// owner is one of `owners`; the open does not create. -1 otherwise, errno set (ELOOP, EMLINK, EPERM, EINVAL).
int open_log_checked(const std::filesystem::path& path, int flags, const std::vector<uid_t>& owners);

// The owners the helper log may have when this process opens it: this process's user, or root (the daemon creates
// it for the helpers).
std::vector<uid_t> own_log_owners();

}  // namespace tarq::logging
