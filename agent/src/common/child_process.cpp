#include "common/child_process.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/close_range.h>
#endif

extern char** environ;

namespace tarq::child_process {
namespace {

constexpr std::array<std::string_view, 7> kInterpreters = {"sh", "bash", "zsh", "dash", "pwsh", "python3", "perl"};
constexpr std::array<std::string_view, 8> kSystemDirs = {"/bin/",       "/sbin/",    "/usr/bin/", "/usr/sbin/",
                                                         "/usr/libexec/", "/System/", "/opt/homebrew/",
                                                         "/usr/local/"};

bool is_interpreter(const std::string& program) {
    auto base = std::filesystem::path(program).filename().string();
    for (auto name : kInterpreters)
        if (base == name) return true;
    return false;
}

bool is_system_tool(const std::string& program) {
    if (program.find('/') == std::string::npos) return true;
    for (auto dir : kSystemDirs)
        if (program.starts_with(dir)) return true;
    return false;
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

struct Pipe {
    int r = -1, w = -1;
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        r = fds[0];
        w = fds[1];
        return true;
    }
    void close_both() {
        close_fd(r);
        close_fd(w);
    }
};

std::vector<std::string> build_env(const Command& c) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto name = std::string(entry.substr(0, entry.find('=')));
        bool drop = c.env_set.contains(name);
        for (const auto& u : c.env_unset) drop = drop || u == name;
        if (!drop) env.emplace_back(entry);
    }
    for (const auto& [k, v] : c.env_set) env.push_back(k + "=" + v);
    return env;
}

// In the forked child: every descriptor above the standard three is closed at exec, whoever opened it (a library's
// socket, a file opened by another thread while we forked). Only async-signal-safe calls.
void close_inherited_at_exec() {
#if defined(__linux__) && defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
    rlimit lim{};
    int max = (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < (1u << 20))
                  ? static_cast<int>(lim.rlim_cur)
                  : (1 << 20);
    for (int fd = 3; fd < max; ++fd) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace

void prepare_exec_in_child() {
    close_inherited_at_exec();
    // The daemon ignores SIGPIPE; a new program expects the default, and no blocked signals.
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

namespace {

const char* signal_name(int sig) {
    struct Name {
        int number;
        const char* name;
    };
    static constexpr std::array<Name, 16> kNames = {{{SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"},
                                                     {SIGILL, "SIGILL"},   {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"},
                                                     {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},   {SIGKILL, "SIGKILL"},
                                                     {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"},
                                                     {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"},
                                                     {SIGXCPU, "SIGXCPU"}}};
    for (const auto& n : kNames)
        if (n.number == sig) return n.name;
    return nullptr;
}

std::string seconds_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

}  // namespace

void ignore_broken_pipe_signal() { ::signal(SIGPIPE, SIG_IGN); }

Result<std::string> resolve(const std::string& program) {
    if (program.empty()) return Error::from_errno(ENOENT);
    if (is_interpreter(program) && program.find('/') != std::string::npos) return program;
    if (is_interpreter(program)) return program;  // found through PATH by execvp
    if (!is_system_tool(program)) return program;
    const char* dir = std::getenv("TARQ_TOOL_DIR");
    if (dir == nullptr || *dir == '\0') return Error::from_errno(ENOENT);
    return (std::filesystem::path(dir) / std::filesystem::path(program).filename()).string();
}

Result<Child> spawn(const Command& command, const SpawnOptions& options) {
    TARQ_TRY_ASSIGN(std::string path, resolve(command.program));

    std::vector<std::string> argv_store;
    argv_store.push_back(path);
    argv_store.insert(argv_store.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_store = build_env(command);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    Pipe in, out, err, status;
    auto fail = [&](int e) {
        in.close_both();
        out.close_both();
        err.close_both();
        status.close_both();
        return Error::from_errno(e);
    };
    if ((options.pipe_stdin && !in.open()) || (options.pipe_stdout && !out.open()) ||
        (options.pipe_stderr && !options.stderr_to_stdout && !err.open()) || !status.open())
        return fail(errno);

    const bool search_path = path.find('/') == std::string::npos;
    pid_t pid = ::fork();
    if (pid < 0) return fail(errno);
    if (pid == 0) {
        // Child: only async-signal-safe calls from here on.
        auto die = [&](int e) {
            (void)!::write(status.w, &e, sizeof e);
            ::_exit(127);
        };
        if (command.new_session && ::setsid() < 0) die(errno);
        if (command.new_process_group && !command.new_session && ::setpgid(0, 0) != 0) die(errno);
        int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (::dup2(options.pipe_stdin ? in.r : devnull, 0) < 0) die(errno);
        if (options.pipe_stdout && ::dup2(out.w, 1) < 0) die(errno);
        if (!options.pipe_stdout && options.stdout_target >= 0 && ::dup2(options.stdout_target, 1) < 0) die(errno);
        if (options.stderr_to_stdout) {
            if (::dup2(1, 2) < 0) die(errno);
        } else if (options.pipe_stderr) {
            if (::dup2(err.w, 2) < 0) die(errno);
        } else if (options.stderr_target >= 0 && ::dup2(options.stderr_target, 2) < 0) {
            die(errno);
        }
        if (command.cwd && ::chdir(command.cwd->c_str()) != 0) die(errno);
        prepare_exec_in_child();
        if (search_path)
            ::execvpe(argv[0], argv.data(), envp.data());
        else
            ::execve(argv[0], argv.data(), envp.data());
        die(errno);
    }
    close_fd(in.r);
    close_fd(out.w);
    close_fd(err.w);
    close_fd(status.w);
    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(status.r, &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    close_fd(status.r);
    if (n == sizeof child_errno) {
        int ignored;
        ::waitpid(pid, &ignored, 0);
        close_fd(in.w);
        close_fd(out.r);
        close_fd(err.r);
        return Error::from_errno(child_errno);
    }
    return Child{pid, in.w, out.r, err.r};
}

Result<Output> wait(pid_t pid) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) return Error::from_errno(errno);
    }
    Output out;
    if (WIFEXITED(st)) {
        out.exit_code = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        out.term_signal = WTERMSIG(st);
    }
    return out;
}

Result<Child> start(const Command& command) {
    return spawn(command, {.pipe_stdin = command.stdin_data.has_value(), .pipe_stdout = true, .pipe_stderr = true});
}

Result<Output> run(const Command& command) {
    TARQ_TRY_ASSIGN(Child child, start(command));
    return finish(child, command);
}

Result<Output> finish(Child child, const Command& command) {
    Output result;
    const std::string& input = command.stdin_data ? *command.stdin_data : std::string();
    size_t written = 0;
    if (child.stdin_fd >= 0) ::fcntl(child.stdin_fd, F_SETFL, O_NONBLOCK);
    if (child.stdin_fd >= 0 && input.empty()) close_fd(child.stdin_fd);

    using clock = std::chrono::steady_clock;
    const bool has_deadline = command.timeout.has_value();
    const auto deadline = has_deadline ? clock::now() + *command.timeout : clock::time_point::max();
    auto stop = [&](std::string reason) {
        result.stopped_reason = std::move(reason);
        ::kill(command.new_process_group ? -child.pid : child.pid, SIGKILL);
    };
    char buf[16384];
    // Until both outputs end and the input is written or refused: a child that ended unread gives EPIPE.
    while (child.stdout_fd >= 0 || child.stderr_fd >= 0 || child.stdin_fd >= 0) {
        std::array<pollfd, 3> fds{};
        nfds_t count = 0;
        auto add = [&](int fd, short ev) {
            if (fd >= 0) fds[count++] = pollfd{fd, ev, 0};
        };
        add(child.stdout_fd, POLLIN);
        add(child.stderr_fd, POLLIN);
        add(child.stdin_fd, POLLOUT);
        int wait_ms = -1;
        if (has_deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
            wait_ms = left > 0 ? static_cast<int>(left) : 0;
        }
        int rc = ::poll(fds.data(), count, wait_ms);
        if (rc < 0 && errno == EINTR) continue;
        if (rc == 0 && has_deadline) {
            result.timed_out = true;
            stop("timed out after " + seconds_text(*command.timeout));
            break;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == child.stdin_fd) {
                // SIGPIPE is ignored, so a child that stopped reading gives EPIPE here.
                ssize_t w = ::write(child.stdin_fd, input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                if (w < 0 && errno != EAGAIN && errno != EINTR) {
                    result.input_error = errno;
                    written = input.size();
                }
                if (written >= input.size()) close_fd(child.stdin_fd);
                continue;
            }
            const bool is_out = fds[i].fd == child.stdout_fd;
            ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
            if (r > 0) {
                std::string& text = is_out ? result.stdout_text : result.stderr_text;
                if (text.size() + static_cast<size_t>(r) > command.output_limit) {
                    result.output_over_limit = true;
                    stop(std::string(is_out ? "standard output" : "standard error") + " over " +
                         std::to_string(command.output_limit) + " bytes");
                    break;
                }
                text.append(buf, static_cast<size_t>(r));
            } else if (r == 0 || errno != EINTR) {
                close_fd(is_out ? child.stdout_fd : child.stderr_fd);
            }
        }
        if (result.output_over_limit) break;
    }
    close_fd(child.stdin_fd);
    close_fd(child.stdout_fd);
    close_fd(child.stderr_fd);
    // A child that closed its outputs early still gets its deadline.
    while (has_deadline && !result.timed_out && !result.output_over_limit) {
        siginfo_t info{};
        int rc = ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if ((rc == 0 && info.si_pid == child.pid) || (rc < 0 && errno != EINTR)) break;
        if (clock::now() >= deadline) {
            result.timed_out = true;
            stop("timed out after " + seconds_text(*command.timeout));
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    TARQ_TRY_ASSIGN(Output ended, wait(child.pid));
    result.exit_code = ended.exit_code;
    result.term_signal = ended.term_signal;
    return result;
}

std::string describe_exit(const Output& out) {
    if (out.term_signal == 0) return "exit status: " + std::to_string(out.exit_code);
    std::string text = "signal: " + std::to_string(out.term_signal);
    if (const char* name = signal_name(out.term_signal)) text += std::string(" (") + name + ")";
    return text;
}

}  // namespace tarq::child_process
