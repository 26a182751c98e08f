// The desktop helper channel's framing on a unix stream socket: one JSON text per line, read through an 8192-byte
// buffer (a carriage return before the line feed dropped, a last line without one still counted, bytes that are not
// UTF-8 a read error, a line over the limit a read error), written with one write-all per line. Also the peer
// credentials of a connected socket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <optional>
#include <string>
#include <sys/types.h>

#include "tarq/error.hpp"

namespace tarq::macos_helper {

using HelperSocket = boost::asio::local::stream_protocol::socket;

// An error of the socket layer as the system states it ("Connection refused (os error 111)").
Error socket_error(const boost::system::error_code& ec);

class LineReader {
public:
    static constexpr size_t kBufferSize = 8192;
    // The longest line read (without its ending): room for a large clipboard text, not for a peer that never stops.
    static constexpr size_t kMaxLine = 16 * 1024 * 1024;
    explicit LineReader(HelperSocket& socket, size_t max_line = kMaxLine) : socket_(socket), max_line_(max_line) {}
    // The next line without its ending; none at the end of the stream. A line longer than the limit is the error
    // "line longer than {} bytes", found as soon as that many bytes arrived without a line feed.
    boost::asio::awaitable<Result<std::optional<std::string>>> next();

private:
    Error line_too_long() const;

    HelperSocket& socket_;
    size_t max_line_;
    std::string buffer_;
    size_t start_ = 0;    // where the next line begins in buffer_
    size_t scanned_ = 0;  // buffer_ holds no line feed in [start_, scanned_)
    bool at_end_ = false;
};

// Appends a line feed to `json` and writes the whole line; a write that accepts no bytes fails.
boost::asio::awaitable<Status> write_line(HelperSocket& socket, std::string json);

struct PeerCredentials {
    uid_t uid = 0;
    pid_t pid = 0;
};
// The process at the other end of a connected unix socket; none when the system cannot tell.
std::optional<PeerCredentials> peer_credentials(int fd);

}  // namespace tarq::macos_helper
