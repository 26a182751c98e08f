#include "testing/processes.hpp"

#include "testing/poll_until.hpp"
#include "testing/sandbox.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <grp.h>
#include <linux/sched.h>
#include <csignal>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarq::testing {

std::optional<char> process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    // The command name may hold spaces and parentheses: the state follows the last ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
    return line[close + 2];
}

bool process_gone(pid_t pid) {
    auto state = process_state(pid);
    return !state || *state == 'Z';
}

bool wait_process_gone(pid_t pid, std::chrono::milliseconds timeout) {
    return poll_until([&] { return process_gone(pid); }, timeout);
}

bool wait_process_vanished(pid_t pid, std::chrono::milliseconds timeout) {
    return poll_until([&] { return !process_state(pid); }, timeout);
}

bool child_reaped(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

std::vector<ProcessEntry> all_processes() {
    std::vector<ProcessEntry> out;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return out;
    while (dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
        out.push_back({static_cast<pid_t>(pid), static_cast<pid_t>(ppid), state});
    }
    ::closedir(proc);
    return out;
}

void end_processes_rooted_at(const std::filesystem::path& root) {
    const std::string entry = std::string(1, '\0') + "TARQ_ROOT=" + root.string() + '\0';
    for (const auto& p : all_processes()) {
        if (p.pid == ::getpid() || p.state == 'Z') continue;
        // The environment the process started with, its entries ended by NULs.
        const std::string environment = '\0' + read_file("/proc/" + std::to_string(p.pid) + "/environ");
        if (environment.find(entry) == std::string::npos) continue;
        ::kill(p.pid, SIGKILL);
        if (p.parent == ::getpid()) ::waitpid(p.pid, nullptr, 0);
    }
}

std::vector<std::pair<pid_t, char>> children_of(pid_t parent) {
    std::vector<std::pair<pid_t, char>> out;
    for (const auto& p : all_processes())
        if (p.parent == parent) out.emplace_back(p.pid, p.state);
    return out;
}

namespace {

std::vector<ProcessEntry> live_descendants(pid_t root) {
    std::multimap<pid_t, ProcessEntry> children;
    for (const auto& p : all_processes())
        if (p.state != 'Z') children.emplace(p.parent, p);
    std::vector<ProcessEntry> out;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        pid_t p = todo.back();
        todo.pop_back();
        auto [a, b] = children.equal_range(p);
        for (auto it = a; it != b; ++it) {
            out.push_back(it->second);
            todo.push_back(it->second.pid);
        }
    }
    return out;
}

}  // namespace

long long count_live_descendants(pid_t root) { return static_cast<long long>(live_descendants(root).size()); }

std::string describe_live_descendants(pid_t root) {
    std::string out;
    for (const auto& p : live_descendants(root)) {
        std::ifstream file("/proc/" + std::to_string(p.pid) + "/cmdline");
        std::string command((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        for (auto& c : command)
            if (c == '\0') c = ' ';
        out += std::to_string(p.pid) + " " + std::to_string(p.parent) + " " + p.state + " " + command + "\n";
    }
    return out;
}

namespace {

// The argument vector, built before a fork: the child makes no allocation.
std::vector<char*> argv_of(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

pid_t spawn_as(uid_t uid, const std::vector<std::string>& argv) {
    auto args = argv_of(argv);
    const bool drop = ::geteuid() == 0 && uid != 0;
    pid_t pid = ::fork();
    if (pid == 0) {
        if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(127);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

pid_t spawn_with_pid(pid_t pid, const std::vector<std::string>& argv) {
    auto args = argv_of(argv);
    pid_t wanted[1] = {pid};
    clone_args clone{};
    clone.exit_signal = SIGCHLD;
    clone.set_tid = reinterpret_cast<uintptr_t>(wanted);
    clone.set_tid_size = 1;
    long got = ::syscall(SYS_clone3, &clone, sizeof clone);
    if (got == 0) {
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return static_cast<pid_t>(got);
}

}  // namespace tarq::testing
