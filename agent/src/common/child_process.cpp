#include "common/child_process.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/settings.hpp"
#include "common/reaper.hpp"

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

// Whether the child leads a process group of its own: asked for, a session of its own, or a deadline to keep, which
// must end whatever the child started (a launchctl's sudo and its program) as well.
bool leads_group(const Command& c) { return c.new_process_group || c.new_session || c.timeout.has_value(); }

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
    for (char** e = environ; c.inherit_env && e && *e; ++e) {
        std::string_view entry(*e);
        auto name = std::string(entry.substr(0, entry.find('=')));
        bool drop = c.env_set.contains(name);
        for (const auto& u : c.env_unset) drop = drop || u == name;
        if (!drop) env.emplace_back(entry);
    }
    for (const auto& [k, v] : c.env_set) env.push_back(k + "=" + v);
    return env;
}

// posix_spawn's attributes and file actions for one start. The steps run in the child in this order: its own
// session or process group, signal dispositions back to the defaults, the file actions in the order they were
// added, the empty signal mask, the exec. The first step that cannot be set up here is the start's error.
class SpawnPlan {
public:
    SpawnPlan() {
        attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
        actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
        if (!attr_ok_ || !actions_ok_) error_ = ENOMEM;
    }
    ~SpawnPlan() {
        if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
        if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnPlan(const SpawnPlan&) = delete;
    SpawnPlan& operator=(const SpawnPlan&) = delete;

    // The daemon ignores SIGPIPE and may block signals on the spawning thread; a new program expects neither.
    void default_signals(bool new_session, bool new_process_group) {
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (new_session) {
            flags |= POSIX_SPAWN_SETSID;
        } else if (new_process_group) {
            flags |= POSIX_SPAWN_SETPGROUP;  // a session leader cannot change its group: one or the other
            check(::posix_spawnattr_setpgroup(&attr_, 0));
        }
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
#if defined(__GLIBC__) && defined(__SIGRTMIN)
        // glibc's own signals (those below SIGRTMIN) are left out of a filled set, and its spawned child ignores
        // them, which the exec keeps; their bits set by hand bring them back to the default.
        constexpr int kWordBits = 8 * sizeof(all.__val[0]);
        for (int sig = __SIGRTMIN; sig < SIGRTMIN; ++sig)
            all.__val[(sig - 1) / kWordBits] |= 1UL << ((sig - 1) % kWordBits);
#endif
        check(::posix_spawnattr_setsigmask(&attr_, &none));
        check(::posix_spawnattr_setsigdefault(&attr_, &all));
        check(::posix_spawnattr_setflags(&attr_, flags));
    }
    void dup_to(int fd, int target) { check(::posix_spawn_file_actions_adddup2(&actions_, fd, target)); }
    void open_to(int target, const std::string& path, int flags) {
        check(::posix_spawn_file_actions_addopen(&actions_, target, path.c_str(), flags, 0));
    }
    void change_dir(const std::string& dir) { check(::posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str())); }
    // Last: every descriptor above the standard three goes, whoever opened it (a library's socket, a file another
    // thread opened without close-on-exec while this one started the child).
    void close_inherited() { check(::posix_spawn_file_actions_addclosefrom_np(&actions_, 3)); }

    Result<pid_t> start(const std::string& path, char* const argv[], char* const envp[]) {
        if (error_ != 0) return Error::from_errno(error_);
        pid_t pid = -1;
        const bool search_path = path.find('/') == std::string::npos;
        // A child that fails a step or its exec ends before this returns, reaped, its errno the result.
        int rc = search_path ? ::posix_spawnp(&pid, path.c_str(), &actions_, &attr_, argv, envp)
                             : ::posix_spawn(&pid, path.c_str(), &actions_, &attr_, argv, envp);
        if (rc != 0) return Error::from_errno(rc);
        return pid;
    }

private:
    void check(int rc) {
        if (rc != 0 && error_ == 0) error_ = rc;
    }
    posix_spawnattr_t attr_{};
    posix_spawn_file_actions_t actions_{};
    bool attr_ok_ = false, actions_ok_ = false;
    int error_ = 0;
};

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
    if (is_interpreter(program)) return program;  // found through PATH by posix_spawnp
    if (!is_system_tool(program)) return program;
    const char* dir = settings::current().get("TARQ_TOOL_DIR");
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

    Pipe in, out, err;
    auto fail = [&](int e) {
        in.close_both();
        out.close_both();
        err.close_both();
        return Error::from_errno(e);
    };
    if ((options.pipe_stdin && !in.open()) || (options.pipe_stdout && !out.open()) ||
        (options.pipe_stderr && !options.stderr_to_stdout && !err.open()))
        return fail(errno);

    SpawnPlan plan;
    plan.default_signals(command.new_session, leads_group(command));
    if (options.controlling_terminal) {
        // Opened by a session leader that has no terminal yet, the terminal becomes its controlling terminal.
        plan.open_to(0, *options.controlling_terminal, O_RDWR);
        plan.dup_to(0, 1);
        plan.dup_to(0, 2);
    } else {
        if (options.pipe_stdin)
            plan.dup_to(in.r, 0);
        else
            plan.open_to(0, "/dev/null", O_RDWR);
        if (options.pipe_stdout)
            plan.dup_to(out.w, 1);
        else if (options.stdout_target >= 0)
            plan.dup_to(options.stdout_target, 1);
        if (options.stderr_to_stdout)
            plan.dup_to(1, 2);
        else if (options.pipe_stderr)
            plan.dup_to(err.w, 2);
        else if (options.stderr_target >= 0)
            plan.dup_to(options.stderr_target, 2);
    }
    if (command.cwd) plan.change_dir(*command.cwd);
    plan.close_inherited();
    auto started = plan.start(path, argv.data(), envp.data());
    close_fd(in.r);
    close_fd(out.w);
    close_fd(err.w);
    if (!started.ok()) {
        close_fd(in.w);
        close_fd(out.r);
        close_fd(err.r);
        return std::move(started).error();
    }
    auto watched = reaper::track(*started, leads_group(command), command.outlives_daemon);
    if (!watched.ok()) {
        close_fd(in.w);
        close_fd(out.r);
        close_fd(err.r);
        return std::move(watched).error();
    }
    return Child{*started, in.w, out.r, err.r, std::move(watched).value()};
}

Result<Output> from_exit(const reaper::Exit& exit) {
    if (exit.error != 0) return Error::from_errno(exit.error);
    Output out;
    if (WIFEXITED(exit.status)) {
        out.exit_code = WEXITSTATUS(exit.status);
    } else if (WIFSIGNALED(exit.status)) {
        out.term_signal = WTERMSIG(exit.status);
    }
    return out;
}

Result<Output> wait(const Child& child) { return from_exit(child.process->wait()); }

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
        child.process->signal(SIGKILL);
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
    if (has_deadline && !result.timed_out && !result.output_over_limit && !child.process->wait_until(deadline)) {
        result.timed_out = true;
        stop("timed out after " + seconds_text(*command.timeout));
    }
    if (result.stopped_reason.empty()) {
        TARQ_TRY_ASSIGN(const Output ended, wait(child));
        result.exit_code = ended.exit_code;
        result.term_signal = ended.term_signal;
        return result;
    }
    // A stop is told once the child and all it left in its group have gone: what runs next never meets them.
    (void)child.process->gone_until(clock::now() + kStopWait);
    if (auto exit = child.process->status(); exit && exit->error == 0) {
        TARQ_TRY_ASSIGN(const Output ended, from_exit(*exit));
        result.exit_code = ended.exit_code;
        result.term_signal = ended.term_signal;
    } else {
        result.term_signal = SIGKILL;  // not reaped yet (a debugger holds it): the kill is what ends it
    }
    return result;
}

std::string describe_exit(const Output& out) {
    if (!out.stopped_reason.empty()) return out.stopped_reason;
    if (out.term_signal == 0) return "exit status: " + std::to_string(out.exit_code);
    std::string text = "signal: " + std::to_string(out.term_signal);
    if (const char* name = signal_name(out.term_signal)) text += std::string(" (") + name + ")";
    return text;
}

}  // namespace tarq::child_process
