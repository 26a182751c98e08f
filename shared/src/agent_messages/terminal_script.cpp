#include "tarq/agent_messages/terminal_script.hpp"

namespace tarq::agent_messages {

namespace terminal_text {

std::string already_running_as(std::string_view user) { return "already running as " + std::string(user); }
std::string switched_to_user(std::string_view user) { return "switched to user: " + std::string(user); }
std::string user_change_failed(std::string_view error_chain) {
    return "user change failed: " + std::string(error_chain);
}

std::string notice_bytes(std::string_view notice) {
    std::string out = "\r\n\x1b[36m[";
    out += notice;
    out += "]\x1b[0m\r\n";
    return out;
}

std::string failed_to_start_shell(std::string_view error_chain) {
    return "failed to start shell: " + std::string(error_chain);
}

std::string shell_ended(std::string_view how) { return "shell ended: " + std::string(how); }

}  // namespace terminal_text

namespace {
ScriptResult make(std::string step_id, std::optional<int32_t> exit_code, bool timed_out,
                  std::optional<std::string> error, uint64_t duration_ms) {
    return ScriptResult{std::move(step_id), exit_code, timed_out, std::move(error), duration_ms};
}
}  // namespace

ScriptResult ScriptResult::preparing_failed(std::string step_id, std::string_view error_chain, uint64_t duration_ms) {
    return make(std::move(step_id), failure_exit_code, false, "preparing script: " + std::string(error_chain),
                duration_ms);
}

ScriptResult ScriptResult::spawn_failed(std::string step_id, bool interpreter_missing, std::string_view os_error,
                                        uint64_t duration_ms) {
    return make(std::move(step_id), interpreter_missing ? interpreter_missing_exit_code : failure_exit_code, false,
                "spawning interpreter: " + std::string(os_error), duration_ms);
}

ScriptResult ScriptResult::timed_out_result(std::string step_id, uint64_t duration_ms) {
    return make(std::move(step_id), timed_out_exit_code, true, std::string(timed_out_error), duration_ms);
}

ScriptResult ScriptResult::wait_failed(std::string step_id, std::string_view os_error, uint64_t duration_ms) {
    return make(std::move(step_id), failure_exit_code, false, "waiting for script process: " + std::string(os_error),
                duration_ms);
}

ScriptResult ScriptResult::exited(std::string step_id, std::optional<int32_t> exit_status, uint64_t duration_ms) {
    return make(std::move(step_id), exit_status, false, std::nullopt, duration_ms);
}

ScriptResult ScriptResult::detached_started(std::string step_id, uint64_t duration_ms) {
    return make(std::move(step_id), 0, false, std::nullopt, duration_ms);
}

ScriptResult ScriptResult::detached_failed(std::string step_id, std::string_view error_chain, uint64_t duration_ms) {
    return make(std::move(step_id), failure_exit_code, false, "spawning detached script: " + std::string(error_chain),
                duration_ms);
}

}  // namespace tarq::agent_messages
