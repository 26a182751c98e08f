// What one connection session shares: the outbound queue, the ad-hoc flag, the tables keyed by the server's session
// ids, and the SessionContext lent to the dispatcher with every message.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/bounded_queue.hpp"
#include "common/clock.hpp"
#include "common/owed_answer.hpp"
#include "config/config.hpp"
#include "helpers/daemon/helper_registry.hpp"
#include "operations/file_transfer.hpp"
#include "operations/terminal.hpp"
#include "session/timers.hpp"
#include "tarq/agent_message.hpp"
#include "tarq/value_sets.hpp"

namespace tarq::run {

class ResultStore;
class RunningOrders;

using OutboundReceiver = bounded_queue::Receiver<AgentMessage>;

// The terminals and the chunked uploads are touched only by the session's own task (the dispatcher, one message at a
// time, then the session's clean-up): they need no lock.
using TerminalTable = std::unordered_map<std::string, terminal::TerminalHandle>;
using FileTransferTable = std::unordered_map<std::string, file_transfer::ChunkedUpload>;

// Each made empty here, where a session's tables are made.
struct SessionTables {
    std::shared_ptr<HelperRegistry> helpers = std::make_shared<HelperRegistry>();
    std::shared_ptr<FileTransferTable> file_transfers = std::make_shared<FileTransferTable>();
    std::shared_ptr<TerminalTable> terminals = std::make_shared<TerminalTable>();
    // The downloads and listings that run at once; the later ones wait for a slot.
    std::shared_ptr<file_transfer::FileJobSlots> file_jobs = std::make_shared<file_transfer::FileJobSlots>();
    // The base64 held by single-message uploads that are being saved by tasks of their own.
    std::shared_ptr<std::atomic<size_t>> uploads_held = std::make_shared<std::atomic<size_t>>(0);
    // The answer each open chunked upload owes, by transfer id (session/running_orders).
    std::shared_ptr<std::unordered_map<std::string, owed::SharedAnswer>> upload_answers =
        std::make_shared<std::unordered_map<std::string, owed::SharedAnswer>>();
};

// The heartbeat timer and its period, lent for writing to `welcome` and `config`.
struct Heartbeat {
    Interval timer;
    uint32_t period_secs = kDefaultHeartbeatSecs;
};

// Lent to the dispatcher for one message, never kept: it refers to the session's own members, which outlive every
// message, and it can be neither copied nor moved out of the call it was lent to. A task that outlives the message
// takes copies of what it needs (and a spawned coroutine takes no reference, scripts/check-coroutines).
struct SessionContext {
    struct Lent {
        Lent() = default;
        Lent(const Lent&) = delete;
        Lent& operator=(const Lent&) = delete;
        ~Lent() = default;
    };

    OutboundSender outbound;
    const AgentConfig& config;
    const std::filesystem::path& config_path;
    Heartbeat& heartbeat;
    clock::Clock& clock;
    std::shared_ptr<AdHocFlag> ad_hoc;
    SessionTables tables;
    // What the run keeps for later sessions, and the orders it owes answers (none in component tests).
    std::shared_ptr<ResultStore> kept = nullptr;
    std::shared_ptr<RunningOrders> orders = nullptr;
    [[no_unique_address]] Lent lent{};
};

// A new order of this session's, owed `interrupted` until its work claims its answer (session/running_orders);
// none without a ledger.
owed::SharedAnswer open_order(const SessionContext& ctx,
                              std::function<std::vector<AgentMessage>(std::string_view reason)> interrupted);

// Logs the ad-hoc notice when an operator ends a session while the flag is set.
void log_adhoc_session_end(const AdHocFlag& flag, std::string_view context);

}  // namespace tarq::run
