#include "testing/sandbox.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

#include "testing/processes.hpp"

namespace tarq::testing {
namespace fs = std::filesystem;

namespace {

std::atomic<EnvironmentHook> g_environment_hook{nullptr};

void set_variable(const char* name, const char* value) {
    if (value != nullptr) ::setenv(name, value, 1); else ::unsetenv(name);
    if (auto hook = g_environment_hook.load()) hook(name, value);
}

}  // namespace

void set_environment_hook(EnvironmentHook hook) { g_environment_hook.store(hook); }

Sandbox::Sandbox() {
    std::string templ = (fs::temp_directory_path() / "tarq-test-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = templ;
    root_ = dir_ / "root";
    tools_ = dir_ / "tools";
    fs::create_directories(root_);
    fs::create_directories(tools_);
    if (const char* v = std::getenv("TARQ_ROOT")) had_root_ = true, saved_root_ = v;
    if (const char* v = std::getenv("TARQ_TOOL_DIR")) had_tools_ = true, saved_tools_ = v;
    set_variable("TARQ_ROOT", root_.c_str());
    set_variable("TARQ_TOOL_DIR", tools_.c_str());
}

Sandbox::~Sandbox() {
    set_variable("TARQ_ROOT", had_root_ ? saved_root_.c_str() : nullptr);
    set_variable("TARQ_TOOL_DIR", had_tools_ ? saved_tools_.c_str() : nullptr);
    end_processes_rooted_at(root_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void Sandbox::fake_tool(std::string_view name, std::string_view script_body) const {
    auto path = tools_ / std::string(name);
    // Replaced in one step: a tool rewritten while the agent runs is never run half-written or while it is open
    // for writing (which fails the exec with "Text file busy").
    auto staged = tools_ / ("." + std::string(name) + ".new");
    write_file(staged, "#!/bin/sh\n" + std::string(script_body) + "\n");
    fs::permissions(staged, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::rename(staged, path);
}

fs::path Sandbox::rooted(std::string_view absolute) const { return root_ / fs::path(absolute).relative_path(); }

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace tarq::testing
