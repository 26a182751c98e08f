// What the generated shell scripts (signing, restart watchdog, uninstall clean-up) share: quoting, and system tools
// bound to the tool directory so a script runs exactly the programs the agent itself would.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tarq::script_tools {

// `value` between single quotes, each "'" in it written as "'\''".
std::string quote(std::string_view value);
inline std::string quote(const std::string& value) { return quote(std::string_view(value)); }
inline std::string quote(const char* value) { return quote(std::string_view(value)); }
inline std::string quote(const std::filesystem::path& value) { return quote(std::string_view(value.native())); }

// One shell function per tool: it runs the program the tool directory holds, or fails as a missing program does
// ("{name}: No such file or directory", status 127) when there is none. A "-" in a name is "_" in its function's.
std::string tool_functions(std::initializer_list<std::string_view> names);

// True when the tool can be started (the script's stand-in for `command -v`).
bool available(std::string_view name);

}  // namespace tarq::script_tools
