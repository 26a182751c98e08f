#include "common/reaper.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unordered_map>
#include <utility>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

#include "common/fs_util.hpp"
#include "common/loop_thread.hpp"
#include "common/process_identity.hpp"

namespace tarq::reaper {
namespace {

// How soon the reaper's thread looks again at the children it holds that have not ended: soon at first (a killed
// child ends within milliseconds), then less and less often for one that takes long (held by a debugger, say).
constexpr auto kFirstLook = std::chrono::milliseconds(5);
constexpr auto kLongestLook = std::chrono::milliseconds(500);

// The note of a child in the notes folder: "{identity}\n{group|alone}\n", named "{pid}.{sequence}" so that a note
// removed late (by the reaper's thread) is never a later child's of the same number.
constexpr std::string_view kGroupWord = "group";
constexpr std::string_view kAloneWord = "alone";
// The note of the run itself, by which a later run tells whether it is still alive.
constexpr std::string_view kRunNote = "daemon";
// A note holds an identity and a word; more than this is not a note of ours.
constexpr size_t kChildNoteLimit = 512;
// How long the processes an earlier run left are given to go once sent SIGKILL.
constexpr auto kEarlierRunEndWait = std::chrono::seconds(2);

struct Child {
    bool own_group = false;  // leads a process group of its own
    std::string note;        // its note's name; empty when none was written
};

struct State {
    std::mutex mutex;
    std::unordered_map<pid_t, Child> children;
    bool ending = false;
    std::condition_variable handed;  // the reaper's thread: pending has children, or stale has notes
    std::vector<pid_t> pending;
    std::vector<std::string> stale;  // notes of children reaped, for the reaper's thread to remove
    bool thread_started = false;
    int notes_fd = -1;               // the notes folder, once noting has begun
    uint64_t note_sequence = 0;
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

void start_thread_locked(State& s);

// Takes the child off the list; its note goes to the reaper's thread for removal. Lock held.
void take_off_locked(State& s, pid_t pid) {
    auto it = s.children.find(pid);
    if (it == s.children.end()) return;
    if (!it->second.note.empty()) {
        s.stale.push_back(std::move(it->second.note));
        start_thread_locked(s);
        s.handed.notify_one();
    }
    s.children.erase(it);
}

// Off the list and reaped under one lock: end_all never signals a number the system has freed.
int take_off_and_reap(pid_t pid) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    take_off_locked(s, pid);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) < 0 && errno == EINTR) {
    }
    return status;
}

void forget(pid_t pid) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    take_off_locked(s, pid);
}

// Writes the note of `pid` into the notes folder; its name, empty when none could be written (the child runs
// unnoted: a crash would leave it to run on, as before noting existed).
std::string write_child_note(int notes_fd, uint64_t sequence, pid_t pid, bool own_group) {
    auto seen = process_identity::look(pid);
    if (!seen) return {};
    std::string name = std::to_string(pid) + "." + std::to_string(sequence);
    fs_util::UniqueFd fd(
        ::openat(notes_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return {};
    const std::string text = seen->identity + "\n" + std::string(own_group ? kGroupWord : kAloneWord) + "\n";
    if (!fs_util::write_all(fd.get(), text).ok()) {
        ::unlinkat(notes_fd, name.c_str(), 0);
        return {};
    }
    return name;
}

void reaper_loop() {
    auto& s = state();
    std::vector<pid_t> held;
    std::vector<std::string> stale;
    int notes_fd = -1;
    auto look = kFirstLook;
    for (;;) {
        {
            std::unique_lock lock(s.mutex);
            auto handed = [&] { return !s.pending.empty() || !s.stale.empty(); };
            if (held.empty()) {
                s.handed.wait(lock, handed);
            } else if (!s.handed.wait_for(lock, look, handed)) {
                look = std::min<std::chrono::milliseconds>(look * 2, kLongestLook);
            }
            if (!s.pending.empty()) look = kFirstLook;
            held.insert(held.end(), s.pending.begin(), s.pending.end());
            s.pending.clear();
            stale.swap(s.stale);
            notes_fd = s.notes_fd;
        }
        for (const auto& name : stale) (void)::unlinkat(notes_fd, name.c_str(), 0);
        stale.clear();
        std::erase_if(held, [](pid_t pid) { return try_reap(pid).has_value(); });
    }
}

// A thread the system refuses now is asked for again at the next hand-over; the children wait on the list meanwhile
// (a child that has ended stays a zombie until then, and its number stays taken).
void start_thread_locked(State& s) {
    if (s.thread_started) return;
    s.thread_started = runtime::LoopThread::start("reaper", reaper_loop).ok();
}

// Reads the note `name` of the open folder `dir_fd`: none unless it is a file of this user's, not a link, within
// the limit.
std::optional<std::string> read_note(int dir_fd, const char* name) {
    fs_util::UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        static_cast<size_t>(st.st_size) > kChildNoteLimit)
        return std::nullopt;
    auto text = fs_util::read_all(fd.get());
    if (!text.ok() || text->size() > kChildNoteLimit) return std::nullopt;
    return std::move(text).value();
}

std::optional<pid_t> pid_of_note(std::string_view name) {
    const auto dot = name.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + dot, pid);
    if (ec != std::errc() || end != name.data() + dot || pid <= 1) return std::nullopt;
    return pid;
}

// Opens the notes folder: a folder of this user's that no one else may write, not a link.
Result<fs_util::UniqueFd> open_notes_folder(const std::filesystem::path& dir, bool create) {
    if (create) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        (void)::chmod(dir.c_str(), 0700);
    }
    auto fd = fs_util::open_dir_nofollow(dir);
    if (!fd.ok()) return std::move(fd).error();
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return Error::from_errno(errno);
    if (st.st_uid != ::geteuid() || (st.st_mode & 0022) != 0)
        return Error(dir.string() + " is not this user's own folder");
    return std::move(fd).value();
}

}  // namespace

void track(pid_t pid, bool own_group) {
    auto& s = state();
    int notes_fd = -1;
    uint64_t sequence = 0;
    {
        std::lock_guard lock(s.mutex);
        s.children.insert_or_assign(pid, Child{own_group, {}});
        if (s.ending) kill_child(pid, own_group);
        notes_fd = s.notes_fd;
        sequence = s.note_sequence++;
    }
    if (notes_fd < 0) return;
    // Written outside the lock: the child is ours until reaped, which waits for the note's name below.
    std::string note = write_child_note(notes_fd, sequence, pid, own_group);
    if (note.empty()) return;
    std::lock_guard lock(s.mutex);
    if (auto it = s.children.find(pid); it != s.children.end()) {
        it->second.note = std::move(note);
    } else {
        // Reaped meanwhile.
        s.stale.push_back(std::move(note));
        start_thread_locked(s);
        s.handed.notify_one();
    }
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
        start_thread_locked(s);
    }
    s.handed.notify_one();
}

size_t end_all() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.ending = true;
    for (const auto& [pid, child] : s.children) kill_child(pid, child.own_group);
    return s.children.size();
}

Status note_children_in(const std::filesystem::path& dir) {
    TARQ_TRY_ASSIGN(fs_util::UniqueFd folder, open_notes_folder(dir, true));
    auto self = process_identity::look(::getpid());
    if (!self) return Error("cannot read this process's own start");
    fs_util::UniqueFd note(::openat(folder.get(), std::string(kRunNote).c_str(),
                                    O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!note) return Error::from_errno(errno).context("writing " + (dir / kRunNote).string());
    TARQ_TRY(fs_util::write_all(note.get(), std::to_string(::getpid()) + "\n" + self->identity + "\n"));
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (s.notes_fd >= 0) ::close(s.notes_fd);
    s.notes_fd = folder.release();
    return Ok{};
}

EndedEarlierRun end_noted_children(const std::filesystem::path& dir) {
    EndedEarlierRun ended;
    auto folder = open_notes_folder(dir, false);
    if (!folder.ok()) return ended;
    if (auto run = read_note(folder->get(), std::string(kRunNote).c_str())) {
        const auto line_end = run->find('\n');
        pid_t pid = 0;
        auto [end, ec] = std::from_chars(run->data(), run->data() + std::min(line_end, run->size()), pid);
        const std::string identity = line_end == std::string::npos ? std::string() : run->substr(line_end + 1);
        const auto now = process_identity::look(pid);
        if (ec == std::errc() && pid != ::getpid() && now && !now->ended && now->identity + "\n" == identity) {
            ended.earlier_run_alive = true;
            return ended;
        }
    }
    fs_util::UniqueFd listing(::dup(folder->get()));
    DIR* entries = listing ? ::fdopendir(listing.release()) : nullptr;
    if (entries == nullptr) return ended;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(entries)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(entries);
    std::vector<std::pair<pid_t, std::string>> killed;
    for (const auto& name : names) {
        if (auto pid = pid_of_note(name); pid && *pid != ::getpid()) {
            auto text = read_note(folder->get(), name.c_str());
            const auto split = text ? text->find('\n') : std::string::npos;
            if (split != std::string::npos) {
                const std::string identity = text->substr(0, split);
                const bool own_group = std::string_view(*text).substr(split + 1).starts_with(kGroupWord);
                const auto now = process_identity::look(*pid);
                if (now && now->identity == identity) {
                    kill_child(*pid, own_group);
                    ++ended.processes;
                    if (!now->ended) killed.emplace_back(*pid, identity);
                }
            }
        }
        (void)::unlinkat(folder->get(), name.c_str(), 0);
    }
    // They are not this process's children: gone is when the system no longer shows them running.
    const auto deadline = std::chrono::steady_clock::now() + kEarlierRunEndWait;
    while (!killed.empty() && std::chrono::steady_clock::now() < deadline) {
        std::erase_if(killed, [](const auto& k) {
            auto now = process_identity::look(k.first);
            return !now || now->ended || now->identity != k.second;
        });
        if (!killed.empty()) std::this_thread::sleep_for(kFirstLook);
    }
    return ended;
}

bool wait_all_ended(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto look = kFirstLook;
    for (;;) {
        std::vector<pid_t> children;
        {
            auto& s = state();
            std::lock_guard lock(s.mutex);
            for (const auto& [pid, child] : s.children) children.push_back(pid);
        }
        const bool all_ended = std::all_of(children.begin(), children.end(), [](pid_t pid) {
            siginfo_t info{};
            int rc = 0;
            while ((rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT)) != 0 &&
                   errno == EINTR) {
            }
            return rc != 0 || info.si_pid != 0;  // ended, or no child of ours any more
        });
        if (all_ended) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(look);
        look = std::min<std::chrono::milliseconds>(look * 2, std::chrono::milliseconds(50));
    }
}

size_t tracked() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.children.size();
}

}  // namespace tarq::reaper
