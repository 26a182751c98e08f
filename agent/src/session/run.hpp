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
// A failed session that lasted this long was a working link: the wait after its loss starts again from 1 s.
inline constexpr auto kStableSessionTime = std::chrono::seconds(60);

// The back-off after a failed session: doubled, capped at 60 s.
std::chrono::nanoseconds next_backoff(std::chrono::nanoseconds current);
// The wait before the next session after one that failed after `lasted`, with `current` the back-off so far.
std::chrono::nanoseconds backoff_after_failure(std::chrono::nanoseconds current, std::chrono::nanoseconds lasted);

// The `run` role, on the runtime. Absent `config` means the default path. Returns only with a failure: the
// configuration cannot be loaded.
boost::asio::awaitable<Status> run_agent(std::optional<std::filesystem::path> config);

// The same with the session's clock and collectors handed in (component tests).
boost::asio::awaitable<Status> run_agent(std::optional<std::filesystem::path> config, SessionOptions options);

}  // namespace tarq::run
