// The script arm: each run is a task of its own, on a strand of its own, that nobody waits for or keeps.
#include <boost/asio/this_coro.hpp>

#include "common/runtime.hpp"
#include "common/task_strand.hpp"
#include "logging/logging.hpp"
#include "operations/script_exec.hpp"
#include "session/arms.hpp"
#include "session/log_target.hpp"

namespace tarq::run {
namespace asio = boost::asio;

namespace {
}  // namespace

Arm handle(SM::RunScript m, SessionContext& ctx) {
    TARQ_INFO(kTarget, "executing script step", {"step_id", m.step_id}, {"interpreter", m.interpreter},
              {"timeout_secs", m.timeout_secs}, {"run_as_user", m.run_as_user}, {"detached", m.detached});
    ScriptJob job{std::move(m.step_id), std::move(m.interpreter), std::move(m.script), m.timeout_secs,
                  m.run_as_user,        m.detached,              ctx.outbound};
    auto ex = co_await asio::this_coro::executor;
    const bool detached = job.detached;
    auto task = detached ? run_detached_script_task(std::move(job)) : run_script_task(std::move(job));
    // A run shares nothing with the session but the outbound queue.
    runtime::spawn_detached(own_strand(ex), detached ? "detached script run" : "script run", std::move(task));
}

}  // namespace tarq::run
