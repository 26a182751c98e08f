// The daemon: the reconnecting server connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>

#include "session/session.hpp"
#include "tarq/error.hpp"

namespace tarq::run {

inline constexpr auto kInitialBackoff = std::chrono::seconds(1);
inline constexpr auto kMaxBackoff = std::chrono::seconds(60);

// The back-off after a failed session: doubled, capped at 60 s.
std::chrono::nanoseconds next_backoff(std::chrono::nanoseconds current);

// The `run` role, on the runtime. Absent `config` means the default path. Returns only with a failure: the
// configuration cannot be loaded.
boost::asio::awaitable<Status> run_agent(std::optional<std::filesystem::path> config);

// The same with the session's clock and collectors handed in (component tests).
boost::asio::awaitable<Status> run_agent(std::optional<std::filesystem::path> config, SessionOptions options);

}  // namespace tarq::run
