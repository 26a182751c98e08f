// A temporary TARQ_ROOT and TARQ_TOOL_DIR for one test, with small fake tools written into the tool directory.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarq::testing {

class Sandbox {
public:
    Sandbox();   // creates the directories and sets TARQ_ROOT and TARQ_TOOL_DIR for this process and its children
    ~Sandbox();  // removes them and restores the variables
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& tools() const { return tools_; }

    // Writes an executable `/bin/sh` script named `name` into the tool directory.
    void fake_tool(std::string_view name, std::string_view script_body) const;
    // The path of `absolute` under the sandbox root.
    std::filesystem::path rooted(std::string_view absolute) const;

private:
    std::filesystem::path dir_, root_, tools_;
    std::string saved_root_, saved_tools_;
    bool had_root_ = false, had_tools_ = false;
};

// Told of each variable a Sandbox sets (a value) or unsets (nullptr) in the environment, for its children; the agent's
// test main passes them to the agent's installed settings, which this library does not know.
using EnvironmentHook = void (*)(const char* name, const char* value);
void set_environment_hook(EnvironmentHook hook);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view text);

}  // namespace tarq::testing
