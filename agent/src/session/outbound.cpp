#include "session/outbound.hpp"

#include <vector>

#include "common/allocator.hpp"
#include "logging/logging.hpp"
#include "session/reports.hpp"
#include "common/runtime.hpp"

namespace tarq::run {
namespace {

// A batch is sent once it holds this much, so a run of large messages does not gather without bound.
constexpr size_t kMaxBatchBytes = 256 * 1024;
// Messages taken off the queue in one go before any is framed. Taking them quickly (framing comes after) lets a
// plain thread blocked on the full queue be woken once per burst instead of once per message; the bound keeps the
// queue's back-pressure close to its capacity.
constexpr size_t kMaxBurstMessages = 16;

// Drops the helper entry of a session whose end passes through; the handle goes on the blocking pool, since the
// last share of its process kills and reaps the helper. Only the helper whose reader queued this close goes: a
// helper that has since replaced it under the same session id serves on.
boost::asio::awaitable<void> drop_helper_entry(HelperTable& helpers, const std::string& session_id) {
    std::optional<remote_helper::HelperHandle> dropped;
    {
        auto guard = co_await helpers.mutex.lock();
        if (auto it = helpers.map.find(session_id);
            it != helpers.map.end() && (!it->second.fate || it->second.fate->close_queued.load())) {
            dropped = std::move(it->second);
            helpers.map.erase(it);
        }
    }
    if (!dropped) co_return;
    co_await runtime::spawn_blocking([&dropped] { dropped.reset(); });
}

// Frames one message into the connection's outgoing batch, dropping its session's helper entry first when it is
// a `remote_desktop_closed`; the frame's size, 0 when it could not be written as text.
boost::asio::awaitable<Result<size_t>> frame(AgentMessage& message, ws::Connection& socket, HelperTable& helpers,
                                             std::string& text) {
    if (const auto* closed = message.get<AgentMessage::RemoteDesktopClosed>()) {
        auto drop = drop_helper_entry(helpers, closed->session_id);
        co_await std::move(drop);
    }
    text.clear();
    if (auto written = message.serialize(text); !written.ok()) {
        TARQ_ERROR("tarq_agent::run", "failed to serialize agent message", {"error", written.error()});
        co_return size_t{0};
    }
    Status queued = socket.queue_text(text);
    if (!queued.ok()) co_return std::move(queued).error();
    co_return text.size();
}

// Frames each message of `burst` in order into the connection's outgoing batch and writes the batch in one go
// (in several when it grows past its bound). Superseding reports (a heartbeat) that come meanwhile overtake the
// rest of the burst. Fails once a frame cannot be written.
boost::asio::awaitable<Status> send_burst(std::vector<AgentMessage>& burst, OutboundReceiver& receiver,
                                          ws::Connection& socket, HelperTable& helpers, std::string& text) {
    size_t batched = 0;
    bool large = false;
    for (size_t i = 0; i < burst.size();) {
        std::optional<AgentMessage> overtaking = receiver.try_receive_superseding();
        AgentMessage& message = overtaking ? *overtaking : burst[i++];
        auto framing = frame(message, socket, helpers, text);
        Result<size_t> framed = co_await std::move(framing);
        if (!framed.ok()) co_return std::move(framed).error();
        batched += *framed;
        large = large || *framed >= allocator::kTrimAfterBytes;
        if (batched < kMaxBatchBytes) continue;
        Status sent = co_await socket.flush();
        if (!sent.ok()) co_return sent;
        batched = 0;
    }
    // A large message (a whole download, a helper's file) is not kept twice until the next one comes.
    burst.clear();
    if (text.capacity() > kMaxBatchBytes) text = std::string();
    if (large) allocator::release_after_large_work();
    if (batched == 0) co_return Status{};
    co_return co_await socket.flush();
}

}  // namespace

// One trip through the scheduler per burst of messages instead of one per frame.
boost::asio::awaitable<Status> outbound_pump(OutboundReceiver receiver, std::shared_ptr<ws::Connection> socket,
                                             std::shared_ptr<HelperTable> helpers) {
    std::string text;
    text.reserve(128);
    std::vector<AgentMessage> burst;
    burst.reserve(kMaxBurstMessages);
    for (;;) {
        std::optional<AgentMessage> message = co_await receiver.receive();
        if (!message) co_return Status{};
        burst.clear();
        burst.push_back(std::move(*message));
        while (burst.size() < kMaxBurstMessages) {
            std::optional<AgentMessage> next = receiver.try_receive();
            if (!next) break;
            burst.push_back(std::move(*next));
        }
        auto sending = send_burst(burst, receiver, *socket, *helpers, text);
        Status sent = co_await std::move(sending);
        if (!sent.ok()) co_return sent;
    }
}

}  // namespace tarq::run
