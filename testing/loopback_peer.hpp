// Who is at the other end of a loopback TCP connection: both ends are sockets of this machine, and the kernel's
// table of them (/proc/net/tcp, /proc/net/tcp6) names the account that made each one. The test server takes its
// operators only from the accounts it was told to, so that an address with its key, read from a kept log by another
// account, steers nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace tarq::testing {

// The account of the client's socket of the open connection from `client_address`:`client_port` to
// `server_address`:`server_port` (IPv4 or IPv6 texts, as the server saw them), read from the table of this network
// namespace: none when no open (established) connection has those ends, as when the client has already closed it
// (a closed socket's remains are listed as root's).
std::optional<uid_t> loopback_client_uid(const std::string& client_address, uint16_t client_port,
                                         const std::string& server_address, uint16_t server_port);

// The same, read from the texts of the tables given (the form of /proc/net/tcp and /proc/net/tcp6).
std::optional<uid_t> client_uid_in(std::string_view tcp_table, std::string_view tcp6_table,
                                   const std::string& client_address, uint16_t client_port,
                                   const std::string& server_address, uint16_t server_port);

}  // namespace tarq::testing
