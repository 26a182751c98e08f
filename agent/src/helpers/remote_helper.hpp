// The console-session remote helper: one remote desktop or remote files session, relayed to the daemon.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "common/bounded_queue.hpp"
#include "helpers/helper_process.hpp"
#include "operations/file_transfer.hpp"
#include "tarq/error.hpp"
#include "tarq/server_message.hpp"

namespace tarq::remote_helper {

// The longest line either side of the loopback channel reads: a helper's download comes back as one line holding the
// whole file in base64, plus room for the message's other members.
inline constexpr size_t kMaxHelperLine = 4 * ((file_transfer::kMaxDownloadBytes + 2) / 3) + (1u << 20);

// Messages a helper's channel holds before a sender waits for its writer.
inline constexpr size_t kHelperChannelCapacity = 32;

// The longest token line read from standard input, and how long the helper waits for it.
inline constexpr size_t kMaxTokenLine = 256;
inline constexpr std::chrono::seconds kTokenReadDeadline{15};

// What the daemon's tasks around one started helper know of its end: its reader sets the first, the session's
// tables read it; whoever replaces the helper sets the second, its reader reads it.
struct HelperFate {
    // The reader has queued the session's close (the helper's own or a made-up one): the session is over.
    std::atomic<bool> close_queued{false};
    // A newer helper took the session over: nothing more of this one, its end included, is the server's concern.
    std::atomic<bool> replaced{false};
};

// One helper-hosted session: the sending side of the channel its writer reads, a share of its process, and what
// its reader tells of its end. Dropping the handle drops the sender (the writer ends when no sender is left) and
// the share.
struct HelperHandle {
    bounded_queue::Sender<ServerMessage> sender;
    helper_process::SharedHelperProcess process;
    std::shared_ptr<HelperFate> fate = std::make_shared<HelperFate>();
};

// The `remote-helper` role, on the runtime: connect back to `connect`, authenticate with `token` (read from standard
// input when it is `helper_process::kTokenFromStdin`), serve the session.
boost::asio::awaitable<Status> run_remote_helper(std::string connect, std::string device_id, std::string token);

}  // namespace tarq::remote_helper
