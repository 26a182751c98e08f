// The daemon's handle on one started console-session remote helper.
#pragma once

#include <atomic>
#include <memory>

#include "helpers/daemon/helper_link.hpp"
#include "helpers/daemon/helper_process.hpp"

namespace tarq::remote_helper {

// What the daemon's tasks around one started helper know of its end: its reader sets the first, the session's
// tables read it; whoever replaces the helper sets the second, its reader reads it.
struct HelperFate {
    // The reader has queued the session's close (the helper's own or a made-up one): the session is over.
    std::atomic<bool> close_queued{false};
    // A newer helper took the session over: nothing more of this one, its end included, is the server's concern.
    std::atomic<bool> replaced{false};
};

// One helper-hosted session: the handing side of the link its writer reads, a share of its process, and what its
// reader tells of its end. Dropping the handle drops both (the writer ends when no copy of the hand-over is left,
// and the last share of the process ends the helper, which closes the daemon's end of its connection).
struct HelperHandle {
    HandOver sender;
    helper_process::SharedHelperProcess process;
    std::shared_ptr<HelperFate> fate = std::make_shared<HelperFate>();
};

}  // namespace tarq::remote_helper
