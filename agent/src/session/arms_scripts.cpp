// The script arm: each run is a task of its own, on a strand of its own, that nobody waits for or keeps.
#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "common/runtime.hpp"
#include "common/task_strand.hpp"
#include "logging/logging.hpp"
#include "operations/script_exec.hpp"
#include "session/arms.hpp"
#include "session/log_target.hpp"
#include "session/running_orders.hpp"

namespace tarq::run {
namespace asio = boost::asio;

namespace {

// What an attached run that a stop or a crash ended answers: no exit of its own, the reason, the time it had.
RunningOrders::Interrupted interrupted_script(std::string step_id) {
    return [step_id = std::move(step_id), started = std::chrono::steady_clock::now()](std::string_view reason) {
        const auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        // A later start cannot know how long it ran.
        const uint64_t ms = reason == kInterruptedByRestart ? 0 : static_cast<uint64_t>(std::max<int64_t>(ran.count(), 0));
        std::vector<AgentMessage> answers;
        answers.push_back(AgentMessage{AgentMessage::ScriptResult{step_id, std::nullopt, false, std::string(reason), ms}});
        return answers;
    };
}

}  // namespace

Arm handle(SM::RunScript m, SessionContext& ctx) {
    TARQ_INFO(kTarget, "executing script step", {"step_id", m.step_id}, {"interpreter", m.interpreter},
              {"timeout_secs", m.timeout_secs}, {"run_as_user", m.run_as_user}, {"detached", m.detached});
    // A detached run is answered once it has started; only its folder outlives the order.
    owed::SharedAnswer answer = open_order(ctx, m.detached ? nullptr : interrupted_script(m.step_id));
    ScriptJob job{std::move(m.step_id), std::move(m.interpreter), std::move(m.script), m.timeout_secs,
                  m.run_as_user,        m.detached,              ctx.outbound,         std::move(answer)};
    auto ex = co_await asio::this_coro::executor;
    const bool detached = job.detached;
    auto task = detached ? run_detached_script_task(std::move(job)) : run_script_task(std::move(job));
    // A run shares nothing with the session but the outbound queue.
    runtime::spawn_detached(own_strand(ex), detached ? "detached script run" : "script run", std::move(task));
}

}  // namespace tarq::run
