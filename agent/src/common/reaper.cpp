#include "common/reaper.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/fs_util.hpp"
#include "common/loop_thread.hpp"
#include "common/process_identity.hpp"

namespace tarq::reaper {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

// What the reaper knows of one child. Guarded by the state's mutex.
struct Entry {
    pid_t pid = -1;
    bool own_group = false;
    bool outlives_daemon = false;
    int pidfd = -1;                 // until reaped
    std::optional<Exit> status;     // once reaped
    bool exited = false;            // seen ended, not yet reaped (a debugger holds it)
    bool owned = true;              // a reaper::Child still holds it
    std::string note;               // its note's name; empty when none was written
    uint64_t key = 0;               // its descriptors' key in the reaper thread's wait set
    // The group once the leader has been reaped with members left in it: being looked for, then held by a
    // descriptor of one member (its number `anchor_pid`), which keeps the group's number from reuse while it lives.
    enum class Group { none, finding, anchored } group = Group::none;
    int anchor_fd = -1;
    pid_t anchor_pid = 0;
    // The awaits of a change (its end, or its group's), each by its own event descriptor, written once the change
    // comes and then closed: what the awaiter's executor waits on is its own, whatever becomes of the executor.
    std::vector<std::pair<uint64_t, int>> waiters;
};

namespace {

// How soon a child that has ended but cannot be reaped yet (a debugger holds it: the system gives no event for its
// release) is looked at again: soon at first, then less and less often.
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

// A key names a child's own descriptor when even, the descriptor of a member of its group when odd.
constexpr uint64_t child_key(uint64_t key) { return key * 2; }
constexpr uint64_t anchor_key(uint64_t key) { return key * 2 + 1; }

struct State {
    std::mutex mutex;
    std::condition_variable reaped;                                  // a child was reaped
    std::unordered_map<pid_t, std::shared_ptr<Entry>> running;       // not yet reaped, by number
    std::unordered_map<uint64_t, std::shared_ptr<Entry>> by_key;     // what the wait set holds
    std::unordered_set<std::shared_ptr<Entry>> holding;              // groups held after their leader's end
    std::vector<std::shared_ptr<Entry>> finding;                     // groups to find a member of
    std::vector<std::shared_ptr<Entry>> unreapable;                  // ended, not reapable yet
    std::vector<std::string> stale;                                  // notes of children reaped, to remove
    bool ending = false;
    bool thread_started = false;
    int epoll_fd = -1;
    int wake_fd = -1;                                                // wakes the reaper's thread
    uint64_t next_key = 1;
    uint64_t next_waiter = 1;
    int notes_fd = -1;                                               // the notes folder, once noting has begun
    uint64_t note_sequence = 0;
};

// Never destroyed: children end while the process exits.
State& state() {
    static auto* s = new State;
    return *s;
}

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int send_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// Whether the process of `pidfd` has not ended: its descriptor becomes readable when it does.
bool alive(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

// Our own group, and the groups 0 and 1, are never signalled: that would end the daemon or everything.
bool safe_group(pid_t pgid) { return pgid > 1 && pgid != ::getpgrp(); }

void wake_locked(State& s) {
    const uint64_t one = 1;
    if (s.wake_fd >= 0) (void)!::write(s.wake_fd, &one, sizeof one);
}

void unwatch_locked(State& s, int& fd, uint64_t key) {
    if (fd < 0) return;
    (void)::epoll_ctl(s.epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    fd = -1;
    s.by_key.erase(key);
}

// Tells whoever waits on `e` that it has changed: reaped, or its group let go.
void changed_locked(State& s, Entry& e) {
    const uint64_t one = 1;
    for (auto& [id, fd] : e.waiters) {
        (void)!::write(fd, &one, sizeof one);
        ::close(fd);
    }
    e.waiters.clear();
    s.reaped.notify_all();
}

void let_group_go_locked(State& s, const std::shared_ptr<Entry>& e) {
    unwatch_locked(s, e->anchor_fd, anchor_key(e->key));
    e->anchor_pid = 0;
    e->group = Entry::Group::none;
    s.holding.erase(e);
    changed_locked(s, *e);
}

// Reaped, and no group of its left holding anything: whatever it started has ended too.
bool gone_locked(const Entry& e) { return e.status && e.group == Entry::Group::none; }

// Whether the child's group number is still its group's. While the leader is unreaped it holds the number; after,
// a member it is held by does while it lives and stays in the group. A group still being looked for had members
// a moment ago: its number is free only once they have all gone, and only the pid space wrapping round could give it
// to another group in the time the reaper's thread takes to look.
bool group_is_its_own_locked(const Entry& e) {
    if (!e.own_group || !safe_group(e.pid)) return false;
    if (!e.status) return true;
    if (e.group == Entry::Group::finding) return true;
    if (e.group != Entry::Group::anchored) return false;
    if (!alive(e.anchor_fd)) return true;  // the reaper's thread looks for another member now
    const bool still_in = process_identity::group_of(e.anchor_pid) == e.pid;
    return still_in && alive(e.anchor_fd);  // alive after the read: what was read was the member's own
}

int signal_locked(const Entry& e, int sig) {
    int failure = 0;
    bool sent = false;
    if (group_is_its_own_locked(e)) {
        sent = true;
        if (::kill(-e.pid, sig) != 0) failure = errno;
    }
    // A leader still in its group has the group's signal already.
    if (!e.status && e.pidfd >= 0 && (!e.own_group || ::getpgid(e.pid) != e.pid)) {
        sent = true;
        if (send_signal(e.pidfd, sig) != 0 && failure == 0) failure = errno;
    }
    return sent ? failure : ESRCH;
}

// The wait status waitpid would have given for what waitid reports.
int wait_status(const siginfo_t& info) {
    switch (info.si_code) {
        case CLD_EXITED: return (info.si_status & 0xff) << 8;
        case CLD_DUMPED: return (info.si_status & 0x7f) | 0x80;
        default: return info.si_status & 0x7f;
    }
}

// Reaps the child if it has ended: its number goes back to the system, its note is given to the reaper's thread for
// removal, and a group it leaves members in is held. True once it is reaped.
bool collect_locked(State& s, const std::shared_ptr<Entry>& e) {
    if (e->status) return true;
    // Through the descriptor: the process reaped is this one, whatever has its number.
    siginfo_t info{};
    int rc = 0;
    while ((rc = ::waitid(P_PIDFD, static_cast<id_t>(e->pidfd), &info, WEXITED | WNOHANG)) < 0 && errno == EINTR) {
    }
    if (rc == 0 && info.si_pid == 0) return false;
    e->status = rc == 0 ? Exit{wait_status(info), 0} : Exit{0, errno};
    unwatch_locked(s, e->pidfd, child_key(e->key));
    if (auto it = s.running.find(e->pid); it != s.running.end() && it->second == e) s.running.erase(it);
    if (!e->note.empty()) {
        s.stale.push_back(std::move(e->note));
        e->note.clear();
    }
    // Members left behind keep the group's number; kill(-pid, 0) cannot find a group that has emptied.
    if (e->owned && !e->outlives_daemon && e->own_group && safe_group(e->pid) && ::kill(-e->pid, 0) == 0) {
        e->group = Entry::Group::finding;
        s.holding.insert(e);
        s.finding.push_back(e);
    }
    wake_locked(s);
    changed_locked(s, *e);
    return true;
}

// A member of group `pgid` that is alive, with a descriptor of it; none when the group has no member left.
std::optional<std::pair<pid_t, int>> find_member(pid_t pgid) {
    for (pid_t pid : process_identity::group_members(pgid)) {
        if (pid == pgid) continue;
        const int fd = open_pidfd(pid);
        if (fd < 0) continue;
        // Read again once the descriptor is held: alive after the read, the number was the member's own.
        if (process_identity::group_of(pid) == pgid && alive(fd)) return std::pair{pid, fd};
        ::close(fd);
    }
    return std::nullopt;
}

// Looks for a member of each group in `groups` and holds the group by it, or lets it go when it has none left.
void find_members(State& s, std::vector<std::shared_ptr<Entry>>& groups) {
    for (auto& e : groups) {
        auto member = find_member(e->pid);
        std::lock_guard lock(s.mutex);
        if (e->group != Entry::Group::finding) {
            if (member) ::close(member->second);
            continue;
        }
        if (!member) {
            let_group_go_locked(s, e);
            continue;
        }
        e->anchor_fd = member->second;
        e->anchor_pid = member->first;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = anchor_key(e->key);
        if (::epoll_ctl(s.epoll_fd, EPOLL_CTL_ADD, e->anchor_fd, &ev) != 0) {
            // Not watched, the member's end would go unseen and the group's number with it: let the group go.
            let_group_go_locked(s, e);
            continue;
        }
        s.by_key.emplace(anchor_key(e->key), e);
        e->group = Entry::Group::anchored;
    }
    groups.clear();
}

void reaper_loop() {
    auto& s = state();
    std::array<epoll_event, 64> events{};
    std::vector<std::string> stale;
    std::vector<std::shared_ptr<Entry>> finding;
    int notes_fd = -1;
    auto look = kFirstLook;
    for (;;) {
        int timeout = -1;
        {
            std::lock_guard lock(s.mutex);
            if (!s.unreapable.empty()) timeout = static_cast<int>(look.count());
        }
        const int n = ::epoll_wait(s.epoll_fd, events.data(), static_cast<int>(events.size()), timeout);
        {
            std::lock_guard lock(s.mutex);
            for (int i = 0; i < n; ++i) {
                const uint64_t key = events[static_cast<size_t>(i)].data.u64;
                if (key == 0) {
                    uint64_t count = 0;
                    (void)!::read(s.wake_fd, &count, sizeof count);
                    continue;
                }
                auto it = s.by_key.find(key);
                if (it == s.by_key.end()) continue;
                std::shared_ptr<Entry> e = it->second;
                if (key == child_key(e->key)) {
                    if (collect_locked(s, e)) continue;
                    // Ended, but held by a debugger: the descriptor stays readable, so it is looked at on a timer.
                    e->exited = true;
                    (void)::epoll_ctl(s.epoll_fd, EPOLL_CTL_DEL, e->pidfd, nullptr);
                    s.unreapable.push_back(e);
                    look = kFirstLook;
                    s.reaped.notify_all();
                } else if (e->group == Entry::Group::anchored) {
                    // The member that held the group has gone: another may hold it still.
                    unwatch_locked(s, e->anchor_fd, key);
                    e->group = Entry::Group::finding;
                    s.finding.push_back(e);
                }
            }
            if (!s.unreapable.empty()) {
                const size_t before = s.unreapable.size();
                std::erase_if(s.unreapable, [&s](const auto& e) { return collect_locked(s, e); });
                if (s.unreapable.size() == before && n == 0)
                    look = std::min<std::chrono::milliseconds>(look * 2, kLongestLook);
            }
            stale.swap(s.stale);
            finding.swap(s.finding);
            notes_fd = s.notes_fd;
        }
        for (const auto& name : stale) (void)::unlinkat(notes_fd, name.c_str(), 0);
        stale.clear();
        find_members(s, finding);
    }
}

Status start_thread_locked(State& s) {
    if (s.thread_started) return Ok{};
    if (s.epoll_fd < 0) s.epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (s.epoll_fd < 0) return Error::from_errno(errno).context("starting the reaper");
    if (s.wake_fd < 0) {
        s.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (s.wake_fd < 0) return Error::from_errno(errno).context("starting the reaper");
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = 0;
        if (::epoll_ctl(s.epoll_fd, EPOLL_CTL_ADD, s.wake_fd, &ev) != 0) {
            const int failure = errno;
            ::close(s.wake_fd);
            s.wake_fd = -1;
            return Error::from_errno(failure).context("starting the reaper");
        }
    }
    TARQ_TRY(runtime::LoopThread::start("reaper", reaper_loop));
    s.thread_started = true;
    return Ok{};
}

// A child that cannot be watched is not let run: it is ended and reaped here. Blocking, briefly: SIGKILL has been
// sent to a child that has only just started.
void end_unwatched(pid_t pid, bool own_group) {
    if (own_group && safe_group(pid)) (void)::kill(-pid, SIGKILL);
    (void)::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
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

// A process an earlier run left, held by a descriptor taken before it was recognised: whatever is signalled through
// it is that process, whoever has its number by then.
struct Leftover {
    fs_util::UniqueFd pidfd;
    bool running = false;  // not yet ended (an ended one waits for its new parent to reap it)
};

std::optional<Leftover> recognise(pid_t pid, const std::string& identity) {
    fs_util::UniqueFd fd(open_pidfd(pid));
    if (!fd) return std::nullopt;
    const auto now = process_identity::look(pid);
    if (!now || now->identity != identity) return std::nullopt;
    const bool running = !now->ended && alive(fd.get());
    return Leftover{std::move(fd), running};
}

}  // namespace

Child::Child(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}

Child::~Child() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    entry_->owned = false;
    if (entry_->group != Entry::Group::none) let_group_go_locked(s, entry_);
}

pid_t Child::pid() const { return entry_->pid; }

std::optional<Exit> Child::status() const {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return entry_->status;
}

std::optional<Exit> Child::wait_until(SteadyClock::time_point deadline) const {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    if (deadline == SteadyClock::time_point::max()) {
        s.reaped.wait(lock, [this] { return entry_->status.has_value(); });
    } else {
        s.reaped.wait_until(lock, deadline, [this] { return entry_->status.has_value(); });
    }
    return entry_->status;
}

Exit Child::wait() const { return *wait_until(SteadyClock::time_point::max()); }

bool Child::gone_until(SteadyClock::time_point deadline) const {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    auto gone = [this] { return gone_locked(*entry_); };
    if (deadline == SteadyClock::time_point::max()) {
        s.reaped.wait(lock, gone);
        return true;
    }
    return s.reaped.wait_until(lock, deadline, gone);
}

int Child::signal(int sig) const {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return signal_locked(*entry_, sig);
}

bool Child::group_held() const {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return group_is_its_own_locked(*entry_);
}

Result<ChildPtr> track(pid_t pid, bool own_group, bool outlives_daemon) {
    auto& s = state();
    int pidfd = open_pidfd(pid);
    if (pidfd < 0) {
        const int failure = errno;
        end_unwatched(pid, own_group);
        return Error::from_errno(failure).context("watching the started child");
    }
    auto entry = std::make_shared<Entry>();
    entry->pid = pid;
    entry->own_group = own_group;
    entry->outlives_daemon = outlives_daemon;
    entry->pidfd = pidfd;
    int notes_fd = -1;
    uint64_t sequence = 0;
    Status watched = Ok{};
    {
        std::lock_guard lock(s.mutex);
        watched = start_thread_locked(s);
        epoll_event ev{};
        ev.events = EPOLLIN;
        entry->key = s.next_key++;
        ev.data.u64 = child_key(entry->key);
        if (watched.ok() && ::epoll_ctl(s.epoll_fd, EPOLL_CTL_ADD, pidfd, &ev) != 0)
            watched = Error::from_errno(errno).context("watching the started child");
        if (watched.ok()) {
            s.running.insert_or_assign(pid, entry);
            s.by_key.emplace(child_key(entry->key), entry);
            if (s.ending && !outlives_daemon) (void)signal_locked(*entry, SIGKILL);
            if (!outlives_daemon) {
                notes_fd = s.notes_fd;
                sequence = s.note_sequence++;
            }
        }
    }
    if (!watched.ok()) {
        ::close(pidfd);
        end_unwatched(pid, own_group);
        return std::move(watched).error();
    }
    auto child = std::make_shared<Child>(entry);
    if (notes_fd < 0) return child;
    // Written outside the lock: the child is ours until reaped, and a reaping meanwhile leaves the note to us.
    std::string note = write_child_note(notes_fd, sequence, pid, own_group);
    if (note.empty()) return child;
    std::lock_guard lock(s.mutex);
    if (entry->status) {
        s.stale.push_back(std::move(note));
        wake_locked(s);
    } else {
        entry->note = std::move(note);
    }
    return child;
}

namespace {

// An await's event descriptor and its deadline's timer share one lifetime with the handlers that may still run after
// the wait.
struct ChangeWatch {
    ChangeWatch(const asio::any_io_executor& ex, int fd) : event(ex, fd), timer(ex) {}
    asio::posix::stream_descriptor event;
    asio::steady_timer timer;
};

// Awaits until `reached` holds of the entry, or `deadline`; whether it holds. Every change of the entry wakes the
// await through a descriptor of its own; without one to spare it looks again less and less often.
template <class Reached>
asio::awaitable<bool> await_change(std::shared_ptr<Entry> e, SteadyClock::time_point deadline, Reached reached) {
    auto ex = co_await asio::this_coro::executor;
    auto& s = state();
    auto look = kFirstLook;
    for (;;) {
        int mine = -1;
        uint64_t id = 0;
        {
            std::lock_guard lock(s.mutex);
            if (reached(*e)) co_return true;
            if (SteadyClock::now() >= deadline) co_return false;
            mine = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            const int theirs = mine >= 0 ? ::fcntl(mine, F_DUPFD_CLOEXEC, 0) : -1;
            if (theirs >= 0) {
                id = s.next_waiter++;
                e->waiters.emplace_back(id, theirs);
            } else if (mine >= 0) {
                ::close(mine);
                mine = -1;
            }
        }
        if (mine < 0) {
            asio::steady_timer timer(ex, std::min(deadline, SteadyClock::now() + look));
            look = std::min<std::chrono::milliseconds>(look * 2, kLongestLook);
            boost::system::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        auto watch = std::make_shared<ChangeWatch>(ex, mine);
        watch->timer.expires_at(deadline);
        watch->timer.async_wait([watch](boost::system::error_code ec) {
            if (!ec) watch->event.cancel();
        });
        boost::system::error_code ec;
        co_await watch->event.async_wait(asio::posix::stream_descriptor::wait_read,
                                         asio::redirect_error(asio::use_awaitable, ec));
        watch->timer.cancel();
        std::lock_guard lock(s.mutex);
        auto it = std::find_if(e->waiters.begin(), e->waiters.end(), [id](const auto& w) { return w.first == id; });
        if (it != e->waiters.end()) {
            ::close(it->second);
            e->waiters.erase(it);
        }
    }
}

}  // namespace

asio::awaitable<std::optional<Exit>> ended(ChildPtr child, SteadyClock::time_point deadline) {
    auto waiting = await_change(child->entry(), deadline, [](const Entry& e) { return e.status.has_value(); });
    (void)co_await std::move(waiting);
    co_return child->status();
}

asio::awaitable<bool> gone(ChildPtr child, SteadyClock::time_point deadline) {
    auto waiting = await_change(child->entry(), deadline, gone_locked);
    co_return co_await std::move(waiting);
}

size_t end_all() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.ending = true;
    size_t signalled = 0;
    for (const auto& [pid, e] : s.running) {
        if (e->outlives_daemon) continue;
        (void)signal_locked(*e, SIGKILL);
        ++signalled;
    }
    for (const auto& e : s.holding) (void)signal_locked(*e, SIGKILL);
    return signalled;
}

size_t tracked() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return static_cast<size_t>(
        std::count_if(s.running.begin(), s.running.end(), [](const auto& r) { return !r.second->outlives_daemon; }));
}

bool wait_all_ended(std::chrono::milliseconds limit) {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    return s.reaped.wait_for(lock, limit, [&s] {
        return std::none_of(s.running.begin(), s.running.end(),
                            [](const auto& r) { return !r.second->outlives_daemon && !r.second->exited; });
    });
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
    // Started with the daemon rather than at its first child: what it holds is the daemon's from the start.
    TARQ_TRY(start_thread_locked(s));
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
    std::vector<Leftover> killed;
    for (const auto& name : names) {
        if (auto pid = pid_of_note(name); pid && *pid != ::getpid()) {
            auto text = read_note(folder->get(), name.c_str());
            const auto split = text ? text->find('\n') : std::string::npos;
            if (split != std::string::npos) {
                const bool own_group = std::string_view(*text).substr(split + 1).starts_with(kGroupWord);
                if (auto leftover = recognise(*pid, text->substr(0, split))) {
                    // Held, its number is still its own, and so is the group it leads.
                    if (own_group && safe_group(*pid)) (void)::kill(-*pid, SIGKILL);
                    (void)send_signal(leftover->pidfd.get(), SIGKILL);
                    ++ended.processes;
                    if (leftover->running) killed.push_back(std::move(*leftover));
                }
            }
        }
        (void)::unlinkat(folder->get(), name.c_str(), 0);
    }
    // They are not this process's children: gone is when their descriptors say they have ended.
    const auto deadline = SteadyClock::now() + kEarlierRunEndWait;
    while (!killed.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) break;
        std::vector<pollfd> fds;
        for (const auto& k : killed) fds.push_back(pollfd{k.pidfd.get(), POLLIN, 0});
        if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        for (size_t i = fds.size(); i-- > 0;)
            if (fds[i].revents != 0) killed.erase(killed.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return ended;
}

}  // namespace tarq::reaper
