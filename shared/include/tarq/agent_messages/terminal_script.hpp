// Agent messages of terminal sessions and script runs. The script kinds carry neither `device_id` nor `envelope`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarq/agent_messages/common.hpp"

namespace tarq::agent_messages {

struct TerminalOutput {
    std::string device_id;
    std::string session_id;
    std::string data_base64;  // raw pseudo-terminal bytes, never decoded as text
    Envelope envelope;

    static constexpr std::string_view wire_name = "TerminalOutput";
    static constexpr auto wire_fields() {
        using K = TerminalOutput;
        return std::tuple{wire::req("device_id", &K::device_id), wire::req("session_id", &K::session_id),
                          wire::req("data_base64", &K::data_base64), envelope_field(&K::envelope)};
    }
};

struct TerminalClosed {
    std::string device_id;
    std::string session_id;
    std::string reason;
    Envelope envelope;

    static constexpr std::string_view wire_name = "TerminalClosed";
    static constexpr auto wire_fields() {
        using K = TerminalClosed;
        return std::tuple{wire::req("device_id", &K::device_id), wire::req("session_id", &K::session_id),
                          wire::req("reason", &K::reason), envelope_field(&K::envelope)};
    }
};

namespace terminal_text {
// The user name in notices when the request names none, "current" or "default".
inline constexpr std::string_view agent_default_user = "agent default";
// The notices written into the operator's terminal after a change-user order.
std::string already_running_as(std::string_view user);
std::string switched_to_user(std::string_view user);
std::string user_change_failed(std::string_view error_chain);
// The bytes of a notice: CR LF, ESC "[36m[", the notice, "]", ESC "[0m", CR LF (cyan, bracketed, on its own line).
std::string notice_bytes(std::string_view notice);

// The reasons of `terminal_closed`.
inline constexpr std::string_view closed_by_operator = "closed by operator";
inline constexpr std::string_view stdin_closed_unexpectedly = "stdin closed unexpectedly";
// "failed to start shell: {}" with the error and its causes.
std::string failed_to_start_shell(std::string_view error_chain);
// "shell ended: {}" with how it ended ("exit status: 0", "signal: 9 (SIGKILL)").
std::string shell_ended(std::string_view how);
}  // namespace terminal_text

struct ScriptOutput {
    std::string step_id;
    std::string stream;  // "stdout" or "stderr"
    std::string chunk;   // one read, decoded as UTF-8 with replacement
    uint32_t seq = 0;    // per stream, from 0

    static constexpr std::string_view wire_name = "ScriptOutput";
    static constexpr auto wire_fields() {
        using K = ScriptOutput;
        return std::tuple{wire::req("step_id", &K::step_id), wire::req("stream", &K::stream),
                          wire::req("chunk", &K::chunk), wire::req("seq", &K::seq)};
    }

    static constexpr std::string_view stdout_stream = "stdout";
    static constexpr std::string_view stderr_stream = "stderr";
};

struct ScriptResult {
    std::string step_id;
    std::optional<int32_t> exit_code;  // none when a signal ended the script
    bool timed_out = false;
    std::optional<std::string> error;
    uint64_t duration_ms = 0;

    static constexpr std::string_view wire_name = "ScriptResult";
    static constexpr auto wire_fields() {
        using K = ScriptResult;
        return std::tuple{wire::req("step_id", &K::step_id),
                          wire::opt("exit_code", &K::exit_code, wire::Absent::null),
                          wire::req("timed_out", &K::timed_out),
                          wire::opt("error", &K::error, wire::Absent::null),
                          wire::req("duration_ms", &K::duration_ms)};
    }

    // One builder per outcome of a run, with its exit code and error text.
    static ScriptResult preparing_failed(std::string step_id, std::string_view error_chain, uint64_t duration_ms);
    // 127 when the interpreter does not exist, else 1; `os_error` is the system's message.
    static ScriptResult spawn_failed(std::string step_id, bool interpreter_missing, std::string_view os_error,
                                     uint64_t duration_ms);
    static ScriptResult timed_out_result(std::string step_id, uint64_t duration_ms);
    static ScriptResult wait_failed(std::string step_id, std::string_view os_error, uint64_t duration_ms);
    // The child's own exit status, or none when a signal ended it.
    static ScriptResult exited(std::string step_id, std::optional<int32_t> exit_status, uint64_t duration_ms);
    static ScriptResult detached_started(std::string step_id, uint64_t duration_ms);
    static ScriptResult detached_failed(std::string step_id, std::string_view error_chain, uint64_t duration_ms);

    static constexpr int32_t failure_exit_code = 1;
    static constexpr int32_t interpreter_missing_exit_code = 127;
    static constexpr int32_t timed_out_exit_code = 124;
    static constexpr std::string_view timed_out_error = "script timed out";
};

}  // namespace tarq::agent_messages
