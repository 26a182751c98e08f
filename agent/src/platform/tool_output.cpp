#include "platform/tool_output.hpp"

#include "common/text.hpp"
#include "tarq/utf8.hpp"

namespace tarq::platform {

std::optional<std::string> tool_stdout(const std::string& program, std::vector<std::string> args,
                                       std::chrono::milliseconds deadline) {
    auto out = child_process::run(
        {.program = program, .args = std::move(args), .new_process_group = true, .timeout = deadline});
    if (!out.ok() || !out->success()) return std::nullopt;
    return utf8::decode_lossy(out->stdout_text);
}

std::vector<std::string_view> trimmed_lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(text::trim(line));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

std::vector<std::string_view> tokens(std::string_view text) {
    std::vector<std::string_view> out;
    constexpr std::string_view kSpace = " \t\n\r\v\f";
    size_t pos = text.find_first_not_of(kSpace);
    while (pos != std::string_view::npos) {
        size_t end = text.find_first_of(kSpace, pos);
        out.push_back(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
        pos = end == std::string_view::npos ? end : text.find_first_not_of(kSpace, end);
    }
    return out;
}

}  // namespace tarq::platform
