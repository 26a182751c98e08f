// Which process a number names now. A process id is reused once its process is gone, so a number kept from earlier
// (a file a crashed daemon left) names whoever has it now; the number together with the process's start time names
// one process only. Linux reads the start from /proc/PID/stat (with the boot's id, since the count restarts at
// every boot); macOS from the kernel's process table (with the boot time).
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tarq::process_identity {

struct Seen {
    // A text naming the process: equal for the same process, different for any later one that has the number.
    std::string identity;
    bool ended = false;  // it has exited and waits to be reaped (a zombie)
};

// The process that has the number `pid` now; none when there is none, or it cannot be read.
std::optional<Seen> look(pid_t pid);

// The process group of the process that has the number `pid` now; none when there is none, or it cannot be read.
std::optional<pid_t> group_of(pid_t pid);

// The processes in the process group `pgid` now, as far as the system shows them.
std::vector<pid_t> group_members(pid_t pgid);

}  // namespace tarq::process_identity
