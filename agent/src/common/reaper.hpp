// The one owner of the process's children once they run. Every child that child_process starts is on the reaper's
// list until it is reaped here; an entry is taken off only while its child is a zombie, so a number on the list is
// always still that child's and signalling it can reach no one else. A stop of the daemon ends every child on the
// list at once, and every child started after it.
//
// Reaping never holds a caller that must not wait: a child that was killed (or is left to end) is handed to the
// reaper's own thread, which reaps it whenever it ends, however long another child it waits for takes.
#pragma once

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

}  // namespace tarq::reaper
