// The terminal arms: the session's table of live terminals (as many as terminal::terminal_limit allows under the
// open-file limit; a request past it is refused with `terminal_closed`), and each later request turned into a
// command for its terminal. The table belongs to the session's task, which handles one message at a time.
#include "common/base64.hpp"
#include "logging/logging.hpp"
#include "operations/terminal.hpp"
#include "platform/macos.hpp"
#include "session/arms.hpp"
#include "session/log_target.hpp"

namespace tarq::run {
namespace {

using terminal::TerminalCommand;
using terminal::TerminalHandle;

// A share of the terminal's handle, or none when the table has no entry for `session_id`.
std::optional<TerminalHandle> find_terminal(const TerminalTable& table, const std::string& session_id) {
    auto it = table.find(session_id);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

// Takes the entry for `session_id` out of the table; with `only_dead`, only when its terminal has ended. True when
// a live entry stays (only possible with `only_dead`).
bool take_terminal(TerminalTable& table, const std::string& session_id, bool only_dead,
                   std::optional<TerminalHandle>& taken) {
    auto it = table.find(session_id);
    const bool live = it != table.end() && !it->second.is_closed();
    if (it != table.end() && !(only_dead && live)) {
        taken.emplace(std::move(it->second));
        table.erase(it);
    }
    return only_dead && live;
}

// Hands `command` to the terminal, waiting for room; an ended terminal drops it.
boost::asio::awaitable<void> send_command(TerminalHandle handle, TerminalCommand command) {
    auto sending = handle.send(std::move(command));
    auto sent = co_await std::move(sending);
    (void)sent;
}

// The live terminals, counted against the bound.
size_t open_terminals(const TerminalTable& table) {
    size_t open = 0;
    for (const auto& entry : table) open += entry.second.is_closed() ? 0 : 1;
    return open;
}

boost::asio::awaitable<void> refuse_terminal(SessionContext& ctx, std::string session_id, size_t open, size_t limit) {
    TARQ_WARN(kTarget, "terminal session refused: too many open", {"session_id", session_id}, {"open", open},
              {"limit", limit});
    AgentMessage closed{AgentMessage::TerminalClosed{ctx.config.device_id, std::move(session_id),
                                                     terminal::too_many_terminals_text(open, limit), {}}};
    auto sending = ctx.outbound.send(std::move(closed));
    auto sent = co_await std::move(sending);
    (void)sent;
}

boost::asio::awaitable<void> report_start_failure(SessionContext& ctx, std::string session_id, const Error& failed) {
    std::string error = failed.chain_text();
    TARQ_WARN(kTarget, "failed to spawn terminal session", {"session_id", session_id},
              {"error", logging::display(error)});
    AgentMessage closed{AgentMessage::TerminalClosed{
        ctx.config.device_id, std::move(session_id), agent_messages::terminal_text::failed_to_start_shell(error), {}}};
    auto sending = ctx.outbound.send(std::move(closed));
    auto sent = co_await std::move(sending);
    (void)sent;
}

}  // namespace

Arm handle(SM::TerminalRequest m, SessionContext& ctx) {
    auto& table = *ctx.tables.terminals;
    std::optional<TerminalHandle> stale;  // dropped outside the lock
    const bool live = take_terminal(table, m.session_id, true, stale);
    if (live) {
        TARQ_INFO(kTarget, "reattaching console to existing terminal session", {"session_id", m.session_id});
        co_return;
    }
    stale.reset();
    const size_t limit = terminal::terminal_limit(platform::macos::descriptor_limit().soft);
    // The session's task starts one terminal at a time: no other start is under way to count.
    const size_t open = open_terminals(table);
    if (open >= limit) {
        auto refusing = refuse_terminal(ctx, m.session_id, open, limit);
        co_await std::move(refusing);
        co_return;
    }
    TARQ_INFO(kTarget, "opening terminal session", {"session_id", m.session_id});
    auto starting = terminal::start_terminal_session(ctx.config.device_id, m.session_id, ctx.outbound, ctx.ad_hoc,
                                                     m.user);
    Result<TerminalHandle> started = co_await std::move(starting);
    if (started.ok()) {
        table.insert_or_assign(m.session_id, std::move(started).value());
        co_return;
    }
    auto reporting = report_start_failure(ctx, m.session_id, started.error());
    co_await std::move(reporting);
}

Arm handle(SM::TerminalInput m, SessionContext& ctx) {
    std::optional<TerminalHandle> found = find_terminal(*ctx.tables.terminals, m.session_id);
    if (!found) {
        TARQ_DEBUG(kTarget, "terminal input for unknown session; ignoring", {"session_id", m.session_id});
        co_return;
    }
    auto bytes = base64::decode(m.data_base64);
    if (!bytes.ok()) {
        TARQ_WARN(kTarget, "invalid base64 in terminal input", {"session_id", m.session_id}, {"error", bytes.error()});
        co_return;
    }
    auto sending = send_command(std::move(*found), TerminalCommand{TerminalCommand::Input{std::move(bytes).value()}});
    co_await std::move(sending);
}

Arm handle(SM::TerminalResize m, SessionContext& ctx) {
    std::optional<TerminalHandle> found = find_terminal(*ctx.tables.terminals, m.session_id);
    if (!found) co_return;
    auto sending = send_command(std::move(*found), TerminalCommand{TerminalCommand::Resize{m.cols, m.rows}});
    co_await std::move(sending);
}

Arm handle(SM::TerminalClose m, SessionContext& ctx) {
    TARQ_INFO(kTarget, "closing terminal session", {"session_id", m.session_id});
    std::optional<TerminalHandle> removed;
    (void)take_terminal(*ctx.tables.terminals, m.session_id, false, removed);
    if (!removed) co_return;
    auto sending = send_command(std::move(*removed), TerminalCommand{TerminalCommand::Close{}});
    co_await std::move(sending);
}

Arm handle(SM::TerminalChangeUser m, SessionContext& ctx) {
    TARQ_INFO(kTarget, "changing terminal session user", {"session_id", m.session_id});
    std::optional<TerminalHandle> found = find_terminal(*ctx.tables.terminals, m.session_id);
    if (!found) {
        TARQ_DEBUG(kTarget, "change-user for unknown terminal session; ignoring", {"session_id", m.session_id});
        co_return;
    }
    auto sending = send_command(std::move(*found), TerminalCommand{TerminalCommand::ChangeUser{std::move(m.user)}});
    co_await std::move(sending);
}

}  // namespace tarq::run
