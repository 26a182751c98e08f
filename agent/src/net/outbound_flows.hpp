// How each agent message shares the link to the server (and a helper's line to the daemon): the flow it keeps its
// order in, its lane, and what it weighs, for the outbound queue (common/bounded_queue).
//
// Terminal output, script output and results, file results, a session's control and signalling go in the
// interactive lane; pictures, download chunks and anything large in the bulk lane. Each terminal, script, download,
// file session and desktop session is a flow of its own, a desktop session's pictures one more, so that its close
// goes out ahead of them and ends those still waiting; whatever names no session shares one flow. A message weighs
// what its text will: the flows of a lane share the link by it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/bounded_queue.hpp"
#include "tarq/agent_message.hpp"

namespace tarq::outbound_flows {

// A message of an interactive kind above this weight goes in the bulk lane: a large listing or result must not hold
// up a terminal's echo either.
inline constexpr size_t kLargeMessageBytes = 64 * 1024;

// The daemon's outbound queue: what waits for the socket, per lane and per flow, counted until it is written.
inline constexpr size_t kInteractiveBudgetBytes = 4u << 20;
inline constexpr size_t kBulkBudgetBytes = 8u << 20;
inline constexpr size_t kFlowBudgetBytes = 512u << 10;
// At most one picture of a session waits for the link, in the daemon, where a newer one from its helper replaces
// it; in the helper, one waits for the line to the daemon (a video delta beyond it makes the stream skip to its next
// key frame).
inline constexpr size_t kPicturesWaiting = 1;

bounded_queue::Budgets daemon_budgets();
bounded_queue::Budgets helper_budgets();

// The flow, lane and weight of `message`.
bounded_queue::Filing file_message(const AgentMessage& message);

// The flow of the pictures of desktop session `session_id`.
uint64_t pictures_flow(std::string_view session_id);

// About the bytes `message` holds (its members' texts and lists), what it costs against a budget.
size_t weight(const AgentMessage& message);

}  // namespace tarq::outbound_flows
