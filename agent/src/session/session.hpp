// One server session: connect, greet, serve the report timers and the server's messages, clean up.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "config/config.hpp"
#include "net/ws_client.hpp"
#include "session/reports.hpp"
#include "session/result_store.hpp"
#include "session/running_orders.hpp"
#include "tarq/error.hpp"

namespace tarq::run {

// The server's agent endpoint: "/api/agents/connect" joined to the URL's path (url::join), http(s) in any letter case
// turned into ws(s).
std::string agent_connect_url(std::string_view server_url);

// A stop of the daemon asked for from outside (SIGTERM, SIGINT): the session in progress ends with a close frame and
// no other follows. Any thread may ask; whoever waits for it subscribes a wake-up, which runs on the asking thread.
class StopRequest {
public:
    StopRequest();
    void request();
    bool requested() const;
    // Runs `wake` when a stop is asked for (at once when it already was), for as long as the subscription is held.
    [[nodiscard]] std::shared_ptr<void> subscribe(std::function<void()> wake);

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// What a session runs with besides its configuration: each session holds its own share, so nothing it reads can go
// before it ends.
struct SessionOptions {
    std::shared_ptr<clock::Clock> clock = clock::steady_share();
    Collectors collectors = default_collectors();
    std::shared_ptr<StopRequest> stop;  // none: the session ends only by its link
    // What sessions could not send, for the next: shared by every session of one run.
    std::shared_ptr<ResultStore> kept_results = std::make_shared<ResultStore>(clock, ResultStore::daemon_limits());
    // The orders whose work runs, each owed its answer: shared by every session of one run.
    std::shared_ptr<RunningOrders> orders = std::make_shared<RunningOrders>();
};

// Success for a clean end (the server's close frame, outbound queue closed); an error when connecting or greeting
// fails, the read stream breaks (a bad frame, the idle limit, a connection lost without a close frame), a write
// fails or makes no progress, or the server sent `rejected` (a ServerRejected). Everything it reads is its own copy.
boost::asio::awaitable<Status> run_session(std::filesystem::path config_path, AgentConfig config,
                                           SessionOptions options = {});

// Test seams of the server connection's dead-link limits (ws::kIdleTimeout, ws::kWriteStallTimeout,
// ws::kMessageDeadline), in milliseconds; see clock::shortened_by_env.
inline constexpr std::string_view kIdleTimeoutEnv = "TARQ_SERVER_IDLE_TIMEOUT_MS";
inline constexpr std::string_view kWriteStallEnv = "TARQ_SERVER_WRITE_STALL_MS";
inline constexpr std::string_view kMessageDeadlineEnv = "TARQ_SERVER_MESSAGE_DEADLINE_MS";

// The daemon's connection limits: the defaults, with the test seams above applied.
ws::Limits daemon_link_limits();

// Time the pump is given to drain at session end before it is aborted.
inline constexpr auto kPumpGrace = std::chrono::milliseconds(250);
// Delay before a helper still registered at session end is killed.
inline constexpr auto kHelperKillDelay = std::chrono::seconds(5);
// How long a session that ends for a stop waits for the server to answer its close frame.
inline constexpr auto kStopCloseGrace = std::chrono::seconds(2);

}  // namespace tarq::run
