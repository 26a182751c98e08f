#include "maintenance/uninstall.hpp"

#include <cerrno>
#include <unistd.h>

#include "common/child_process.hpp"
#include "common/paths.hpp"
#include "config/protected_token.hpp"
#include "helpers/daemon/helper_process.hpp"
#include "logging/logging.hpp"
#include "maintenance/install.hpp"
#include "maintenance/script_tools.hpp"

namespace tarq::uninstall {
namespace {

constexpr std::string_view kTarget = "tarq_agent::uninstall::unix";
constexpr std::string_view kNotifyTitle = "Tarq Agent";
constexpr std::string_view kNotifyText = "The support session has ended and the Tarq agent has been removed.";

std::string branch_test(std::string_view tool) { return script_tools::available(tool) ? "true" : "false"; }

}  // namespace

std::string cleanup_script(pid_t pid, bool notify) {
    std::string s = "#!/bin/sh\n";
    s += script_tools::tool_functions({"launchctl", "systemctl", "notify-send"});
    s += "for i in $(seq 1 " + std::to_string(kCleanupWaitSecs) + "); do\n";
    s += "  kill -0 " + std::to_string(pid) + " 2>/dev/null || break\n";
    s += "  sleep 1\n";
    s += "done\n";
    s += "if " + branch_test("systemctl") + "; then\n";
    s += "  systemctl stop tarq-agent >/dev/null 2>&1 || true\n";
    s += "  systemctl disable tarq-agent >/dev/null 2>&1 || true\n";
    s += "  rm -f " + script_tools::quote(paths::rooted(paths::kSystemdUnit)) + " >/dev/null 2>&1 || true\n";
    s += "  systemctl daemon-reload >/dev/null 2>&1 || true\n";
    s += "fi\n";
    s += "if " + branch_test("launchctl") + "; then\n";
    s += "  launchctl bootout " + std::string(install::kServiceTarget) + " >/dev/null 2>&1 || true\n";
    s += "  rm -f " + script_tools::quote(paths::rooted(paths::kLaunchDaemonPlist)) + "\n";
    s += "fi\n";
    if (notify)
        s += "notify_send " + script_tools::quote(kNotifyTitle) + " " + script_tools::quote(kNotifyText) +
             " >/dev/null 2>&1 || true\n";
    else
        s += "\n";
    return s;
}

Status uninstall_agent(bool notify, const std::filesystem::path& config_path, const std::string& device_id) {
    TARQ_TRY(protected_token::delete_token(config_path, device_id)
                 .context("removing protected token material for " + device_id));
    if (::unlink(config_path.c_str()) != 0)
        return Error::from_errno(errno).context("removing agent config at " + config_path.string());
    if (auto exe = helper_process::current_executable(); exe.ok()) {
        if (::unlink(exe->c_str()) != 0)
            TARQ_DEBUG(kTarget, "removing agent binary", {"error", Error::from_errno(errno)}, {"path", *exe});
    }
    // A session of its own: the script must outlive the daemon and whatever ends the daemon's process group.
    child_process::Command cmd{.program = "sh", .args = {"-c", cleanup_script(::getpid(), notify)}};
    cmd.new_session = true;
    cmd.outlives_daemon = true;
    auto child = child_process::spawn(cmd, {});
    if (!child.ok()) TARQ_WARN(kTarget, "failed to spawn uninstall cleanup helper", {"error", child.error()});
    return {};
}

}  // namespace tarq::uninstall
