#include "platform/clipboard.hpp"

#include "common/child_process.hpp"
#include "common/utf8.hpp"

namespace tarq::clipboard {

Status set_text(const std::string& text) {
    auto out = child_process::run({.program = "pbcopy", .stdin_data = text});
    if (!out.ok()) return Error("spawning pbcopy: " + out.error().chain_text());
    if (!out->success()) return Error("pbcopy exited with " + child_process::describe_exit(*out));
    return {};
}

Result<std::optional<std::string>> get_text() {
    auto out = child_process::run({.program = "pbpaste"});
    if (!out.ok()) return Error("running pbpaste: " + out.error().chain_text());
    if (!out->success()) return std::optional<std::string>();
    return std::optional<std::string>(utf8::decode_lossy(out->stdout_text));
}

}  // namespace tarq::clipboard
