// The daemon side of a console-session remote helper: the start tasks that launch one for a remote desktop session
// and wait for it to connect back over loopback and prove its one-shot token (helper_proof), the relays that carry
// the session's lines both ways (helper_relays), and the registration that makes the started helper the session's
// home (helper_registration). Everything under helpers/daemon/ runs in the daemon.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "helpers/daemon/helper_proof.hpp"
#include "helpers/daemon/helper_registration.hpp"
#include "helpers/daemon/helper_registry.hpp"
#include "helpers/daemon/helper_relays.hpp"
#include "tarq/server_message.hpp"

namespace tarq::remote_helper {

// The receive buffer of a helper's connection (the kernel doubles it): what the helper has sent and the daemon has
// not read stays within a picture or so, so a backlog waits in the helper's queue, where newer pictures replace it.
inline constexpr int kHelperReceiveBufferBytes = 8 * 1024;

// What every start task is given by the dispatcher beside the request.
struct StartInputs {
    std::string device_id;
    run::OutboundSender outbound;
    std::shared_ptr<run::AdHocFlag> ad_hoc;
    std::shared_ptr<run::HelperRegistry> helpers;
    // This start's turn among the session's starts (given out by the dispatcher in request order).
    uint64_t start_id = 0;
};

// Start tasks, one per session, each run to its end on its own. The request carries the values the helper is
// given (the dispatcher has already replaced a zero target size); its `operator_name` and capture backend are
// not passed on. Every outcome is a registration or a `remote_desktop_closed` report.
boost::asio::awaitable<void> start_webrtc_console_helper(StartInputs inputs, ServerMessage::RemoteDesktopRequest request);
boost::asio::awaitable<void> start_webcodecs_console_helper(StartInputs inputs,
                                                            ServerMessage::RemoteDesktopWebCodecsRequest request);
boost::asio::awaitable<void> start_relay_console_helper(StartInputs inputs,
                                                        ServerMessage::RemoteDesktopRelayRequest request);

}  // namespace tarq::remote_helper
