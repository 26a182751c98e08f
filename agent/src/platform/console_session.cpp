#include "platform/console_session.hpp"

#include <algorithm>

extern char** environ;

namespace tarq::platform::macos {

namespace {

bool passes(std::string_view name) {
    if (std::find(kConsoleSessionVariables.begin(), kConsoleSessionVariables.end(), name) !=
        kConsoleSessionVariables.end())
        return true;
    return std::any_of(kConsoleSessionPrefixes.begin(), kConsoleSessionPrefixes.end(),
                       [&](std::string_view prefix) { return name.size() > prefix.size() && name.starts_with(prefix); });
}

}  // namespace

std::map<std::string, std::string> console_session_environment(char** environment) {
    std::map<std::string, std::string> env;
    for (char** e = environment; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        if (passes(entry.substr(0, eq))) env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return env;
}

child_process::Command console_session_command(const ConsoleUser& user, std::string program,
                                               std::vector<std::string> args) {
    child_process::Command cmd{.program = std::string(kLauncherProgram),
                               .env_set = console_session_environment(environ),
                               .inherit_env = false};
    cmd.args = {"asuser", std::to_string(user.uid), std::string(kUserSwitchProgram), "-u", user.name,
                std::move(program)};
    for (auto& a : args) cmd.args.push_back(std::move(a));
    return cmd;
}

}  // namespace tarq::platform::macos
