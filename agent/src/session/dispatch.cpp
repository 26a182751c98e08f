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
        TARQ_WARN(kTarget, "failed to load config for upgrade to persistent", {"error", loaded.error()});
        co_return;
    }
    loaded->support_mode = SupportMode::persistent;
    auto saved = co_await runtime::spawn_blocking([&path, &loaded] { return save_agent_config(*loaded, path); });
    if (!saved.ok()) {
        TARQ_WARN(kTarget, "failed to save upgraded persistent config", {"error", saved.error()});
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
    auto handler = std::visit([&ctx](auto&& kind) { return on_session_kind(std::forward<decltype(kind)>(kind), ctx); },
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

namespace {

// Texts from this size on are looked at for a single-message upload's base64 first.
constexpr size_t kLargeTextBytes = 1u << 20;
constexpr std::string_view kUploadDataKey = "data_base64";

// A server message parsed from `text`, which it may take. A large single-message upload is read without its base64,
// which is then cut out of `text` in place, so that the message is never held twice; anything else is parsed as it
// stands. The member cut out is the one the reader takes: the top-level member whose key reads as data_base64, found
// by the reader's own walk, its value plain text that reads as it stands. The rest of the text, read alone, must be
// a single-message upload; a repeated member is still there to be refused as the whole text would be.
Result<ServerMessage> parse_owned_server_message(std::string& text) {
    if (text.size() < kLargeTextBytes) return parse_server_message(text);
    const std::optional<wire::TextSpan> data = wire::plain_string_member(text, kUploadDataKey);
    // The rest is copied to be read alone: worth it only where the base64 is most of the text.
    if (!data || data->length < text.size() / 2) return parse_server_message(text);
    std::string rest;
    rest.reserve(text.size() - data->length);
    rest.append(text, 0, data->at);
    rest.append(text, data->at + data->length);
    auto parsed = parse_server_message(rest);
    auto* upload = parsed.ok() ? std::get_if<ServerMessage::FileTransferRequest>(&parsed->kind) : nullptr;
    if (upload == nullptr) return parse_server_message(text);
    rest = std::string();
    text.erase(data->at + data->length);
    text.erase(0, data->at);
    upload->data_base64 = std::move(text);
    return parsed;
}

}  // namespace

// A message past the connection's limit was read through, and its outline tells what it was: a single-message
// upload is refused, naming the chunked transfer; anything else is logged by kind and size and skipped. The link
// goes on either way.
boost::asio::awaitable<void> on_oversized(const ws::Message& message, SessionContext& ctx) {
    std::string_view kind;
    auto parsed = message.data.empty() ? Result<ServerMessage>(Error("no outline"))
                                       : ServerMessage::deserialize(message.data, kind);
    if (parsed.ok()) {
        if (auto* upload = std::get_if<ServerMessage::FileTransferRequest>(&parsed->kind)) {
            auto refusing = refuse_oversized_upload(std::move(*upload), message.longest_cut, ctx);
            co_await std::move(refusing);
            co_return;
        }
    }
    TARQ_WARN(kTarget, "server message too large; skipped", {"bytes", message.oversized_bytes},
              {"kind", logging::display(kind.empty() ? std::string("unknown") : std::string(kind))},
              {"limit_bytes", ws::kMaxMessageBytes});
}

boost::asio::awaitable<Status> handle_server_message(ws::Message message, SessionContext& ctx) {
    using Kind = ws::Message::Kind;
    if (message.kind == Kind::close) TARQ_INFO(kTarget, "server closed connection");
    if (message.kind != Kind::text) co_return Status{};
    if (message.oversized_bytes > 0) {
        auto refusing = on_oversized(message, ctx);
        co_await std::move(refusing);
        co_return Status{};
    }
    auto parsed = parse_owned_server_message(message.data);
    // The text goes before the work: a large message is not held twice while it is handled.
    message.data = std::string();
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
