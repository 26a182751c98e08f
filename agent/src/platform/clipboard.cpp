#include "platform/clipboard.hpp"

#include "common/child_process.hpp"
#include "tarq/utf8.hpp"

namespace tarq::clipboard {

Status set_text(const std::string& text) {
    const child_process::Command cmd{
        .program = "pbcopy", .stdin_data = text, .new_process_group = true, .timeout = kClipboardToolDeadline};
    auto started = child_process::start(cmd);
    if (!started.ok()) return Error("spawning pbcopy: " + started.error().chain_text());
    auto out = child_process::finish(*started, cmd);
    if (!out.ok()) return Error("waiting on pbcopy: " + out.error().chain_text());
    if (out->timed_out) return Error("pbcopy " + out->stopped_reason);
    if (!out->success()) return Error("pbcopy exited with " + child_process::describe_exit(*out));
    // It exited 0 but stopped reading before it had the whole text.
    if (out->input_error != 0) return Error("writing to pbcopy: " + Error::os_error_text(out->input_error));
    return {};
}

Result<std::optional<std::string>> get_text() {
    auto out = child_process::run({.program = "pbpaste",
                                   .new_process_group = true,
                                   .timeout = kClipboardToolDeadline,
                                   .output_limit = kMaxTextBytes});
    if (out.ok() && out->timed_out) return Error("pbpaste " + out->stopped_reason);
    if (out.ok() && out->output_over_limit) return Error(std::string(kTooLarge));
    if (!out.ok()) return Error("running pbpaste: " + out.error().chain_text());
    if (!out->success()) return std::optional<std::string>();
    return std::optional<std::string>(utf8::decode_lossy(out->stdout_text));
}

}  // namespace tarq::clipboard
