#include "session/run.hpp"

#include <boost/asio/this_coro.hpp>

#include "config/config.hpp"
#include "logging/logging.hpp"
#include "session/dispatch.hpp"
#include "session/format.hpp"
#include "common/runtime.hpp"
#include "session/standin_session_services.hpp"
#include "session/log_target.hpp"

namespace tarq::run {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> sleep_for(clock::Clock& clock, std::chrono::nanoseconds d) {
    auto timer = clock.make_timer(co_await asio::this_coro::executor);
    auto deadline = clock.now() + std::chrono::duration_cast<clock::Duration>(d);
    while (clock.now() < deadline) {
        timer->expires_at(deadline);
        co_await timer->wait();
    }
}

// One session; a panic inside it counts as its failure.
asio::awaitable<Status> guarded_session(std::filesystem::path path, AgentConfig config, SessionOptions options) {
    // Arguments are made outside co_await expressions: g++ 12 may destroy their temporaries twice.
    auto session = run_session(std::move(path), std::move(config), std::move(options));
    std::variant<Status, crashlog::Panicked> outcome = co_await runtime::guard(std::move(session));
    if (auto* panicked = std::get_if<crashlog::Panicked>(&outcome))
        co_return Error("session task panicked: " + panicked->message);
    co_return std::get<Status>(std::move(outcome));
}

}  // namespace

std::chrono::nanoseconds next_backoff(std::chrono::nanoseconds current) {
    return std::min<std::chrono::nanoseconds>(current * 2, kMaxBackoff);
}

std::chrono::nanoseconds backoff_after_failure(std::chrono::nanoseconds current, std::chrono::nanoseconds lasted) {
    return lasted >= kStableSessionTime ? std::chrono::nanoseconds(kInitialBackoff) : current;
}

asio::awaitable<Status> run_agent(std::optional<std::filesystem::path> config) {
    auto task = run_agent(std::move(config), SessionOptions{});
    co_return co_await std::move(task);
}

asio::awaitable<Status> run_agent(std::optional<std::filesystem::path> config_option, SessionOptions options) {
    const std::filesystem::path path = config_option.value_or(default_config_path());
    auto loaded = load_agent_config(path);
    if (!loaded.ok()) co_return std::move(loaded).error().context("loading config from " + path.string());
    const AgentConfig config = std::move(loaded).value();

    if (config.support_mode == SupportMode::ad_hoc)
        TARQ_INFO(kTarget,
                  "starting in ad-hoc support mode; will self-uninstall only when the end user ends the session from "
                  "the on-screen banner");
    update::remove_stale_artifact();
    TARQ_INFO(kTarget, "tarq-agent starting", {"device_id", config.device_id}, {"server", config.server_url},
              {"build_id", kBuildId});

    std::chrono::nanoseconds backoff = kInitialBackoff;
    for (;;) {
        const auto started = options.clock->now();
        Status ended = co_await guarded_session(path, config, options);
        if (ended.ok()) {
            TARQ_INFO(kTarget, "connection closed cleanly, reconnecting");
            backoff = kInitialBackoff;
            continue;
        }
        backoff = backoff_after_failure(backoff, options.clock->now() - started);
        if (auto rejected = ServerRejected::from(ended.error())) {
            TARQ_ERROR(kTarget,
                       "server rejected this agent's credentials (auth failure, not a transport problem); retrying in " +
                           duration_debug(backoff),
                       {"reason", rejected->reason});
        } else {
            TARQ_WARN(kTarget, "agent run failed, retrying in " + duration_debug(backoff),
                      {"error", logging::display(ended.error().outermost())});
        }
        co_await sleep_for(*options.clock, backoff);
        backoff = next_backoff(backoff);
    }
}

}  // namespace tarq::run
