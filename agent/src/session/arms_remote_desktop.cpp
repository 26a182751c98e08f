// The remote desktop arms. Not in this build yet: each kind is logged at DEBUG and otherwise ignored.
#include "session/arms.hpp"
#include "tarq/wire/describe.hpp"

namespace tarq::run {

Arm handle(SM::RemoteDesktopRequest, SessionContext&) {
    log_not_handled(wire::snake_case(SM::RemoteDesktopRequest::wire_name));
    co_return;
}
Arm handle(SM::RemoteDesktopRelayRequest, SessionContext&) {
    log_not_handled(wire::snake_case(SM::RemoteDesktopRelayRequest::wire_name));
    co_return;
}
Arm handle(SM::RemoteDesktopWebCodecsRequest, SessionContext&) {
    log_not_handled(wire::snake_case(SM::RemoteDesktopWebCodecsRequest::wire_name));
    co_return;
}
Arm handle(SM::RemoteDesktopIce, SessionContext&) {
    log_not_handled(wire::snake_case(SM::RemoteDesktopIce::wire_name));
    co_return;
}
Arm handle(SM::RemoteDesktopClose, SessionContext&) {
    log_not_handled(wire::snake_case(SM::RemoteDesktopClose::wire_name));
    co_return;
}
Arm handle(SM::Input, SessionContext&) {
    log_not_handled(wire::snake_case(SM::Input::wire_name));
    co_return;
}
Arm handle(SM::RemoteDesktopControl, SessionContext&) {
    log_not_handled(wire::snake_case(SM::RemoteDesktopControl::wire_name));
    co_return;
}
Arm handle(SM::RemoteDesktopSelectDisplay, SessionContext&) {
    log_not_handled(wire::snake_case(SM::RemoteDesktopSelectDisplay::wire_name));
    co_return;
}
Arm handle(SM::RemoteDesktopInput, SessionContext&) {
    log_not_handled(wire::snake_case(SM::RemoteDesktopInput::wire_name));
    co_return;
}
Arm handle(SM::SetInputBlocked, SessionContext&) {
    log_not_handled(wire::snake_case(SM::SetInputBlocked::wire_name));
    co_return;
}
Arm handle(SM::GetRemoteClipboard, SessionContext&) {
    log_not_handled(wire::snake_case(SM::GetRemoteClipboard::wire_name));
    co_return;
}
Arm handle(SM::RemoteFilesRequest, SessionContext&) {
    log_not_handled(wire::snake_case(SM::RemoteFilesRequest::wire_name));
    co_return;
}
Arm handle(SM::RemoteFilesClose, SessionContext&) {
    log_not_handled(wire::snake_case(SM::RemoteFilesClose::wire_name));
    co_return;
}

}  // namespace tarq::run
