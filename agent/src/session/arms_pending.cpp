// The kind groups whose arms are not in this build yet: each message is logged at DEBUG and otherwise ignored.
#include "logging/logging.hpp"
#include "session/dispatch.hpp"

namespace tarq::run {
namespace {
void not_handled(const ServerMessage& message) {
    TARQ_DEBUG("tarq_agent::run", "server message kind not handled in this build",
               {"kind", logging::display(std::string(message.tag()))});
}
}  // namespace

boost::asio::awaitable<void> dispatch_remote_desktop(ServerMessage message, SessionContext&) {
    not_handled(message);
    co_return;
}
boost::asio::awaitable<void> dispatch_files(ServerMessage message, SessionContext&) {
    not_handled(message);
    co_return;
}
boost::asio::awaitable<void> dispatch_maintenance(ServerMessage message, SessionContext&) {
    not_handled(message);
    co_return;
}
boost::asio::awaitable<void> dispatch_terminal_power(ServerMessage message, SessionContext&) {
    not_handled(message);
    co_return;
}

}  // namespace tarq::run
