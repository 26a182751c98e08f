// The proof race of a launched remote helper: the loopback connection that presents its one-shot token in time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include "common/line_stream.hpp"
#include "helpers/daemon/helper_process.hpp"
#include "tarq/error.hpp"

namespace tarq::remote_helper {

// How long the launched helper has to connect back, and each connection to present its token.
inline constexpr std::chrono::seconds kConnectBackTimeout{15};
inline constexpr std::chrono::seconds kAuthLineTimeout{15};
// The longest token line read: far above the 64-character token, far below what a stranger could make us hold.
inline constexpr size_t kMaxAuthLine = 1024;
// Connections waiting to present a token at once; a newer one pushes out the oldest whose bytes have all been read,
// so that strangers holding connections open cannot keep the helper from being heard, nor push it out once its
// token came in.
inline constexpr size_t kMaxUnprovenConnections = 8;

// One authenticated loopback connection: the reader has already taken the token line and may hold bytes after it.
struct HelperConnection {
    explicit HelperConnection(boost::asio::ip::tcp::socket s) : socket(std::move(s)), lines(socket, kMaxAuthLine) {}
    boost::asio::ip::tcp::socket socket;
    line_stream::LineReader<boost::asio::ip::tcp::socket> lines;
};

// The connection that proved the token, or why none did: the first connection to present it within
// kConnectBackTimeout wins; failing that, the strongest sign of what went wrong (a wrong token, a silent connection,
// a read error, a close), or at once that the launched helper has ended.
boost::asio::awaitable<Result<std::shared_ptr<HelperConnection>>> wait_for_proof(
    std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor, std::string token,
    const helper_process::SharedHelperProcess& process);

// The completion of every task a start spawns: a failure it ended with is reported.
void report_task_end(std::exception_ptr failure);

}  // namespace tarq::remote_helper
