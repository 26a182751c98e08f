// The WebSocket client of the server session, behind a plain interface so that Beast stays in ws_client.cpp.
// One connection serves one read and one write at a time, both on the executor (strand) it was connected on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tarq/error.hpp"

namespace tarq::ws {

// A WebSocket URL taken apart for the upgrade request.
struct Request {
    bool secure = false;       // wss
    std::string host;          // without brackets for an IPv6 literal
    std::string port;          // from the URL, or 80 / 443
    std::string authority;     // the Host header: the URL's host and port as written
    std::string target;        // path and query, "/" at least
};

// Fails (the text is not a ws/wss URL, or has no host) with the reason as the error text.
Result<Request> parse_request(std::string_view url);

struct Message {
    enum class Kind : uint8_t { text, binary, ping, pong, close };
    Kind kind = Kind::text;
    std::string data;
};

struct ReadOutcome {
    enum class Kind : uint8_t { message, end, error };
    Kind kind = Kind::end;
    Message message;
    std::string error;  // the WebSocket error's text
};

// Largest message the client accepts; a bigger one is a read error that ends the connection.
inline constexpr size_t kMaxMessageBytes = 64u << 20;

class Connection {
public:
    virtual ~Connection() = default;
    // Sends one text frame and waits until it is written.
    virtual boost::asio::awaitable<Status> write_text(std::string_view text) = 0;
    // The next message. A close from the server is delivered as a close message, then the end.
    virtual boost::asio::awaitable<ReadOutcome> read() = 0;
    // Closes the socket at once (no close frame): pending operations fail.
    virtual void close() = 0;
};

// TCP (each resolved address in turn), TLS for wss (server name and certificate verified), then the upgrade
// handshake, on the calling coroutine's executor. The error has no context of its own.
boost::asio::awaitable<Result<std::shared_ptr<Connection>>> connect(const Request& request);

}  // namespace tarq::ws
