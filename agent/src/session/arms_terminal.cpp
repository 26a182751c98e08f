// The terminal arms: the session's table of live terminals, and each later request turned into a command for its
// terminal. The table lock is never held while a command waits for room: a terminal that is slow to take its
// commands then holds back only the request addressed to it.
#include "common/base64.hpp"
#include "logging/logging.hpp"
#include "operations/terminal.hpp"
#include "session/arms.hpp"
#include "session/log_target.hpp"

namespace tarq::run {
namespace {

using terminal::TerminalCommand;
using terminal::TerminalHandle;

// No co_return while a guard lives and no declarations in conditions below: g++ 12 mishandles both in coroutines.

// A share of the terminal's handle, or none when the table has no entry for `session_id`.
boost::asio::awaitable<std::optional<TerminalHandle>> find_terminal(TerminalTable& table,
                                                                    const std::string& session_id) {
    std::optional<TerminalHandle> found;
    {
        auto guard = co_await table.mutex.lock();
        auto it = table.map.find(session_id);
        if (it != table.map.end()) found.emplace(it->second);
    }
    co_return found;
}

// Takes the entry for `session_id` out of the table; with `only_dead`, only when its terminal has ended. True when
// a live entry stays (only possible with `only_dead`).
boost::asio::awaitable<bool> take_terminal(TerminalTable& table, const std::string& session_id, bool only_dead,
                                           std::optional<TerminalHandle>& taken) {
    bool live = false;
    {
        auto guard = co_await table.mutex.lock();
        auto it = table.map.find(session_id);
        live = it != table.map.end() && !it->second.is_closed();
        if (it != table.map.end() && !(only_dead && live)) {
            taken.emplace(std::move(it->second));
            table.map.erase(it);
        }
    }
    co_return only_dead && live;
}

// Hands `command` to the terminal, waiting for room; an ended terminal drops it.
boost::asio::awaitable<void> send_command(TerminalHandle handle, TerminalCommand command) {
    auto sending = handle.send(std::move(command));
    auto sent = co_await std::move(sending);
    (void)sent;
}

boost::asio::awaitable<void> insert_terminal(TerminalTable& table, std::string session_id, TerminalHandle handle) {
    std::optional<TerminalHandle> replaced;  // dropped outside the lock
    {
        auto guard = co_await table.mutex.lock();
        auto it = table.map.find(session_id);
        if (it != table.map.end()) replaced.emplace(std::move(it->second));
        table.map.insert_or_assign(std::move(session_id), std::move(handle));
    }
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
    auto taking = take_terminal(table, m.session_id, true, stale);
    const bool live = co_await std::move(taking);
    if (live) {
        TARQ_INFO(kTarget, "reattaching console to existing terminal session", {"session_id", m.session_id});
        co_return;
    }
    stale.reset();
    TARQ_INFO(kTarget, "opening terminal session", {"session_id", m.session_id});
    auto starting = terminal::start_terminal_session(ctx.config.device_id, m.session_id, ctx.outbound, ctx.ad_hoc,
                                                     m.user);
    Result<TerminalHandle> started = co_await std::move(starting);
    auto finishing = started.ok() ? insert_terminal(table, m.session_id, std::move(started).value())
                                  : report_start_failure(ctx, m.session_id, started.error());
    co_await std::move(finishing);
}

Arm handle(SM::TerminalInput m, SessionContext& ctx) {
    auto finding = find_terminal(*ctx.tables.terminals, m.session_id);
    std::optional<TerminalHandle> found = co_await std::move(finding);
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
    auto finding = find_terminal(*ctx.tables.terminals, m.session_id);
    std::optional<TerminalHandle> found = co_await std::move(finding);
    if (!found) co_return;
    auto sending = send_command(std::move(*found), TerminalCommand{TerminalCommand::Resize{m.cols, m.rows}});
    co_await std::move(sending);
}

Arm handle(SM::TerminalClose m, SessionContext& ctx) {
    TARQ_INFO(kTarget, "closing terminal session", {"session_id", m.session_id});
    std::optional<TerminalHandle> removed;
    auto taking = take_terminal(*ctx.tables.terminals, m.session_id, false, removed);
    co_await std::move(taking);
    if (!removed) co_return;
    auto sending = send_command(std::move(*removed), TerminalCommand{TerminalCommand::Close{}});
    co_await std::move(sending);
}

Arm handle(SM::TerminalChangeUser m, SessionContext& ctx) {
    TARQ_INFO(kTarget, "changing terminal session user", {"session_id", m.session_id});
    auto finding = find_terminal(*ctx.tables.terminals, m.session_id);
    std::optional<TerminalHandle> found = co_await std::move(finding);
    if (!found) {
        TARQ_DEBUG(kTarget, "change-user for unknown terminal session; ignoring", {"session_id", m.session_id});
        co_return;
    }
    auto sending = send_command(std::move(*found), TerminalCommand{TerminalCommand::ChangeUser{std::move(m.user)}});
    co_await std::move(sending);
}

}  // namespace tarq::run
