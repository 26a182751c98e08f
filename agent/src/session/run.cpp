#include "session/run.hpp"

#include <sys/random.h>

#include <boost/asio/this_coro.hpp>
#include <cmath>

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

// The random number for a wait's jitter; without the system's random source the wait is not spread.
uint32_t jitter_random() {
    if (auto r = os_random()) return *r;
    TARQ_WARN(kTarget, "the system's random source failed; waiting without jitter");
    return uint32_t{1} << 31;  // the middle: the back-off itself
}

std::string lasted_text(std::chrono::nanoseconds lasted) {
    return duration_debug(std::chrono::duration_cast<std::chrono::milliseconds>(lasted));
}

}  // namespace

std::optional<uint32_t> os_random() {
    uint32_t r = 0;
    if (::getentropy(&r, sizeof r) != 0) return std::nullopt;
    return r;
}

std::chrono::milliseconds jittered_wait(std::chrono::nanoseconds backoff, uint32_t random) {
    const double unit = static_cast<double>(random) / 4294967296.0;  // [0, 1)
    const double factor = 1.0 - kBackoffJitter + 2.0 * kBackoffJitter * unit;
    const double ms = std::chrono::duration<double, std::milli>(backoff).count() * factor;
    return std::chrono::milliseconds(static_cast<int64_t>(std::llround(ms)));
}

std::chrono::nanoseconds next_backoff(std::chrono::nanoseconds current) {
    return std::min<std::chrono::nanoseconds>(current * 2, kMaxBackoff);
}

std::chrono::nanoseconds backoff_after_session(std::chrono::nanoseconds current, std::chrono::nanoseconds lasted,
                                               std::chrono::nanoseconds stable) {
    return lasted >= stable ? std::chrono::nanoseconds(kInitialBackoff) : current;
}

asio::awaitable<Status> run_agent(std::optional<std::filesystem::path> config) {
    auto task = run_agent(std::move(config), SessionOptions{});
    co_return co_await std::move(task);
}

// g++ 12 takes Asio's coroutine frame pair (aligned_alloc behind its operator new, free behind its sized
// operator delete) for a mismatch once it inlines the allocation into this coroutine (GCC PR 109224).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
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

    const std::chrono::nanoseconds stable = clock::shortened_by_env(kStableSessionEnv, kStableSessionTime);
    std::chrono::nanoseconds backoff = kInitialBackoff;
    for (;;) {
        const auto started = options.clock->now();
        Status ended = co_await guarded_session(path, config, options);
        const auto lasted = options.clock->now() - started;
        backoff = backoff_after_session(backoff, lasted, stable);
        if (ended.ok() && lasted >= stable) {
            TARQ_INFO(kTarget, "connection closed cleanly, reconnecting");
            continue;
        }
        // The announced wait is the one waited.
        const std::chrono::milliseconds wait = jittered_wait(backoff, jitter_random());
        if (ended.ok()) {
            TARQ_INFO(kTarget, "connection closed cleanly, reconnecting in " + duration_debug(wait),
                      {"lasted", lasted_text(lasted)});
        } else if (auto rejected = ServerRejected::from(ended.error())) {
            TARQ_ERROR(kTarget,
                       "server rejected this agent's credentials (auth failure, not a transport problem); retrying in " +
                           duration_debug(wait),
                       {"reason", rejected->reason});
        } else {
            TARQ_WARN(kTarget, "agent run failed, retrying in " + duration_debug(wait), {"error", ended.error()});
        }
        co_await sleep_for(*options.clock, wait);
        backoff = next_backoff(backoff);
    }
}
#pragma GCC diagnostic pop

}  // namespace tarq::run
