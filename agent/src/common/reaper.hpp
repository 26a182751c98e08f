// The one owner of the process's children once they run, and the one way to learn that one has ended. Every child
// that child_process starts is in the reaper's keeping from its start: the reaper holds a descriptor of the process
// (a pidfd) and its own thread waits on all of them, so a child is reaped the moment it ends, whoever owns it and
// whether or not anyone waits for it. Its owner learns of the end through its reaper::Child: by looking, by waiting
// (blocking), or by awaiting (from the owner's own executor, on the same descriptor).
//
// Signals go through the reaper too, so they never reach a process that took a child's number: the child itself is
// signalled through its descriptor, its process group only while the group is known to be the child's. A group that
// outlives its leader (a script's background job) is held, for as long as the leader's owner holds the child, by a
// descriptor of one of its members, and let go once the group has emptied: ending the group later still reaches no
// one else. A stop of the daemon ends every child in the keeping, with the groups held, and every child started
// after it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sys/types.h>

#include "tarq/error.hpp"

namespace tarq::reaper {

struct Entry;

// How a child ended: its wait status, or why none could be had (`error`, an errno: something else reaped it, as the
// system does for a process that ignores SIGCHLD).
struct Exit {
    int status = 0;
    int error = 0;
};

// An owner's hold on one child in the reaper's keeping. The child is reaped when it ends whether or not this is still
// held; what the hold keeps is the child's group: once the last holder lets go, a group still held for the child is
// let go too (what is left of it runs on, as a process the daemon no longer owns).
class Child {
public:
    explicit Child(std::shared_ptr<Entry> entry);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const;
    // How it ended, once it has; none while it runs. Never waits.
    std::optional<Exit> status() const;
    // Waits until it has ended, or until `deadline`: how it ended, none at the deadline. Blocking.
    std::optional<Exit> wait_until(std::chrono::steady_clock::time_point deadline) const;
    // Waits until it has ended: how it ended. Blocking.
    Exit wait() const;
    // Waits until it has ended and, where it left members in a group of its that is held, until they have all
    // ended too, or until `deadline`; whether they have. Ending a child is signal() then this: only once it holds has
    // all the child started gone, and is its end to be told. Blocking.
    bool gone_until(std::chrono::steady_clock::time_point deadline) const;
    // Sends `signal` to its whole group where it leads one and the group is still its own, and to the child itself
    // while it runs (and is not in that group, which has it already). 0, or the errno of the first send that failed
    // (ESRCH when there was no one left to signal).
    int signal(int signal) const;
    // Whether signal() would still reach a group of the child's: it leads one, and the child runs or a member it left
    // behind holds the group.
    bool group_held() const;

    const std::shared_ptr<Entry>& entry() const { return entry_; }

private:
    std::shared_ptr<Entry> entry_;
};

using ChildPtr = std::shared_ptr<Child>;

// Takes a child that was just started into the keeping. `own_group`: it leads a process group of its own.
// `outlives_daemon`: a stop does not end it and no note names it (it is still reaped when it ends). Fails only when
// the child cannot be watched (no descriptor of the process, no reaper thread): it is then ended and reaped before
// this returns.
Result<ChildPtr> track(pid_t pid, bool own_group, bool outlives_daemon = false);

// Awaits the end of `child`, or `deadline`: how it ended, none at the deadline. Holds no thread meanwhile.
boost::asio::awaitable<std::optional<Exit>> ended(ChildPtr child, std::chrono::steady_clock::time_point deadline);

// Awaits what Child::gone_until waits for, or `deadline`; whether it came. Holds no thread meanwhile.
boost::asio::awaitable<bool> gone(ChildPtr child, std::chrono::steady_clock::time_point deadline);

// Sends SIGKILL to every child in the keeping (to its whole group where it leads one), to every group held, and to
// every child taken in from now on; not to those that outlive the daemon. The number of children signalled now.
size_t end_all();

// How many children in the keeping are running (those that outlive the daemon left out).
size_t tracked();

// Waits until every child counted by tracked() has ended, or `limit` has passed; true when they all have. Blocking.
bool wait_all_ended(std::chrono::milliseconds limit);

// Notes every child taken in from now on in the folder `dir` (made 0700 if missing), one note each naming the child
// by its identity (common/process_identity) and whether it leads its group, removed once it is reaped; and notes
// this process. What a later run finds there after this one ended outright (SIGKILL, a crash) is what it left
// running. Blocking.
Status note_children_in(const std::filesystem::path& dir);

// What the notes of an earlier run in `dir` hold: every process that is still the one noted is sent SIGKILL, with
// its group where it led one; a number now another process's is left alone. The notes go. When the run that wrote
// them is itself still alive (another daemon), nothing is touched. A folder or note this process's user does not
// own, or a link, is never read. Blocking.
struct EndedEarlierRun {
    size_t processes = 0;            // sent SIGKILL
    bool earlier_run_alive = false;  // the run that noted them still runs: left alone
};
EndedEarlierRun end_noted_children(const std::filesystem::path& dir);

}  // namespace tarq::reaper
