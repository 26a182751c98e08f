// One server session: connect, greet, serve the report timers and the server's messages, clean up.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "config/config.hpp"
#include "net/ws_client.hpp"
#include "session/reports.hpp"
#include "tarq/error.hpp"

namespace tarq::run {

// The server's agent endpoint: trailing "/" removed, http(s) turned into ws(s), "/api/agents/connect" appended.
std::string agent_connect_url(std::string_view server_url);

// What a session runs with besides its configuration: each session holds its own share, so nothing it reads can go
// before it ends.
struct SessionOptions {
    std::shared_ptr<clock::Clock> clock = clock::steady_share();
    Collectors collectors = default_collectors();
};

// Success for a clean end (the server's close frame, outbound queue closed); an error when connecting or greeting
// fails, the read stream breaks (a bad frame, the idle limit, a connection lost without a close frame), a write
// fails or makes no progress, or the server sent `rejected` (a ServerRejected). Everything it reads is its own copy.
boost::asio::awaitable<Status> run_session(std::filesystem::path config_path, AgentConfig config,
                                           SessionOptions options = {});

// Test seams of the server connection's dead-link limits (ws::kIdleTimeout, ws::kWriteStallTimeout), in
// milliseconds; see clock::shortened_by_env.
inline constexpr std::string_view kIdleTimeoutEnv = "TARQ_SERVER_IDLE_TIMEOUT_MS";
inline constexpr std::string_view kWriteStallEnv = "TARQ_SERVER_WRITE_STALL_MS";

// The daemon's connection limits: the defaults, with the test seams above applied.
ws::Limits daemon_link_limits();

// Time the pump is given to drain at session end before it is aborted.
inline constexpr auto kPumpGrace = std::chrono::milliseconds(250);
// Delay before a helper still registered at session end is killed.
inline constexpr auto kHelperKillDelay = std::chrono::seconds(5);

}  // namespace tarq::run
