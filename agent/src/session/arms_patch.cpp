// The patch commands. Not in this build yet: each is logged at DEBUG and otherwise ignored.
#include "session/arms.hpp"

namespace tarq::run {

Arm handle_patch_command(SM::Command m, SessionContext&) {
    log_not_handled(m.kind);
    co_return;
}

}  // namespace tarq::run
