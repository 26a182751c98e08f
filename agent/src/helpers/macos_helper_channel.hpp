// The channel between the daemon and the desktop helper, as both processes read it: the helper's role name, where
// its socket lies, and the framing on that unix stream socket (one JSON text per line, see common/line_stream.hpp).
// The helper's own server is in helpers/in_helper/macos_helper_server, the daemon's side in
// helpers/daemon/macos_helper_probe.
#pragma once

#include <boost/asio/local/stream_protocol.hpp>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/line_stream.hpp"

namespace tarq::macos_helper {

inline constexpr std::string_view kRole = "macos-desktop-helper";

// The folder of the console user `uid`'s helper socket, and the socket: both sides derive them from that uid (the
// helper from its own), under the daemon's folder where no other account can create anything.
std::filesystem::path socket_folder(uint32_t uid);
std::filesystem::path socket_path(uint32_t uid);

using HelperSocket = boost::asio::local::stream_protocol::socket;

using line_stream::socket_error;
using LineReader = line_stream::LineReader<HelperSocket>;
using line_stream::write_line;

}  // namespace tarq::macos_helper
