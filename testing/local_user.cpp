/*
 * Each user step runs in a forked child that has given up root, so the parent keeps its own ids
 * throughout. A single step reports through the child's exit status, text comes back through a
 * pipe, and the swapper's child loops until it is killed. Callers that get a pid must also reap
 * it.
 */
#include "testing/local_user.hpp"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarq::testing {
namespace fs = std::filesystem;
namespace {

constexpr uid_t kNobody = 65534;

// In the child after fork: only system calls from here on. Drops to the local user when running as root.
bool become_local_user() {
    if (::geteuid() != 0) return true;
    // The user id goes last: once root is given up, the process may no longer change its groups or
    // group id. Setting the saved ids too leaves no way back to root.
    return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
           ::setresuid(kNobody, kNobody, kNobody) == 0;
}

// Runs `step` (given the open folder) in a child that has become the local user; its exit status 0 is success.
template <class Step>
pid_t start_as_user(const fs::path& dir, Step step) {
    // Opened before the fork with the caller's rights. The steps name their entries relative to
    // this descriptor.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        // `_exit` skips the exit handlers and stdio buffers inherited from the parent, which would
        // otherwise run or be flushed twice.
        if (!become_local_user()) ::_exit(2);
        ::_exit(step(fd) ? 0 : 1);
    }
    ::close(fd);
    return pid;
}

}  // namespace

uid_t local_user_uid() { return ::geteuid() == 0 ? kNobody : ::geteuid(); }

void make_user_folder(const fs::path& dir) {
    fs::create_directories(dir);
    // Only `dir` itself changes owner; parents created on the way stay with the caller.
    if (::geteuid() == 0 && ::chown(dir.c_str(), kNobody, kNobody) != 0) throw fs::filesystem_error("chown", dir, {});
}

bool plant_link_as_user(const fs::path& dir, const std::string& name, const fs::path& target) {
    // Built before the fork, so that the child allocates nothing.
    const std::string to = target.string();
    pid_t pid = start_as_user(dir, [&](int fd) { return ::symlinkat(to.c_str(), fd, name.c_str()) == 0; });
    if (pid < 0) return false;
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::optional<std::string> output_as_user(const std::function<std::string()>& step) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        if (!become_local_user()) ::_exit(2);
        const std::string out = step();
        for (size_t at = 0; at < out.size();) {
            ssize_t n = ::write(pipe_fds[1], out.data() + at, out.size() - at);
            if (n <= 0) ::_exit(3);
            at += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string out;
    char buf[4096];
    // Reads to the end before waiting: a child with more text than the pipe holds blocks in
    // `write`, and would never exit. The end is seen only because the parent closed its own write
    // end.
    for (ssize_t n; pid > 0 && (n = ::read(pipe_fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    // Text already received is dropped when the child failed, so a partial output is never
    // returned.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return out;
}

LinkSwapper::LinkSwapper(const fs::path& dir, const std::string& name, const fs::path& target) {
    const std::string to = target.string(), aside = name + ".real";
    pid_ = start_as_user(dir, [&](int fd) {
        const timespec pause{0, 20'000};
        for (;;) {
            // One round moves the folder aside, puts the link in its place, then undoes both. Each
            // state stands for at least 20 µs, and the first failing call ends the child with
            // status 1.
            if (::renameat(fd, name.c_str(), fd, aside.c_str()) != 0) return false;
            if (::symlinkat(to.c_str(), fd, name.c_str()) != 0) return false;
            ::nanosleep(&pause, nullptr);
            if (::unlinkat(fd, name.c_str(), 0) != 0) return false;
            if (::renameat(fd, aside.c_str(), fd, name.c_str()) != 0) return false;
            ::nanosleep(&pause, nullptr);
        }
    });
}

LinkSwapper::~LinkSwapper() {
    // A pid of -1 given to `kill` would signal every process it may reach, so a failed start stops
    // here.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

}  // namespace tarq::testing
