// The daemon: the reconnecting server connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>

#include "tarq/error.hpp"

namespace tarq::run {

// The `run` role, on the runtime. Absent `config` means the default path. Returns only with a failure.
boost::asio::awaitable<Status> run_agent(std::optional<std::filesystem::path> config);

}  // namespace tarq::run
