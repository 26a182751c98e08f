// The one owner of the process's children once they run. Every child that child_process starts is on the reaper's
// list until it is reaped here; an entry is taken off only while its child is a zombie, so a number on the list is
// always still that child's and signalling it can reach no one else. A stop of the daemon ends every child on the
// list at once, and every child started after it.
//
// Reaping never holds a caller that must not wait: a child that was killed (or is left to end) is handed to the
// reaper's own thread, which reaps it whenever it ends, however long another child it waits for takes.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <sys/types.h>

#include "tarq/error.hpp"

namespace tarq::reaper {

// Puts a child that was just started on the list; `own_group`: it leads a process group of its own.
void track(pid_t pid, bool own_group);

// Waits until the child has ended, takes it off the list and reaps it; its wait status. Blocking: for threads that
// may wait (the blocking pool, a thread of their own).
Result<int> wait(pid_t pid);

// Reaps the child if it has ended; its wait status, none while it runs. Never waits.
std::optional<int> try_reap(pid_t pid);

// Hands the child to the reaper's thread, which reaps it once it has ended; returns at once.
void reap_later(pid_t pid);

// Sends SIGKILL to every child on the list (to its whole group where it leads one) and to every child put on the
// list from now on. The number of children signalled now.
size_t end_all();

// How many children are on the list.
size_t tracked();

// Waits until every child on the list has ended (reaped or not), or `limit` has passed; true when they all have.
// Blocking.
bool wait_all_ended(std::chrono::milliseconds limit);

// Notes every child put on the list from now on in the folder `dir` (made 0700 if missing), one note each naming
// the child by its identity (common/process_identity) and whether it leads its group, removed once it is reaped;
// and notes this process. What a later run finds there after this one ended outright (SIGKILL, a crash) is what it
// left running. Blocking.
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
