// The script arm. Not in this build yet: each kind is logged at DEBUG and otherwise ignored.
#include "session/arms.hpp"
#include "tarq/wire/describe.hpp"

namespace tarq::run {

Arm handle(SM::RunScript, SessionContext&) {
    log_not_handled(wire::snake_case(SM::RunScript::wire_name));
    co_return;
}

}  // namespace tarq::run
