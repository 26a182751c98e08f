#include "session/dispatch.hpp"

#include "logging/logging.hpp"
#include "session/arms.hpp"
#include "common/runtime.hpp"
#include "tarq/wire/json.hpp"
#include "session/log_target.hpp"

namespace tarq::run {
namespace {


void on_welcome(const ServerMessage::Welcome& m, SessionContext& ctx) {
    TARQ_INFO(kTarget, "server welcomed us", {"device_id", m.device_id},
              {"heartbeat_interval_secs", m.heartbeat_interval_secs});
    set_heartbeat_interval(ctx.clock, ctx.heartbeat.timer, ctx.heartbeat.period_secs, m.heartbeat_interval_secs);
}

void on_config(const ServerMessage::Config& m, SessionContext& ctx) {
    TARQ_INFO(kTarget, "server pushed new heartbeat interval", {"heartbeat_interval_secs", m.heartbeat_interval_secs});
    set_heartbeat_interval(ctx.clock, ctx.heartbeat.timer, ctx.heartbeat.period_secs, m.heartbeat_interval_secs);
}

// Rewrites the configuration file only; the configuration in memory stays as loaded. The file work (locks,
// fsync) runs on the blocking pool.
boost::asio::awaitable<void> on_upgrade_to_persistent(SessionContext& ctx) {
    TARQ_INFO(kTarget, "server upgraded this agent from ad-hoc to persistent");
    ctx.ad_hoc->store(false, std::memory_order_relaxed);
    const std::filesystem::path& path = ctx.config_path;
    auto loaded = co_await runtime::spawn_blocking([&path] { return load_agent_config(path); });
    if (!loaded.ok()) {
        TARQ_WARN(kTarget, "failed to load config for upgrade to persistent",
                  {"error", logging::display(loaded.error().outermost())});
        co_return;
    }
    loaded->support_mode = SupportMode::persistent;
    auto saved = co_await runtime::spawn_blocking([&path, &loaded] { return save_agent_config(*loaded, path); });
    if (!saved.ok()) {
        TARQ_WARN(kTarget, "failed to save upgraded persistent config",
                  {"error", logging::display(saved.error().outermost())});
        co_return;
    }
    TARQ_INFO(kTarget, "agent config updated to persistent mode");
}

boost::asio::awaitable<Status> on_session_kind(ServerMessage::Welcome m, SessionContext& ctx) {
    on_welcome(m, ctx);
    co_return Status{};
}
boost::asio::awaitable<Status> on_session_kind(ServerMessage::Config m, SessionContext& ctx) {
    on_config(m, ctx);
    co_return Status{};
}
boost::asio::awaitable<Status> on_session_kind(ServerMessage::UpgradeToPersistent, SessionContext& ctx) {
    auto upgrade = on_upgrade_to_persistent(ctx);
    co_await std::move(upgrade);
    co_return Status{};
}
boost::asio::awaitable<Status> on_session_kind(ServerMessage::Rejected m, SessionContext&) {
    co_return ServerRejected{m.reason}.to_error();
}

// Every other kind goes to its group's handler (arms.hpp); none of them fails the session.
template <class K>
boost::asio::awaitable<Status> on_session_kind(K m, SessionContext& ctx) {
    auto arm = handle(std::move(m), ctx);
    co_await std::move(arm);
    co_return Status{};
}

boost::asio::awaitable<Status> dispatch(ServerMessage message, SessionContext& ctx) {
    auto handler = std::visit([&ctx](auto&& kind) { return on_session_kind(std::move(kind), ctx); },
                              std::move(message.kind));
    Status handled = co_await std::move(handler);
    co_return handled;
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

Result<ServerMessage> parse_server_message(std::string_view text) {
    std::string_view kind;
    auto parsed = ServerMessage::deserialize(text, kind);
    if (parsed.ok()) return parsed;
    // The frame is told by its kind and size, and the reader's error without the value it quotes: a frame's text
    // can be typed input or a clipboard.
    std::string frame = "a frame of " + std::to_string(text.size()) + " bytes";
    if (!kind.empty()) frame += " of kind " + std::string(kind);
    return Error(wire::errors::without_found_value(parsed.error().message()))
        .context("parsing server message: " + frame);
}

boost::asio::awaitable<Status> handle_server_message(ws::Message message, SessionContext& ctx) {
    using Kind = ws::Message::Kind;
    if (message.kind == Kind::close) TARQ_INFO(kTarget, "server closed connection");
    if (message.kind != Kind::text) co_return Status{};
    auto parsed = parse_server_message(message.data);
    if (!parsed.ok()) co_return std::move(parsed).error();
    Status handled = co_await dispatch(std::move(parsed).value(), ctx);
    co_return handled;
}

void log_not_handled(std::string_view kind) {
    TARQ_DEBUG(kTarget, "server message kind not handled in this build", {"kind", logging::display(std::string(kind))});
}

void log_adhoc_session_end(const AdHocFlag& flag, std::string_view context) {
    if (!flag.load(std::memory_order_relaxed)) return;
    TARQ_INFO(kTarget,
              "ad-hoc support session ended; agent stays installed until the end user ends the support session from "
              "the banner",
              {"context", context});
}

}  // namespace tarq::run
