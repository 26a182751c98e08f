#include "session/dispatch.hpp"

#include <array>

#include "logging/logging.hpp"
#include "tarq/wire/json.hpp"

namespace tarq::run {
namespace {

constexpr std::string_view kTarget = "tarq_agent::run";

enum class Arm : uint8_t { session, remote_desktop, files, maintenance, terminal_power };

// Which group handles each kind, by catalogue index.
constexpr std::array<Arm, 37> kArmOfKind = {
    Arm::session,        Arm::session,        Arm::remote_desktop, Arm::remote_desktop, Arm::remote_desktop,
    Arm::remote_desktop, Arm::remote_desktop, Arm::remote_desktop, Arm::remote_desktop, Arm::remote_desktop,
    Arm::remote_desktop, Arm::maintenance,    Arm::maintenance,    Arm::maintenance,    Arm::session,
    Arm::maintenance,    Arm::maintenance,    Arm::remote_desktop, Arm::remote_desktop, Arm::files,
    Arm::files,          Arm::files,          Arm::files,          Arm::files,          Arm::remote_desktop,
    Arm::files,          Arm::files,          Arm::remote_desktop, Arm::terminal_power, Arm::terminal_power,
    Arm::terminal_power, Arm::terminal_power, Arm::terminal_power, Arm::terminal_power, Arm::terminal_power,
    Arm::terminal_power, Arm::session,
};
static_assert(kArmOfKind.size() == std::variant_size_v<ServerMessage::Kinds>);

void on_welcome(const ServerMessage::Welcome& m, SessionContext& ctx) {
    TARQ_INFO(kTarget, "server welcomed us", {"device_id", m.device_id},
              {"heartbeat_interval_secs", m.heartbeat_interval_secs});
    set_heartbeat_interval(ctx.clock, ctx.heartbeat.timer, ctx.heartbeat.period_secs, m.heartbeat_interval_secs);
}

void on_config(const ServerMessage::Config& m, SessionContext& ctx) {
    TARQ_INFO(kTarget, "server pushed new heartbeat interval", {"heartbeat_interval_secs", m.heartbeat_interval_secs});
    set_heartbeat_interval(ctx.clock, ctx.heartbeat.timer, ctx.heartbeat.period_secs, m.heartbeat_interval_secs);
}

// Rewrites the configuration file only; the configuration in memory stays as loaded.
void on_upgrade_to_persistent(SessionContext& ctx) {
    TARQ_INFO(kTarget, "server upgraded this agent from ad-hoc to persistent");
    ctx.ad_hoc->store(false, std::memory_order_relaxed);
    auto loaded = load_agent_config(ctx.config_path);
    if (!loaded.ok()) {
        TARQ_WARN(kTarget, "failed to load config for upgrade to persistent",
                  {"error", logging::display(loaded.error().outermost())});
        return;
    }
    loaded->support_mode = SupportMode::persistent;
    if (auto saved = save_agent_config(*loaded, ctx.config_path); !saved.ok()) {
        TARQ_WARN(kTarget, "failed to save upgraded persistent config",
                  {"error", logging::display(saved.error().outermost())});
        return;
    }
    TARQ_INFO(kTarget, "agent config updated to persistent mode");
}

boost::asio::awaitable<Status> dispatch(ServerMessage message, SessionContext& ctx) {
    const Arm arm = kArmOfKind[message.index()];
    if (arm == Arm::remote_desktop) co_await dispatch_remote_desktop(std::move(message), ctx);
    if (arm == Arm::files) co_await dispatch_files(std::move(message), ctx);
    if (arm == Arm::maintenance) co_await dispatch_maintenance(std::move(message), ctx);
    if (arm == Arm::terminal_power) co_await dispatch_terminal_power(std::move(message), ctx);
    if (arm != Arm::session) co_return Status{};
    if (const auto* m = message.get<ServerMessage::Welcome>()) on_welcome(*m, ctx);
    if (const auto* m = message.get<ServerMessage::Config>()) on_config(*m, ctx);
    if (message.get<ServerMessage::UpgradeToPersistent>()) on_upgrade_to_persistent(ctx);
    if (const auto* m = message.get<ServerMessage::Rejected>()) co_return ServerRejected{m->reason}.to_error();
    co_return Status{};
}

}  // namespace

Error ServerRejected::to_error() const {
    return Error(std::string(kServerRejectedPrefix) + reason, ErrorKind::server_rejected);
}

std::optional<ServerRejected> ServerRejected::from(const Error& e) {
    if (!e.is(ErrorKind::server_rejected)) return std::nullopt;
    std::string_view text = e.message();
    if (text.starts_with(kServerRejectedPrefix)) text.remove_prefix(kServerRejectedPrefix.size());
    return ServerRejected{std::string(text)};
}

std::string ServerRejected::debug() const {
    std::string out = "ServerRejected { reason: ";
    wire::debug_string(out, reason);
    out += " }";
    return out;
}

Result<ServerMessage> parse_server_message_context(Result<ServerMessage> parsed, std::string_view text) {
    if (parsed.ok()) return parsed;
    return std::move(parsed).error().context("parsing server message: " + std::string(text));
}

boost::asio::awaitable<Status> handle_server_message(ws::Message message, SessionContext& ctx) {
    using Kind = ws::Message::Kind;
    if (message.kind == Kind::close) TARQ_INFO(kTarget, "server closed connection");
    if (message.kind != Kind::text) co_return Status{};
    auto parsed = parse_server_message_context(ServerMessage::deserialize(message.data), message.data);
    if (!parsed.ok()) co_return std::move(parsed).error();
    Status handled = co_await dispatch(std::move(parsed).value(), ctx);
    co_return handled;
}

void log_adhoc_session_end(const AdHocFlag& flag, std::string_view context) {
    if (!flag.load(std::memory_order_relaxed)) return;
    TARQ_INFO(kTarget,
              "ad-hoc support session ended; agent stays installed until the end user ends the support session from "
              "the banner",
              {"context", context});
}

}  // namespace tarq::run
