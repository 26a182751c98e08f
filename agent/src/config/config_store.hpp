// The steps that the configuration load and save share: directory and file checks, the checked open, the
// directory flush. Each returns nothing or an error whose text is one of the fixed check texts or a system error.
#pragma once

#include <filesystem>

#include "tarq/error.hpp"

namespace tarq::config_store {

// A parent directory whose last component is "tarq" in any letter case.
bool is_dedicated_config_dir(const std::filesystem::path& dir);

Status check_config_parent_dir(const std::filesystem::path& dir);
Status secure_dedicated_config_dir(const std::filesystem::path& dir);
Status secure_config_fd(int fd);
Status open_config_checked(const std::filesystem::path& path);
void sync_parent_dir(const std::filesystem::path& path);

}  // namespace tarq::config_store
