// The registration of a started helper: the registry decides, and what its outcome asks is done here.
#include "helpers/daemon/helper_registration.hpp"

#include <boost/asio/this_coro.hpp>

#include "common/runtime.hpp"
#include "logging/logging.hpp"
#include "tarq/check.hpp"
#include "tarq/wire/describe.hpp"

namespace tarq::remote_helper {

boost::asio::awaitable<void> drop_handle(HelperHandle handle) {
    auto dropping = runtime::spawn_blocking([&handle] { handle = HelperHandle{}; });
    co_await std::move(dropping);
}

}  // namespace tarq::remote_helper

namespace tarq::run {

namespace asio = boost::asio;
using logging::display;
using remote_helper::kRunTarget;

asio::awaitable<void> register_started_helper(remote_helper::HelperHandle handle, std::string session_id,
                                              std::shared_ptr<HelperRegistry> helpers, uint64_t start_id) {
    TARQ_CHECK(handle.process && handle.fate, "HelperHandle always carries a HelperProcessHandle");
    using Outcome = HelperRegistry::Finished::Outcome;
    HelperRegistry::Finished finished = helpers->finish_start(std::move(handle), session_id, start_id);
    if (finished.replayed > 0)
        TARQ_INFO(kRunTarget, "replaying ICE candidates buffered while helper was starting",
                  {"session_id", display(session_id)}, {"count", static_cast<uint64_t>(finished.replayed)});
    switch (finished.outcome) {
        case Outcome::registered: co_return;
        case Outcome::closed: {
            TARQ_INFO(kRunTarget, "helper finished starting after close request; forwarding pending close",
                      {"session_id", display(session_id)},
                      {"reason", display(std::string(wire::debug_name(*finished.close)))});
            (void)finished.handle->sender.give(
                ServerMessage{ServerMessage::RemoteDesktopClose{session_id, *finished.close, false}});
            asio::any_io_executor ex = co_await asio::this_coro::executor;
            helper_process::schedule_kill(ex, std::move(finished.handle->process), helper_process::kHelperKillDelay);
            co_return;
        }
        case Outcome::overtaken:
            TARQ_INFO(kRunTarget, "a newer request for the session overtook this start; ending its helper",
                      {"session_id", display(session_id)});
            finished.handle->fate->replaced.store(true);
            break;
        case Outcome::gone:
            TARQ_DEBUG(kRunTarget, "helper ended its session before registration; not registering",
                       {"session_id", display(session_id)});
            break;
    }
    // As the pump would have: the channel ends, and the last share of the process kills it.
    auto dropping = remote_helper::drop_handle(std::move(*finished.handle));
    co_await std::move(dropping);
}

}  // namespace tarq::run
