// The daemon: the reconnecting server connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "session/session.hpp"
#include "tarq/error.hpp"

namespace tarq::run {

inline constexpr auto kInitialBackoff = std::chrono::seconds(1);
inline constexpr auto kMaxBackoff = std::chrono::seconds(60);
// A session that lasted this long was a working link: the next one follows at once after its close frame, or after
// 1 s after its failure. One that ended sooner, however it ended, meets the back-off.
inline constexpr auto kStableSessionTime = std::chrono::seconds(60);
// Each wait is spread by up to this share of it either way, so that a fleet that lost its server does not come
// back in one instant.
inline constexpr double kBackoffJitter = 0.2;
// Test seam of kStableSessionTime, in milliseconds; see clock::shortened_by_env.
inline constexpr std::string_view kStableSessionEnv = "TARQ_STABLE_SESSION_MS";

// The back-off after a session that had to wait: doubled, capped at 60 s.
std::chrono::nanoseconds next_backoff(std::chrono::nanoseconds current);
// The back-off before the wait that follows a session that lasted `lasted`, with `current` the back-off so far.
std::chrono::nanoseconds backoff_after_session(std::chrono::nanoseconds current, std::chrono::nanoseconds lasted,
                                               std::chrono::nanoseconds stable = kStableSessionTime);
// The wait for a back-off of `backoff` with `random` a uniformly drawn number: within kBackoffJitter of it either
// way, in whole milliseconds.
std::chrono::milliseconds jittered_wait(std::chrono::nanoseconds backoff, uint32_t random);
// A number from the operating system's random source; none when it fails.
std::optional<uint32_t> os_random();

// The `run` role, on the runtime. Absent `config` means the default path. It first takes the daemon lock
// (session/daemon_lock.hpp), held until it returns. Returns with a failure when another daemon holds that lock, when
// the configuration cannot be loaded, and with success after SIGTERM or SIGINT, once the session has ended with a close
// frame and every child process has been sent SIGKILL.
boost::asio::awaitable<Status> run_agent(std::optional<std::filesystem::path> config);

// The same with the session's clock and collectors handed in (component tests); returns with success once
// `options.stop` is requested.
boost::asio::awaitable<Status> run_agent(std::optional<std::filesystem::path> config, SessionOptions options);

}  // namespace tarq::run
