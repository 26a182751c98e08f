#include "common/reaper.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <unordered_map>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

#include "common/loop_thread.hpp"

namespace tarq::reaper {
namespace {

// How soon the reaper's thread looks again at the children it holds that have not ended: soon at first (a killed
// child ends within milliseconds), then less and less often for one that takes long (held by a debugger, say).
constexpr auto kFirstLook = std::chrono::milliseconds(5);
constexpr auto kLongestLook = std::chrono::milliseconds(500);

struct State {
    std::mutex mutex;
    std::unordered_map<pid_t, bool> children;  // the child, and whether it leads a process group of its own
    bool ending = false;
    std::condition_variable handed;  // the reaper's thread: pending has children
    std::vector<pid_t> pending;
    bool thread_started = false;
};

// Never destroyed: children end, and are handed over, while the process exits.
State& state() {
    static auto* s = new State;
    return *s;
}

// Our own group, and the groups 0 and 1, are never signalled: that would end the daemon or everything.
void kill_child(pid_t pid, bool own_group) {
    if (pid <= 1) return;
    if (own_group && pid != ::getpgrp()) (void)::kill(-pid, SIGKILL);
    (void)::kill(pid, SIGKILL);  // also a leader that has left its group
}

// Off the list and reaped under one lock: end_all never signals a number the system has freed.
int take_off_and_reap(pid_t pid) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.children.erase(pid);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) < 0 && errno == EINTR) {
    }
    return status;
}

void forget(pid_t pid) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.children.erase(pid);
}

void reaper_loop() {
    auto& s = state();
    std::vector<pid_t> held;
    auto look = kFirstLook;
    for (;;) {
        {
            std::unique_lock lock(s.mutex);
            auto handed = [&] { return !s.pending.empty(); };
            if (held.empty()) {
                s.handed.wait(lock, handed);
            } else if (!s.handed.wait_for(lock, look, handed)) {
                look = std::min<std::chrono::milliseconds>(look * 2, kLongestLook);
            }
            if (!s.pending.empty()) look = kFirstLook;
            held.insert(held.end(), s.pending.begin(), s.pending.end());
            s.pending.clear();
        }
        std::erase_if(held, [](pid_t pid) { return try_reap(pid).has_value(); });
    }
}

}  // namespace

void track(pid_t pid, bool own_group) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.children.insert_or_assign(pid, own_group);
    if (s.ending) kill_child(pid, own_group);
}

Result<int> wait(pid_t pid) {
    // Looked at without reaping, so that the child keeps its number until it is off the list.
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) break;
        if (errno == EINTR) continue;
        const int failure = errno;
        forget(pid);
        return Error::from_errno(failure);
    }
    return take_off_and_reap(pid);
}

std::optional<int> try_reap(pid_t pid) {
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) break;
        if (errno == EINTR) continue;
        forget(pid);  // no child of ours (any more): as good as ended
        return 0;
    }
    if (info.si_pid == 0) return std::nullopt;
    return take_off_and_reap(pid);
}

void reap_later(pid_t pid) {
    if (pid <= 0) return;
    auto& s = state();
    {
        std::lock_guard lock(s.mutex);
        s.pending.push_back(pid);
        // A thread the system refuses now is asked for again at the next hand-over; the children wait on the list
        // meanwhile (a child that has ended stays a zombie until then, and its number stays taken).
        if (!s.thread_started) s.thread_started = runtime::LoopThread::start("reaper", reaper_loop).ok();
    }
    s.handed.notify_one();
}

size_t end_all() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.ending = true;
    for (const auto& [pid, own_group] : s.children) kill_child(pid, own_group);
    return s.children.size();
}

size_t tracked() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.children.size();
}

}  // namespace tarq::reaper
