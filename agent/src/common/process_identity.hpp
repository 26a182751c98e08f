// Which process a number names now. A process id is reused once its process is gone, so a number kept from earlier
// (a file a crashed daemon left) names whoever has it now; the number together with the process's start time names
// one process only. Linux reads the start from /proc/PID/stat (with the boot's id, since the count restarts at
// every boot); macOS from the kernel's process table (with the boot time).
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace tarq::process_identity {

struct Seen {
    // A text naming the process: equal for the same process, different for any later one that has the number.
    std::string identity;
    bool ended = false;  // it has exited and waits to be reaped (a zombie)
};

// The process that has the number `pid` now; none when there is none, or it cannot be read.
std::optional<Seen> look(pid_t pid);

}  // namespace tarq::process_identity
