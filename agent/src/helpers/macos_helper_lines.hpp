// The desktop helper channel's framing on a unix stream socket (one JSON text per line, see common/line_stream.hpp),
// where the socket lies, and the peer credentials of a connected socket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstdint>
#include <filesystem>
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

// The folder of the console user `uid`'s helper socket, and the socket: both sides derive them from that uid (the
// helper from its own), under the daemon's folder where no other account can create anything.
std::filesystem::path socket_folder(uint32_t uid);
std::filesystem::path socket_path(uint32_t uid);

struct PeerCredentials {
    uid_t uid = 0;
    pid_t pid = 0;
};
// The process at the other end of a connected unix socket; none when the system cannot tell.
std::optional<PeerCredentials> peer_credentials(int fd);

}  // namespace tarq::macos_helper
