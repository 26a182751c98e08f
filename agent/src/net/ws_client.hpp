// The WebSocket client of the server session, behind a plain interface so that Beast stays in ws_client.cpp.
// One connection serves one read and one writer at a time, both on the executor (strand) it was connected on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/link_liveness.hpp"
#include "net/url.hpp"
#include "tarq/error.hpp"

namespace tarq::ws {

// A WebSocket URL taken apart for the upgrade request, by the one reader of the server's URLs. Any scheme is taken
// apart; only ws and wss (in any letter case) connect.
using Request = url::Url;
inline Result<Request> parse_request(std::string_view text) { return url::read(text); }

struct Message {
    enum class Kind : uint8_t { text, binary, ping, pong, close };
    Kind kind = Kind::text;
    std::string data;
    // A message longer than kMaxMessageBytes is read through, not kept: `oversized_bytes` is then its length,
    // `data` the outline of a text message (every string longer than kOutlineStringBytes emptied; empty for a
    // binary one, or past kMaxOutlineBytes), and `longest_cut` the length of the longest string emptied.
    uint64_t oversized_bytes = 0;
    uint64_t longest_cut = 0;
};

struct ReadOutcome {
    enum class Kind : uint8_t { message, end, error };
    Kind kind = Kind::end;
    Message message;
    std::string error;  // the WebSocket error's text
    // The connection gave the link up itself because its writes made no progress (see kWriteStallTimeout).
    bool write_stalled = false;
};

// Largest message kept whole: 64 MiB of base64 (a 48 MiB single-message upload) and room for the message's other
// members. A longer one is read through at constant memory and delivered as its outline; the link goes on.
inline constexpr size_t kMaxMessageBytes = (64u << 20) + (64u << 10);

// Deadlines of the connection steps, and the dead-link limits. A link is alive while bytes move either way: while a
// read waits and nothing has arrived for half of `idle`, a ping goes out ahead of the frames still waiting to be
// written; the link is given up when nothing has arrived for the whole limit and the ping has been with the server
// for a quarter of it unanswered, so a ping held up behind a slow uplink's backlog is not taken for a dead server.
// A write that makes no progress for `write_stall` (the server takes none of the bytes owed to it, however much it
// sends itself) gives the link up as well.
inline constexpr std::chrono::seconds kConnectTimeout{10};       // name resolution and TCP connect
inline constexpr std::chrono::seconds kTlsHandshakeTimeout{10};
inline constexpr std::chrono::seconds kUpgradeTimeout{10};       // the HTTP upgrade, also the close handshake
inline constexpr std::chrono::seconds kIdleTimeout{60};
inline constexpr std::chrono::seconds kWriteStallTimeout{60};
// Unsent bytes the kernel may hold for the socket: the rest of the backlog stays with the connection, where a ping
// can overtake it, and in the outbound queue, where an interactive message overtakes bulk; a third of a second of
// a 100 KiB/s uplink.
inline constexpr int kUnsentLowWaterBytes = 32 * 1024;
// A message longer than this goes in frames of about this size: the link's pings and pongs pass between them, so a
// long message never keeps the link's liveness from being heard.
inline constexpr size_t kMaxFrameBytes = 16 * 1024;

struct Limits {
    std::chrono::milliseconds connect = kConnectTimeout;
    std::chrono::milliseconds tls_handshake = kTlsHandshakeTimeout;
    std::chrono::milliseconds upgrade = kUpgradeTimeout;
    std::chrono::milliseconds idle = kIdleTimeout;
    std::chrono::milliseconds write_stall = kWriteStallTimeout;
    std::chrono::milliseconds message = kMessageDeadline;  // a message begun, to finish (see kMessageDeadline)
};

class Connection {
public:
    virtual ~Connection() = default;
    // Frames `text` as one text message at the end of the outgoing batch (in frames of kMaxFrameBytes, when it is
    // longer); no I/O. Fails once the connection is closed or broken.
    virtual Status queue_text(std::string_view text) = 0;
    // The same, and a ticket for it, increasing from one message to the next: `delivered()` tells when the server
    // has it.
    virtual Result<uint64_t> queue_tracked_text(std::string_view text) = 0;
    // The latest ticket whose message the server's TCP has acknowledged to its last byte (0: none yet), as the
    // kernel says; once the connection is closed, what was known as it closed. A message written is not yet one
    // delivered: a reset discards what the kernel still holds.
    virtual uint64_t delivered() = 0;
    // Writes the outgoing batch in one go and waits until it is written.
    virtual boost::asio::awaitable<Status> flush() = 0;
    // One text frame, written now.
    boost::asio::awaitable<Status> write_text(std::string_view text) {
        Status queued = queue_text(text);
        if (!queued.ok()) co_return queued;
        co_return co_await flush();
    }
    // The next message. A close frame from the server is delivered as a close message as soon as it arrives
    // (the library's close reply and teardown go on behind it, within the upgrade deadline); then the end.
    virtual boost::asio::awaitable<ReadOutcome> read() = 0;
    // Closes the socket at once (no close frame): pending operations fail.
    virtual void close() = 0;
    // The connection gave the link up itself (nothing heard, or its writes made no progress) and closed it. The
    // read says why, and is where the session learns it: a flush that failed meanwhile failed for that same end.
    virtual bool given_up() const = 0;
    // The agent's own end of the link: a close frame (1001, going away) once the writes are done, and the socket
    // closed when the server has answered it or `limit` has passed. A read in progress ends with the server's reply.
    // Nothing to do on a link that is already closed or ended.
    virtual boost::asio::awaitable<void> close_gracefully(std::chrono::milliseconds limit) = 0;
};

// TCP (each resolved address in turn), TLS for wss (server name and certificate verified), then the upgrade
// handshake, each step within its deadline, on the calling coroutine's executor. The error names the step that
// failed ("TLS handshake: ..."), not the URL, which is the caller's to add; a scheme other than ws or wss fails here.
boost::asio::awaitable<Result<std::shared_ptr<Connection>>> connect(const Request& request, Limits limits = {});

}  // namespace tarq::ws
