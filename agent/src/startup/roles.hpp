// Entry points start-up calls in modules of their own; each module includes this header so the signature is checked.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>

#include "tarq/error.hpp"

namespace tarq::enrollment {

// The `enroll` role, on the runtime. `support_mode` is the option's text as given ("persistent" by default).
boost::asio::awaitable<Status> enroll_device(std::string server, std::string code,
                                             std::optional<std::filesystem::path> config, std::string support_mode);

}  // namespace tarq::enrollment

namespace tarq::roles {

// Start-up's early load for `run`: the configuration at `path` loaded once (with everything a load does to the file
// and the keychain), giving its `log_filter`. Any failure gives none and says nothing: logging does not exist yet.
std::optional<std::string> load_log_filter(const std::filesystem::path& path);

}  // namespace tarq::roles
