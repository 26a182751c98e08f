// The package, update and uninstall arms. Not in this build yet: each kind is logged at DEBUG and otherwise ignored.
#include "session/arms.hpp"
#include "tarq/wire/describe.hpp"

namespace tarq::run {

Arm handle(SM::InstallPackage, SessionContext&) {
    log_not_handled(wire::snake_case(SM::InstallPackage::wire_name));
    co_return;
}
Arm handle(SM::Update, SessionContext&) {
    log_not_handled(wire::snake_case(SM::Update::wire_name));
    co_return;
}
Arm handle(SM::Uninstall, SessionContext&) {
    log_not_handled(wire::snake_case(SM::Uninstall::wire_name));
    co_return;
}

}  // namespace tarq::run
