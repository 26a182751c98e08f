// The tables of one connection's remote helpers, keyed by the server's session ids: the running helpers, the
// closes and the ICE candidates that arrived while a helper was still starting. The session owns them; the start
// tasks here fill and drain them.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/async_mutex.hpp"
#include "common/bounded_queue.hpp"
#include "helpers/remote_helper.hpp"
#include "tarq/agent_message.hpp"
#include "tarq/value_sets.hpp"

namespace tarq::run {

using OutboundSender = bounded_queue::Sender<AgentMessage>;

// Set exactly when the session started in ad-hoc support mode; only ever cleared (upgrade_to_persistent).
using AdHocFlag = std::atomic<bool>;

struct BufferedIceCandidate {
    std::string candidate;
    std::optional<std::string> sdp_mid;
    std::optional<uint32_t> sdp_m_line_index;
};
inline constexpr size_t kMaxBufferedIcePerSession = 64;

using HelperTable = Locked<std::unordered_map<std::string, remote_helper::HelperHandle>>;
using PendingCloseTable = Locked<std::unordered_map<std::string, CloseReason>>;
using PendingIceTable = Locked<std::unordered_map<std::string, std::vector<BufferedIceCandidate>>>;

}  // namespace tarq::run
