#include "session/outbound.hpp"

#include "logging/logging.hpp"
#include "session/reports.hpp"

namespace tarq::run {

boost::asio::awaitable<void> outbound_pump(OutboundReceiver receiver, std::shared_ptr<ws::Connection> socket,
                                           std::shared_ptr<HelperTable> helpers) {
    std::string text;
    text.reserve(128);
    for (;;) {
        std::optional<AgentMessage> message = co_await receiver.receive();
        if (!message) co_return;
        if (const auto* closed = message->get<AgentMessage::RemoteDesktopClosed>()) {
            std::optional<remote_helper::HelperHandle> dropped;
            {
                auto guard = co_await helpers->mutex.lock();
                if (auto it = helpers->map.find(closed->session_id); it != helpers->map.end()) {
                    dropped = std::move(it->second);
                    helpers->map.erase(it);
                }
            }
            dropped.reset();  // outside the lock: its process share may kill the helper
        }
        text.clear();
        if (auto written = message->serialize(text); !written.ok()) {
            TARQ_ERROR("tarq_agent::run", "failed to serialize agent message", {"error", written.error()});
            continue;
        }
        Status sent = co_await socket->write_text(text);
        if (!sent.ok()) co_return;
    }
}

}  // namespace tarq::run
