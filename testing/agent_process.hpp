// The built tarq-agent run as a user would, its standard output and error collected in one file, killed (with its
// process group) when the object goes. It inherits this process's environment (TARQ_ROOT, TARQ_TOOL_DIR).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tarq::testing {

class AgentProcess {
public:
    // `stdin_text`: what the process reads on its standard input (a pipe closed after the text), instead of this
    // process's own standard input.
    AgentProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::filesystem::path& output_file, std::optional<std::string> stdin_text = std::nullopt);
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    std::string output() const;
    // Waits until the output holds `text` at least `count` times.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout, size_t count = 1) const;
    // Waits for the process to exit; its exit status, or -1 on time-out or a signal.
    int wait_exit(std::chrono::milliseconds timeout);
    bool running();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::filesystem::path output_;
};

// How many times `needle` occurs in `haystack`.
size_t count_of(const std::string& haystack, const std::string& needle);

}  // namespace tarq::testing
