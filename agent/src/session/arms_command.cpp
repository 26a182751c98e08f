// The named commands of `command`, matched byte for byte in the order of the table below. The patch commands are
// handed to `handle_patch_command`.
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "logging/logging.hpp"
#include "operations/mouse_jiggler.hpp"
#include "operations/notify.hpp"
#include "session/arms.hpp"
#include "session/format.hpp"
#include "common/crashlog.hpp"
#include "common/runtime.hpp"
#include "tarq/wire/json.hpp"
#include "session/log_target.hpp"

namespace tarq::run {
namespace {

namespace asio = boost::asio;
// A payload may hold secrets: the no-op line shows only its beginning.
constexpr size_t kMaxLoggedPayloadBytes = 128;

// The payload's member `key` when the payload is an object and the member a string.
const std::string* payload_text(const wire::Value& payload, std::string_view key) {
    if (!payload.is_object()) return nullptr;
    const wire::Value* v = payload.find(key);
    return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

Arm keep_awake(SM::Command m, SessionContext&) {
    bool enabled = run::jiggler_command_enabled(m.kind, m.payload).value_or(false);
    auto job = runtime::spawn_blocking([enabled] { mouse_jiggler::set_enabled(enabled); });
    co_await std::move(job);
}

Arm notify(SM::Command m, SessionContext& ctx, bool is_prompt) {
    const std::string* title = payload_text(m.payload, "title");
    const std::string* message = payload_text(m.payload, "message");
    auto answer = open_order(ctx, [device_id = ctx.config.device_id, id = m.id](std::string_view reason) {
        std::vector<AgentMessage> answers;
        answers.push_back(AgentMessage{
            AgentMessage::UserNotificationResult{device_id, id, false, std::string(reason), Envelope{}}});
        return answers;
    });
    NotificationRequest request{ctx.config.device_id,
                                m.id,
                                title ? *title : std::string(kDefaultNotificationTitle),
                                message ? *message : std::string(),
                                is_prompt,
                                ctx.outbound,
                                std::move(answer)};
    auto executor = co_await asio::this_coro::executor;
    auto task = notify_user_task(std::move(request));
    asio::co_spawn(executor, std::move(task), [](std::exception_ptr e) {
        if (e) crashlog::report_caught(e);
    });
}

Arm user_notify(SM::Command m, SessionContext& ctx) { return notify(std::move(m), ctx, false); }
Arm user_reboot_prompt(SM::Command m, SessionContext& ctx) { return notify(std::move(m), ctx, true); }

struct CommandArm {
    std::string_view kind;
    Arm (*handle)(SM::Command, SessionContext&);
};
constexpr std::array<CommandArm, 6> kCommandArms = {{
    {"mouse_jiggler", &keep_awake},
    {"user.notify", &user_notify},
    {"user.reboot_prompt", &user_reboot_prompt},
    {"patch.install", &handle_patch_command},
    {"patch.uninstall", &handle_patch_command},
    {"patch.scan", &handle_patch_command},
}};

}  // namespace

Arm handle(SM::Command m, SessionContext& ctx) {
    for (const auto& arm : kCommandArms) {
        if (m.kind != arm.kind) continue;
        auto handled = arm.handle(std::move(m), ctx);
        co_await std::move(handled);
        co_return;
    }
    std::string payload;
    wire::write_value(payload, m.payload);
    TARQ_INFO(kTarget, "received command (no-op)", {"id", m.id}, {"kind", m.kind},
              {"payload", logging::debug(truncate_for_log(payload, kMaxLoggedPayloadBytes))});
}

}  // namespace tarq::run
