// The named commands of `command`. Not in this build yet but the patch commands' hand-off: each is logged at DEBUG.
#include "session/arms.hpp"

namespace tarq::run {

Arm handle(SM::Command m, SessionContext& ctx) {
    if (m.kind == "patch.install" || m.kind == "patch.uninstall" || m.kind == "patch.scan") {
        auto arm = handle_patch_command(std::move(m), ctx);
        co_await std::move(arm);
        co_return;
    }
    log_not_handled(m.kind);
    co_return;
}

}  // namespace tarq::run
