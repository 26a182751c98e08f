// The terminal arms. Not in this build yet: each kind is logged at DEBUG and otherwise ignored.
#include "session/arms.hpp"
#include "tarq/wire/describe.hpp"

namespace tarq::run {

Arm handle(SM::TerminalRequest, SessionContext&) {
    log_not_handled(wire::snake_case(SM::TerminalRequest::wire_name));
    co_return;
}
Arm handle(SM::TerminalInput, SessionContext&) {
    log_not_handled(wire::snake_case(SM::TerminalInput::wire_name));
    co_return;
}
Arm handle(SM::TerminalClose, SessionContext&) {
    log_not_handled(wire::snake_case(SM::TerminalClose::wire_name));
    co_return;
}
Arm handle(SM::TerminalResize, SessionContext&) {
    log_not_handled(wire::snake_case(SM::TerminalResize::wire_name));
    co_return;
}
Arm handle(SM::TerminalChangeUser, SessionContext&) {
    log_not_handled(wire::snake_case(SM::TerminalChangeUser::wire_name));
    co_return;
}

}  // namespace tarq::run
