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
// keeps goes as a tracked message, to `undelivered` until the server has it; on a failure the message is still in
// `message`.
boost::asio::awaitable<Result<size_t>> frame(std::optional<AgentMessage>& message, ws::Connection& socket,
                                             HelperRegistry& helpers, std::string& text, Undelivered& undelivered) {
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
    const size_t size = text.size();
    if (ResultStore::keeps(*message)) {
        Result<uint64_t> ticket = socket.queue_tracked_text(text);
        if (!ticket.ok()) co_return std::move(ticket).error();
        undelivered.written(*ticket, std::move(*message));
    } else {
        message.reset();
        Status queued = socket.queue_text(text);
        if (!queued.ok()) co_return std::move(queued).error();
    }
    message.reset();
    if (text.capacity() > kMaxBatchBytes) std::string().swap(text);  // assigning an empty one would keep the block
    co_return size;
}

}  // namespace

std::pair<OutboundSender, OutboundReceiver> make_outbound_queue(std::function<void(AgentMessage)> undelivered) {
    return bounded_queue::make<AgentMessage>(outbound_flows::daemon_budgets(), &outbound_flows::file_message,
                                             std::move(undelivered));
}

Undelivered::~Undelivered() { settle(0); }

void Undelivered::written(uint64_t ticket, AgentMessage message) {
    std::lock_guard lock(mutex_);
    written_.emplace_back(ticket, std::move(message));
}

void Undelivered::delivered(uint64_t ticket) {
    std::deque<AgentMessage> gone;  // told and destroyed outside the lock
    {
        std::lock_guard lock(mutex_);
        while (!written_.empty() && written_.front().first <= ticket) {
            gone.push_back(std::move(written_.front().second));
            written_.pop_front();
        }
    }
    if (delivered_)
        for (const auto& m : gone) delivered_(m);
}

void Undelivered::never_left(AgentMessage message) {
    {
        std::lock_guard lock(mutex_);
        if (!settled_) {
            never_left_.push_back(std::move(message));
            return;
        }
    }
    if (keep_) keep_(std::move(message));
}

void Undelivered::settle(uint64_t ticket) {
    delivered(ticket);
    std::deque<std::pair<uint64_t, AgentMessage>> written;
    std::deque<AgentMessage> never_left;
    {
        std::lock_guard lock(mutex_);
        if (settled_) return;
        settled_ = true;
        written.swap(written_);
        never_left.swap(never_left_);
    }
    if (!keep_) return;
    for (auto& [t, m] : written) keep_(std::move(m));
    for (auto& m : never_left) keep_(std::move(m));
}

// The queue decides the order; each write takes what it gives until the batch is full, and the queue hears when
// the write is done, so what it counts as waiting for the socket is what really is. A kept result leaves the
// session's keeping only once the server's TCP has acknowledged it: whatever the kernel still held when a reset
// came was never the server's.
boost::asio::awaitable<Status> outbound_pump(OutboundReceiver receiver, std::shared_ptr<ws::Connection> socket,
                                             std::shared_ptr<HelperRegistry> helpers,
                                             std::shared_ptr<Undelivered> undelivered) {
    std::string text;
    text.reserve(128);
    for (;;) {
        std::optional<AgentMessage> message = co_await receiver.receive();
        if (!message) co_return Status{};
        size_t batched = 0;
        bool large = false;
        while (message) {
            auto framing = frame(message, *socket, *helpers, text, *undelivered);
            Result<size_t> framed = co_await std::move(framing);
            if (!framed.ok()) {
                if (message) receiver.give_back(std::move(*message));
                co_return std::move(framed).error();
            }
            batched += *framed;
            large = large || *framed >= allocator::kTrimAfterBytes;
            if (batched >= kMaxBatchBytes) break;
            message = receiver.try_receive();
        }
        Status sent = co_await socket->flush();
        if (!sent.ok()) co_return sent;
        receiver.settle();
        undelivered->delivered(socket->delivered());
        // A large message (a whole download, a helper's file) is not kept after it has gone.
        if (large) allocator::release_after_large_work();
    }
}

}  // namespace tarq::run
