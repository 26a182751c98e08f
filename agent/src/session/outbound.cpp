#include "session/outbound.hpp"

#include "common/allocator.hpp"
#include "logging/logging.hpp"
#include "net/outbound_flows.hpp"
#include "session/reports.hpp"
#include "session/result_store.hpp"
#include "common/runtime.hpp"

namespace tarq::run {
namespace {

// A write goes once its frames hold this much: what a message that comes meanwhile waits behind (with the socket's
// unsent bytes, ws::kUnsentLowWaterBytes) stays small, while small messages that come together share a write.
constexpr size_t kMaxBatchBytes = 32 * 1024;
// Beyond a message's weight, what its text may need for escapes and punctuation before it regrows.
constexpr size_t kTextMargin = 4096;

// Drops the helper entry of a session whose end passes through; the handle goes on the blocking pool, since the
// last share of its process kills and reaps the helper. Only the helper whose reader queued this close goes: a
// helper that has since replaced it under the same session id serves on.
boost::asio::awaitable<void> drop_helper_entry(HelperRegistry& helpers, const std::string& session_id) {
    std::optional<remote_helper::HelperHandle> dropped = helpers.pass_close(session_id);
    if (!dropped) co_return;
    co_await runtime::spawn_blocking([&dropped] { dropped.reset(); });
}

// Frames one message into the connection's outgoing batch, dropping its session's helper entry first when it is
// a `remote_desktop_closed`, and lets go of the message and its text before the batch is written, so a large one
// is held once; the frame's size, 0 when it could not be written as text. A one-shot result the result store
// keeps goes to `in_batch` instead, until its batch has left; on a failure the message is still in `message`.
boost::asio::awaitable<Result<size_t>> frame(std::optional<AgentMessage>& message, ws::Connection& socket,
                                             HelperRegistry& helpers, std::string& text,
                                             std::vector<AgentMessage>& in_batch) {
    if (const auto* closed = message->get<AgentMessage::RemoteDesktopClosed>()) {
        auto drop = drop_helper_entry(helpers, closed->session_id);
        co_await std::move(drop);
    }
    text.clear();
    // Room for the whole text at once: regrowing it by halves would hold a large message three times over.
    const size_t weight = outbound_flows::weight(*message);
    if (weight > kMaxBatchBytes) text.reserve(weight + weight / 8 + kTextMargin);
    Status written = message->serialize(text);
    if (!written.ok()) {
        message.reset();
        TARQ_ERROR(logging::kRunTarget, "failed to serialize agent message", {"error", written.error()});
        co_return size_t{0};
    }
    const bool kept = ResultStore::keeps(*message);
    if (!kept) message.reset();
    Status queued = socket.queue_text(text);
    const size_t size = text.size();
    if (text.capacity() > kMaxBatchBytes) std::string().swap(text);  // assigning an empty one would keep the block
    if (!queued.ok()) co_return std::move(queued).error();
    if (kept) {
        in_batch.push_back(std::move(*message));
        message.reset();
    }
    co_return size;
}

// Hands what never left to the queue's owner (the result store takes the results among it): the kept results of a
// batch none of which reached the system, and the message that could not be framed.
void give_back(std::vector<AgentMessage>& in_batch, std::optional<AgentMessage>& message, OutboundReceiver& receiver) {
    for (auto& m : in_batch) receiver.give_back(std::move(m));
    in_batch.clear();
    if (message) receiver.give_back(std::move(*message));
    message.reset();
}

}  // namespace

std::pair<OutboundSender, OutboundReceiver> make_outbound_queue(std::function<void(AgentMessage)> undelivered) {
    return bounded_queue::make<AgentMessage>(outbound_flows::daemon_budgets(), &outbound_flows::file_message,
                                             std::move(undelivered));
}

// The queue decides the order; each write takes what it gives until the batch is full, and the queue hears when
// the write is done, so what it counts as waiting for the socket is what really is. Once some of a batch has left,
// its frames count as sent, since they may have reached the server.
boost::asio::awaitable<Status> outbound_pump(OutboundReceiver receiver, std::shared_ptr<ws::Connection> socket,
                                             std::shared_ptr<HelperRegistry> helpers,
                                             std::function<void(const AgentMessage&)> sent_results) {
    std::string text;
    text.reserve(128);
    std::vector<AgentMessage> in_batch;  // the kept results framed into the batch not written yet
    for (;;) {
        std::optional<AgentMessage> message = co_await receiver.receive();
        if (!message) co_return Status{};
        size_t batched = 0;
        bool large = false;
        const uint64_t written_before = socket->bytes_written();
        while (message) {
            auto framing = frame(message, *socket, *helpers, text, in_batch);
            Result<size_t> framed = co_await std::move(framing);
            if (!framed.ok()) {
                give_back(in_batch, message, receiver);
                co_return std::move(framed).error();
            }
            batched += *framed;
            large = large || *framed >= allocator::kTrimAfterBytes;
            if (batched >= kMaxBatchBytes) break;
            message = receiver.try_receive();
        }
        Status sent = co_await socket->flush();
        if (!sent.ok()) {
            if (socket->bytes_written() != written_before) in_batch.clear();
            give_back(in_batch, message, receiver);
            co_return sent;
        }
        if (sent_results)
            for (const auto& m : in_batch) sent_results(m);
        in_batch.clear();
        receiver.settle();
        // A large message (a whole download, a helper's file) is not kept after it has gone.
        if (large) allocator::release_after_large_work();
    }
}

}  // namespace tarq::run
