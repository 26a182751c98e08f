// What one connection session shares: the outbound queue, the ad-hoc flag, the tables keyed by the server's session
// ids, and the SessionContext lent to the dispatcher with every message.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/async_mutex.hpp"
#include "common/bounded_queue.hpp"
#include "common/clock.hpp"
#include "config/config.hpp"
#include "helpers/helper_tables.hpp"
#include "operations/file_transfer.hpp"
#include "operations/terminal.hpp"
#include "session/timers.hpp"
#include "tarq/agent_message.hpp"
#include "session/standin_session_services.hpp"
#include "tarq/value_sets.hpp"

namespace tarq::run {

inline constexpr size_t kOutboundCapacity = 64;
using OutboundReceiver = bounded_queue::Receiver<AgentMessage>;

using TerminalTable = Locked<std::unordered_map<std::string, terminal::TerminalHandle>>;
using FileTransferTable = Locked<std::unordered_map<std::string, file_transfer::ChunkedUpload>>;

struct SessionTables {
    std::shared_ptr<HelperTable> helpers;
    std::shared_ptr<FileTransferTable> file_transfers;
    std::shared_ptr<PendingCloseTable> pending_closes;
    std::shared_ptr<PendingIceTable> pending_ice;
    std::shared_ptr<TerminalTable> terminals;
    std::shared_ptr<StartTable> starts = std::make_shared<StartTable>();
    // The downloads and listings that run at once; the later ones wait for a slot.
    std::shared_ptr<file_transfer::FileJobSlots> file_jobs = std::make_shared<file_transfer::FileJobSlots>();
};

// The heartbeat timer and its period, lent for writing to `welcome` and `config`.
struct Heartbeat {
    Interval timer;
    uint32_t period_secs = kDefaultHeartbeatSecs;
};

struct SessionContext {
    OutboundSender outbound;
    const AgentConfig& config;
    const std::filesystem::path& config_path;
    Heartbeat& heartbeat;
    clock::Clock& clock;
    std::shared_ptr<AdHocFlag> ad_hoc;
    SessionTables tables;
};

// Logs the ad-hoc notice when an operator ends a session while the flag is set.
void log_adhoc_session_end(const AdHocFlag& flag, std::string_view context);

}  // namespace tarq::run
