#include "platform/console_session.hpp"

namespace tarq::platform::macos {

child_process::Command console_session_command(const ConsoleUser& user, std::string program,
                                               std::vector<std::string> args) {
    child_process::Command cmd{.program = std::string(kLauncherProgram)};
    cmd.args = {"asuser", std::to_string(user.uid), std::string(kUserSwitchProgram), "-u", user.name,
                std::move(program)};
    for (auto& a : args) cmd.args.push_back(std::move(a));
    return cmd;
}

}  // namespace tarq::platform::macos
