// What a test can see of a process from the outside: its state in /proc, whether it still runs, and its children;
// and the processes a test starts to stand in another user's place.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace tarq::testing {

// The state letter of a process ('Z' for a zombie), or none when there is no such process.
std::optional<char> process_state(pid_t pid);

// Gone, or only a zombie: it runs nothing any more. Looked at once.
bool process_gone(pid_t pid);

// Polls process_gone until it holds or `timeout` passes.
bool wait_process_gone(pid_t pid, std::chrono::milliseconds timeout);

// No trace at all, not even a zombie, within `timeout`.
bool wait_process_vanished(pid_t pid, std::chrono::milliseconds timeout);

// This process has no such child left to reap (it was reaped, or never was ours).
bool child_reaped(pid_t pid);

struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    char state = 0;  // 'Z' for a zombie
};

// Every process /proc shows now.
std::vector<ProcessEntry> all_processes();

// Ends (SIGKILL) every process but this one whose environment sets TARQ_ROOT to `root`, and reaps those that are
// this process's children. A daemon a test ends outright cannot end what it started in groups of their own (the
// desktop helper lives on, listening on a socket its sandbox no longer holds); its sandbox ends them instead.
void end_processes_rooted_at(const std::filesystem::path& root);

// The process ids whose parent is `parent`, with their state letters.
std::vector<std::pair<pid_t, char>> children_of(pid_t parent);

// Every live process below `root` (children, theirs, ...), zombies not counted.
long long count_live_descendants(pid_t root);

// Those processes, one a line ("pid parent state command line"), for a failure message.
std::string describe_live_descendants(pid_t root);

// Starts `argv` (its first element a path) as a child of this process, dropped to `uid` (that gid too, no other
// groups) when this process runs as root; its pid, or -1.
pid_t spawn_as(uid_t uid, const std::vector<std::string>& argv);

// Starts `argv` as a child of this process that gets the process id `pid` (clone3 with set_tid, for root only): a
// process that takes up the number of one gone. -1 with errno when that cannot be had (EEXIST: the number is taken;
// EPERM, ENOSYS: not here).
pid_t spawn_with_pid(pid_t pid, const std::vector<std::string>& argv);

}  // namespace tarq::testing
