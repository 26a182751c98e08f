// The package, update and uninstall arms. The package download and the self-update are awaited here; a successful
// update and every uninstall end the process once the replies have left.
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <unistd.h>

#include "logging/logging.hpp"
#include "maintenance/package_install.hpp"
#include "maintenance/uninstall.hpp"
#include "maintenance/update.hpp"
#include "session/arms.hpp"
#include "session/running_orders.hpp"
#include "common/reaper.hpp"
#include "common/runtime.hpp"
#include "session/log_target.hpp"

namespace tarq::run {
namespace {

namespace asio = boost::asio;
namespace reports = agent_messages::update_reports;

// The replies must be written before the process ends; a stuck pump does not keep it alive past this.
constexpr auto kExitDrainDeadline = std::chrono::seconds(5);
constexpr auto kDrainPoll = std::chrono::milliseconds(20);

asio::awaitable<void> sleep_until(clock::Clock& clock, clock::Timer& timer, clock::TimePoint deadline) {
    while (clock.now() < deadline) {
        timer.expires_at(deadline);
        co_await timer.wait();
    }
}

// Notes the order for a later start before its work begins (session/running_orders).
asio::awaitable<void> note_order(owed::SharedAnswer answer) {
    if (!answer) co_return;
    auto noting = runtime::spawn_blocking([&answer] { answer->note({}); });
    co_await std::move(noting);
}

asio::awaitable<void> send_one(SessionContext& ctx, AgentMessage message) {
    // A closed queue drops the message; the caller goes on.
    bounded_queue::SendResult<AgentMessage> sent = co_await ctx.outbound.send(std::move(message));
    (void)sent;
}

// Answers the orders still running as a stop does and ends every process the daemon started (the helpers among them;
// what is meant to outlive the daemon is left), waits until the pump has written every queued message (within a
// deadline), and ends the process with `status`. The session's clean-up does not run. After an uninstall no later
// start would answer or end them.
asio::awaitable<void> end_process(SessionContext& ctx, int status) {
    std::unordered_map<std::string, remote_helper::HelperHandle> helpers = ctx.tables.helpers->take_all();
    // Claimed before their work is ended, so that none of it answers for itself.
    std::vector<AgentMessage> answers;
    if (ctx.orders) answers = ctx.orders->claim_all(kInterruptedByStop);
    auto killing = runtime::spawn_blocking([&] {
        for (auto& [id, handle] : helpers)
            if (handle.process) handle.process->kill();
        const size_t ended = reaper::end_all();
        TARQ_INFO(kTarget, "ending the work the exit cuts short", {"orders", static_cast<uint64_t>(answers.size())},
                  {"children", static_cast<uint64_t>(ended)});
    });
    co_await std::move(killing);
    for (AgentMessage& answer : answers) {
        auto sending = send_one(ctx, std::move(answer));
        co_await std::move(sending);
    }
    if (ctx.orders) {
        // The notes of the orders answered go now; those still running are the next start's to answer.
        auto settling = runtime::spawn_blocking([&ctx] { ctx.orders->settle_after_stop(); });
        co_await std::move(settling);
    }
    auto timer = ctx.clock.make_timer(co_await asio::this_coro::executor);
    // The queue counts a message the pump has taken until its write is done: none left is every reply written.
    const auto drain_deadline = ctx.clock.now() + std::chrono::duration_cast<clock::Duration>(kExitDrainDeadline);
    while (ctx.outbound.queued() > 0 && ctx.clock.now() < drain_deadline) {
        auto next = std::min(drain_deadline, ctx.clock.now() + std::chrono::duration_cast<clock::Duration>(kDrainPoll));
        auto sleeping = sleep_until(ctx.clock, *timer, next);
        co_await std::move(sleeping);
    }
    std::fflush(nullptr);
    ::_exit(status);
}

// Every outcome here is a failure: a verified download still has no installer on this platform.
AgentMessage package_failed(const SM::InstallPackage& m, const SessionContext& ctx, const Status& outcome) {
    std::string message = outcome.ok() ? std::string(AgentMessage::InstallPackageResult::unsupported_platform_error)
                                       : outcome.error().chain_text();
    TARQ_WARN(kTarget, "package deployment failed", {"error", logging::display(message)}, {"url", m.url});
    return AgentMessage{AgentMessage::InstallPackageResult{ctx.config.device_id, m.job_id, m.url, m.sha256, false,
                                                           std::move(message), Envelope{}}};
}

}  // namespace

Arm handle(SM::InstallPackage m, SessionContext& ctx) {
    TARQ_INFO(kTarget, "server offered a package deployment", {"url", m.url});
    auto answer = open_order(ctx, [m, device_id = ctx.config.device_id](std::string_view reason) {
        std::vector<AgentMessage> answers;
        answers.push_back(AgentMessage{AgentMessage::InstallPackageResult{device_id, m.job_id, m.url, m.sha256, false,
                                                                          std::string(reason), Envelope{}}});
        return answers;
    });
    auto noting = note_order(answer);
    co_await std::move(noting);
    auto download = package_install::download_package(m.url, m.sha256, m.args);
    Status outcome = co_await std::move(download);
    if (!owed::claim(answer)) co_return;
    auto sending = send_one(ctx, package_failed(m, ctx, outcome));
    co_await std::move(sending);
}

Arm handle(SM::Update m, SessionContext& ctx) {
    TARQ_INFO(kTarget, "server offered an agent update", {"build_id", m.build_id});
    const reports::Order order{ctx.config.device_id, m.attempt_id, m.build_id};
    auto answer = open_order(ctx, [order](std::string_view reason) {
        std::vector<AgentMessage> answers;
        answers.push_back(AgentMessage{reports::failed(order, std::string(reason))});
        return answers;
    });
    auto noting = note_order(answer);
    co_await std::move(noting);
    {
        auto sending = send_one(ctx, AgentMessage{reports::accepted(order)});
        co_await std::move(sending);
    }
    {
        auto sending = send_one(ctx, AgentMessage{reports::downloading(order)});
        co_await std::move(sending);
    }
    auto update = update::self_update(m.url, m.build_id, m.sha256);
    Status outcome = co_await std::move(update);
    if (!owed::claim(answer)) co_return;
    if (!outcome.ok()) {
        std::string error = outcome.error().chain_text();
        TARQ_WARN(kTarget, "agent self-update failed; staying on current build", {"error", logging::display(error)});
        {
            auto sending = send_one(ctx, AgentMessage{reports::recovery(order, error)});
            co_await std::move(sending);
        }
        {
            auto sending = send_one(ctx, AgentMessage{reports::failed(order, error)});
            co_await std::move(sending);
        }
        co_return;
    }
    {
        auto sending = send_one(ctx, AgentMessage{reports::restarting(order)});
        co_await std::move(sending);
    }
    {
        auto sending = send_one(ctx, AgentMessage{reports::succeeded(order)});
        co_await std::move(sending);
    }
    // Answered: its note goes before the process does (end_process settles what is left to remove).
    answer.reset();
    auto ending = end_process(ctx, reports::exit_status);
    co_await std::move(ending);
}

Arm handle(SM::Uninstall m, SessionContext& ctx) {
    TARQ_INFO(kTarget, "server commanded agent uninstall", {"reason", m.reason});
    auto removing = runtime::spawn_blocking(
        [&] { return uninstall::uninstall_agent(false, ctx.config_path, ctx.config.device_id); });
    Status outcome = co_await std::move(removing);
    using Ack = AgentMessage::UninstallAck;
    Ack ack{ctx.config.device_id, outcome.ok(), std::string(Ack::started_message), Envelope{}};
    if (!outcome.ok()) ack.message = outcome.error().chain_text();
    {
        auto sending = send_one(ctx, AgentMessage{std::move(ack)});
        co_await std::move(sending);
    }
    // Exits 0 whether or not the removal worked: the ack carries the outcome, and with KeepAlive launchd restarts
    // a daemon that is still installed whatever its status.
    auto ending = end_process(ctx, Ack::exit_status);
    co_await std::move(ending);
}

}  // namespace tarq::run
