// The desktop helper channel's framing on a unix stream socket (one JSON text per line, see common/line_stream.hpp)
// and the peer credentials of a connected socket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <optional>
#include <string>
#include <sys/types.h>

#include "common/line_stream.hpp"
#include "tarq/error.hpp"

namespace tarq::macos_helper {

using HelperSocket = boost::asio::local::stream_protocol::socket;

using line_stream::socket_error;
using LineReader = line_stream::LineReader<HelperSocket>;
using line_stream::write_line;

struct PeerCredentials {
    uid_t uid = 0;
    pid_t pid = 0;
};
// The process at the other end of a connected unix socket; none when the system cannot tell.
std::optional<PeerCredentials> peer_credentials(int fd);

}  // namespace tarq::macos_helper
