// The server-message dispatcher: what each WebSocket message does to the session, one message at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "session/context.hpp"
#include "tarq/error.hpp"
#include "tarq/server_message.hpp"
#include "net/ws_client.hpp"

namespace tarq::run {

// The server refused this device's credentials. Travels as an Error of kind server_rejected.
struct ServerRejected {
    std::string reason;

    Error to_error() const;
    // The rejection inside `e`, recognised by the error's kind.
    static std::optional<ServerRejected> from(const Error& e);
    // "ServerRejected { reason: \"...\" }".
    std::string debug() const;
};
inline constexpr std::string_view kServerRejectedPrefix = "server rejected agent credentials: ";

// The message a frame's text holds; a failure is "parsing server message: a frame of {n} bytes of kind {kind}" (the
// kind left out when none this build knows reads) caused by the reader's error without the value it quotes.
Result<ServerMessage> parse_server_message(std::string_view text);

// Handles one WebSocket message. Errors: a text frame that is not a ServerMessage, and `rejected`.
boost::asio::awaitable<Status> handle_server_message(ws::Message message, SessionContext& ctx);

}  // namespace tarq::run
