#include "testing/agent_process.hpp"

#include <csignal>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/poll_until.hpp"
#include "testing/sandbox.hpp"

namespace tarq::testing {

// The output is a file read whole: looked at less often than a state in memory.
constexpr std::chrono::milliseconds kOutputPoll{20};

size_t count_of(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + needle.size()))
        ++n;
    return n;
}

AgentProcess::AgentProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::filesystem::path& output_file, std::optional<std::string> stdin_text)
    : output_(output_file) {
    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fd = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + output_file.string());
    int input[2] = {-1, -1};
    if (stdin_text && ::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
        ::setpgid(0, 0);
        if (input[0] >= 0) ::dup2(input[0], 0);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        // The agent sees only its standard streams of the test process (not the test servers' sockets).
        ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fd);
    if (input[0] >= 0) {
        ::close(input[0]);
        // Small enough for the pipe's buffer: written whole without waiting for the reader.
        (void)!::write(input[1], stdin_text->data(), stdin_text->size());
        ::close(input[1]);
    }
    if (pid_ < 0) throw std::runtime_error("fork failed");
}

AgentProcess::~AgentProcess() {
    if (pid_ > 0 && !reaped_) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

std::string AgentProcess::output() const { return read_file(output_); }

bool AgentProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout, size_t count) const {
    return poll_until([&] { return count_of(output(), text) >= count; }, timeout, kOutputPoll);
}

int AgentProcess::wait_exit(std::chrono::milliseconds timeout) {
    int status = 0;
    const bool ended = poll_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout, kOutputPoll);
    if (!ended) return -1;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool AgentProcess::running() {
    if (reaped_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return false;
    }
    return true;
}

}  // namespace tarq::testing
