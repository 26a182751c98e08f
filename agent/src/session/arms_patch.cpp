// The patch commands of `command`: "patch.install" joins the patch queue, "patch.uninstall" starts its request task,
// "patch.scan" starts a scan whose snapshot is sent as `patch_scan`. Each runs as a detached task; none answers here.
#include <boost/asio/this_coro.hpp>

#include "logging/logging.hpp"
#include "maintenance/patch_install.hpp"
#include "maintenance/patch_queue.hpp"
#include "maintenance/patch_scan.hpp"
#include "session/arms.hpp"
#include "common/runtime.hpp"
#include "session/log_target.hpp"

namespace tarq::run {

// Runs one patch scan and sends its snapshot; a closed queue drops it.
boost::asio::awaitable<void> run_patch_scan(std::string device_id, OutboundSender sender);

namespace {

namespace asio = boost::asio;

// The payload members of the patch kinds; a member absent or of another type, or a payload that is no object, counts
// as not given.
struct PatchPayload {
    std::string patch_id;
    std::string title;
    bool reboot_until_done = false;
    std::vector<std::string> kb_article_ids;
};

PatchPayload read_patch_payload(const wire::Value& payload) {
    PatchPayload out;
    if (!payload.is_object()) return out;
    if (const auto* v = payload.find("patch_id"); v && v->is_string()) out.patch_id = v->as_string();
    const auto* title = payload.find("title");
    out.title = title && title->is_string() ? title->as_string() : out.patch_id;
    if (const auto* v = payload.find("reboot_until_done"); v && v->kind() == wire::Value::Kind::boolean)
        out.reboot_until_done = v->as_bool();
    if (const auto* v = payload.find("kb_article_ids"); v && v->is_array())
        for (const auto& id : v->as_array())
            if (id.is_string()) out.kb_article_ids.push_back(id.as_string());
    return out;
}

}  // namespace

// g++ 12 takes Asio's coroutine frame pair (aligned_alloc behind its operator new, free behind its sized
// operator delete) for a mismatch once it inlines the allocation into this coroutine (GCC PR 109224).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> run_patch_scan(std::string device_id, OutboundSender sender) {
    auto scanning = runtime::spawn_blocking([] { return patch_install::scan_patches(); });
    PatchScanSnapshot scan = co_await std::move(scanning);
    auto sending = sender.send(AgentMessage{AgentMessage::PatchScan{std::move(device_id), std::move(scan), {}}});
    bounded_queue::SendResult<AgentMessage> sent = co_await std::move(sending);
    (void)sent;
}
#pragma GCC diagnostic pop

Arm handle_patch_command(SM::Command m, SessionContext& ctx) {
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    const std::string& device_id = ctx.config.device_id;
    if (m.kind == "patch.scan") {
        runtime::spawn_detached(executor, "patch scan", run_patch_scan(device_id, ctx.outbound));
        co_return;
    }
    PatchPayload p = read_patch_payload(m.payload);
    if (p.patch_id.empty()) {
        TARQ_WARN(kTarget, "patch command missing patch_id", {"id", m.id}, {"kind", m.kind});
        co_return;
    }
    if (m.kind == "patch.install") {
        TARQ_INFO(kTarget, "queueing patch install", {"id", m.id}, {"patch_id", p.patch_id}, {"kind", m.kind});
        runtime::spawn_detached(executor, "patch enqueue",
                                patch_queue::enqueue(m.id, std::move(p.patch_id), std::move(p.kb_article_ids),
                                                     std::move(p.title), p.reboot_until_done, device_id, ctx.outbound));
        co_return;
    }
    // "patch.uninstall": the command arms hand only the three patch kinds here.
    TARQ_INFO(kTarget, "starting patch operation", {"id", m.id}, {"patch_id", p.patch_id}, {"kind", m.kind});
    const agent_messages::patch_reports::Job job{device_id, m.id, p.patch_id};
    auto answer = open_order(ctx, [job](std::string_view reason) {
        std::vector<AgentMessage> answers;
        answers.push_back(AgentMessage{agent_messages::patch_reports::result(
            job, false, agent_messages::patch_reports::outcome_failed, std::string(reason), false)});
        return answers;
    });
    runtime::spawn_detached(executor, "patch uninstall",
                            patch_install::run_uninstall_request(m.id, device_id, std::move(p.patch_id),
                                                                 std::move(p.title), ctx.outbound,
                                                                 patch_install::kPatchTimeLimit, std::move(answer)));
}

}  // namespace tarq::run
