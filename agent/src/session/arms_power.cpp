// The power, wake-on-LAN and log-ring arms. Not in this build yet: each kind is logged at DEBUG and otherwise ignored.
#include "session/arms.hpp"
#include "tarq/wire/describe.hpp"

namespace tarq::run {

Arm handle(SM::PowerAction, SessionContext&) {
    log_not_handled(wire::snake_case(SM::PowerAction::wire_name));
    co_return;
}
Arm handle(SM::WakeOnLan, SessionContext&) {
    log_not_handled(wire::snake_case(SM::WakeOnLan::wire_name));
    co_return;
}
Arm handle(SM::RemoteDesktopLogsRequest, SessionContext&) {
    log_not_handled(wire::snake_case(SM::RemoteDesktopLogsRequest::wire_name));
    co_return;
}

}  // namespace tarq::run
