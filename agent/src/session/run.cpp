#include "session/run.hpp"

#include <sys/random.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <csignal>

#include "common/paths.hpp"
#include "config/config.hpp"
#include "logging/logging.hpp"
#include "platform/macos.hpp"
#include "session/daemon_lock.hpp"
#include "session/dispatch.hpp"
#include "session/format.hpp"
#include "common/reaper.hpp"
#include "common/runtime.hpp"
#include "maintenance/update.hpp"
#include "session/log_target.hpp"

namespace tarq::run {
namespace {

namespace asio = boost::asio;

// How long a stop waits for the children it ended to go before it removes what they leave.
constexpr auto kStopChildrenWait = std::chrono::seconds(2);

bool stop_requested(const SessionOptions& options) { return options.stop && options.stop->requested(); }

// The wait on a strand of its own, where a stop's wake-up is posted: a stop ends it early.
asio::awaitable<void> sleep_on_strand(clock::Clock& clock, std::chrono::nanoseconds d,
                                      std::shared_ptr<StopRequest> stop) {
    auto strand = co_await asio::this_coro::executor;
    std::shared_ptr<clock::Timer> timer = clock.make_timer(strand);
    std::shared_ptr<void> subscription;
    if (stop) {
        subscription = stop->subscribe([strand, weak = std::weak_ptr<clock::Timer>(timer)] {
            asio::post(strand, [weak] {
                if (auto t = weak.lock()) t->wake();
            });
        });
    }
    auto deadline = clock.now() + std::chrono::duration_cast<clock::Duration>(d);
    while (clock.now() < deadline && !(stop && stop->requested())) {
        timer->expires_at(deadline);
        co_await timer->wait();
    }
}

asio::awaitable<void> sleep_for(clock::Clock& clock, std::chrono::nanoseconds d, std::shared_ptr<StopRequest> stop) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto sleeping = asio::co_spawn(strand, sleep_on_strand(clock, d, std::move(stop)), asio::use_awaitable);
    co_await std::move(sleeping);
}

// Raises the soft open-file limit toward the hard one: each terminal, transfer, helper and connection holds
// descriptors, and a LaunchDaemon starts with few.
void raise_open_file_limit() {
    const auto before = platform::macos::descriptor_limit();
    auto raised = platform::macos::raise_descriptor_limit();
    if (!raised.ok()) {
        TARQ_WARN(kTarget, "could not raise the open-file limit", {"soft", before.soft}, {"hard", before.hard},
                  {"error", raised.error().chain_text()});
    } else if (raised->soft != before.soft) {
        TARQ_INFO(kTarget, "raised the open-file limit", {"from", before.soft}, {"to", raised->soft},
                  {"hard", raised->hard});
    } else {
        TARQ_DEBUG(kTarget, "open-file limit", {"soft", before.soft}, {"hard", before.hard});
    }
}

// One session; a panic inside it counts as its failure.
asio::awaitable<Status> guarded_session(std::filesystem::path path, AgentConfig config, SessionOptions options) {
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

// Where this run notes the children it starts, for a later run to end should this one end outright.
std::filesystem::path children_notes_dir() { return paths::rooted(paths::kConfigDir) / "children"; }

// Before the first session, what an earlier run of the daemon left: the processes it started that still run are
// ended (its desktop helper among them), the orders it was running are answered from their notes and their
// leftovers removed, and what it kept is read. Then this run notes its own. Blocking.
void take_over_from_earlier_run(SessionOptions& options) {
    const auto ended = reaper::end_noted_children(children_notes_dir());
    if (ended.earlier_run_alive) {
        // Another daemon of this machine runs: its processes, notes and results are its own.
        TARQ_WARN(kTarget, "an earlier run of the daemon is still alive; leaving what it runs and keeps alone",
                  {"notes", children_notes_dir()});
        return;
    }
    if (ended.processes > 0)
        TARQ_INFO(kTarget, "ended the processes an earlier run of the daemon left running",
                  {"processes", static_cast<uint64_t>(ended.processes)});
    if (auto noted = reaper::note_children_in(children_notes_dir()); !noted.ok())
        TARQ_WARN(kTarget, "cannot note the children this run starts; a crash would leave them running",
                  {"error", noted.error().chain_text()});
    options.kept_results = std::make_shared<ResultStore>(options.clock, ResultStore::daemon_limits(),
                                                         kept_results_path());
    options.orders = std::make_shared<RunningOrders>(running_orders_dir());
    const size_t kept = options.kept_results->load();
    RunningOrders::Recovered recovered = options.orders->recover();
    for (const auto& answer : recovered.answers) options.kept_results->keep(answer);
    if (recovered.orders > 0 || recovered.leftovers > 0)
        TARQ_INFO(kTarget, "answering the orders an earlier run of the daemon was running",
                  {"orders", static_cast<uint64_t>(recovered.orders)},
                  {"leftovers_removed", static_cast<uint64_t>(recovered.leftovers)});
    if (kept > 0) TARQ_INFO(kTarget, "read the results an earlier run kept", {"kept", static_cast<uint64_t>(kept)});
}

// Once the role ends and its children were ended: what the stop answered is settled once their processes are gone
// (their folders and notes removed), the answers no session was there to send (`unanswered`) are kept, and the kept
// results are on disk. Blocking.
void settle_the_stop(SessionOptions& options, const std::vector<AgentMessage>& unanswered) {
    if (options.stop->requested()) {
        if (!reaper::wait_all_ended(kStopChildrenWait))
            TARQ_WARN(kTarget, "children still running after they were ended; removing their leftovers anyway",
                      {"children", static_cast<uint64_t>(reaper::tracked())});
        for (const auto& answer : unanswered) options.kept_results->keep(answer);
        options.orders->settle_after_stop();
    }
    options.kept_results->flush();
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
    // First of all: no other daemon runs on this machine's agent state, and none will while this one lives.
    auto locking = runtime::spawn_blocking([&config] {
        return daemon_lock::acquire(daemon_lock::state_dir(), config.value_or(default_config_path()));
    });
    Result<daemon_lock::DaemonLock> lock = co_await std::move(locking);
    if (!lock.ok()) co_return std::move(lock).error();
    // SIGTERM (launchd's stop, an uninstall, a restart) and SIGINT end the session with a close frame, then every
    // child the daemon started, and the role with success.
    SessionOptions options;
    options.stop = std::make_shared<StopRequest>();
    asio::signal_set signals(co_await asio::this_coro::executor, SIGTERM, SIGINT);
    signals.async_wait([stop = options.stop](const boost::system::error_code& ec, int signal_number) {
        if (ec) return;
        TARQ_INFO(kTarget, "stop requested; ending the session and every child process",
                  {"signal", signal_number == SIGTERM ? "SIGTERM" : "SIGINT"});
        stop->request();
    });
    auto recovering = runtime::spawn_blocking([&options] { take_over_from_earlier_run(options); });
    co_await std::move(recovering);
    auto task = run_agent(std::move(config), options);
    Status ended = co_await std::move(task);
    // Orders no session answered (the stop came between two sessions) are claimed before their work is ended, so
    // that none of it answers for itself, and wait for the next run.
    std::vector<AgentMessage> unanswered;
    if (options.stop->requested()) unanswered = options.orders->claim_all(kInterruptedByStop);
    const size_t children = reaper::end_all();
    auto settling = runtime::spawn_blocking([&options, &unanswered] { settle_the_stop(options, unanswered); });
    co_await std::move(settling);
    if (options.stop->requested())
        TARQ_INFO(kTarget, "tarq-agent stopped", {"children_ended", static_cast<uint64_t>(children)});
    co_return ended;
}

// g++ 12 takes Asio's coroutine frame pair (aligned_alloc behind its operator new, free behind its sized
// operator delete) for a mismatch once it inlines the allocation into this coroutine (GCC PR 109224).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Status> run_agent(std::optional<std::filesystem::path> config_option, SessionOptions options) {
    raise_open_file_limit();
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
        if (stop_requested(options)) co_return Status{};
        const auto started = options.clock->now();
        Status ended = co_await guarded_session(path, config, options);
        if (stop_requested(options)) co_return Status{};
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
        co_await sleep_for(*options.clock, wait, options.stop);
        backoff = next_backoff(backoff);
    }
}
#pragma GCC diagnostic pop

}  // namespace tarq::run
