#include "platform/user_prompt.hpp"

#include <cstdint>

#include "common/text.hpp"
#include "tarq/utf8.hpp"
#include "platform/console_session.hpp"
#include "platform/macos.hpp"

namespace tarq::platform::macos {
namespace {

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string sanitize_applescript_text(std::string_view text, size_t limit) {
    const std::string valid = utf8::decode_lossy(text);
    std::string out;
    bool pending_space = false;
    size_t taken = 0;
    for (size_t i = 0; i < valid.size() && taken < limit; ++taken) {
        const auto [c, len] = utf8::decode_at(valid, i);
        if (is_control(c) || utf8::is_white_space(c)) {
            pending_space = !out.empty();
        } else {
            if (pending_space) out += ' ';
            pending_space = false;
            out.append(valid, i, len);
        }
        i += len;
    }
    return out;
}

std::string quote_applescript_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else out += c;
    }
    return out;
}

std::string notification_script(std::string_view title, std::string_view message) {
    return "display notification \"" + quote_applescript_text(message) + "\" with title \"" +
           quote_applescript_text(title) + "\"";
}

std::string reboot_prompt_script(std::string_view title, std::string_view message) {
    return "button returned of (display dialog \"" + quote_applescript_text(message) + "\" with title \"" +
           quote_applescript_text(title) +
           "\" buttons {\"Later\", \"Restart now\"} default button \"Later\" with icon caution)";
}

Result<child_process::Command> console_script_command(std::string_view title, std::string_view message,
                                                      std::string (*script_of)(std::string_view, std::string_view)) {
    std::string clean_title = sanitize_applescript_text(title, kTitleLimit);
    std::string clean_message = sanitize_applescript_text(message, kMessageLimit);
    if (clean_message.empty()) return Error(std::string(kNotificationBodyEmpty));
    auto user = console_user_uid();
    if (!user) return Error(std::string(kNoConsoleUser));
    return console_session_command(*user, std::string(kOsascriptProgram),
                                                   {"-e", script_of(clean_title, clean_message)});
}

Error osascript_exit_error(const child_process::Output& ended) {
    // A deadline that ended it says so, rather than the signal of its kill.
    if (!ended.stopped_reason.empty()) return Error("osascript " + ended.stopped_reason);
    return Error("osascript exited with " + child_process::describe_exit(ended));
}

Status show_notification(std::string_view title, std::string_view message) {
    TARQ_TRY_ASSIGN(child_process::Command command, console_script_command(title, message, &notification_script));
    command.timeout = kNotificationDeadline;
    auto ended = child_process::run(command);
    if (!ended.ok()) return std::move(ended).error().context(std::string(kLaunchingNotification));
    if (!ended->success()) return osascript_exit_error(*ended);
    return {};
}

bool reboot_prompt_answer_is_restart(std::string_view output) {
    const std::string answer(text::trim(utf8::decode_lossy(output)));
    return answer == "Restart now" || answer == "restart";
}

}  // namespace tarq::platform::macos
