// The server link's layer under its WebSocket stream. Only ws_client.cpp includes it, so that Beast stays in one
// translation unit.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <algorithm>
#include <cstdint>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>

#include "net/kernel_queues.hpp"

// Its short names stay here, apart from the connection's.
namespace tarq::ws::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// First byte of a final close frame: FIN set, opcode 8; of a ping and a pong, opcodes 9 and 10.
inline constexpr unsigned char kCloseFrameStart = 0x88;
inline constexpr unsigned char kPingFrameStart = 0x89;
inline constexpr unsigned char kPongFrameStart = 0x8A;
// A write pauses at the first frame's end past this many bytes, so that a ping or a pong can go next: what one
// waits behind at most.
inline constexpr size_t kWriteBytes = 32 * 1024;

// The TCP socket at the bottom of the link, counting what it hands to the kernel and what the kernel says the peer
// has acknowledged of it: how much of what was written the server really has (below TLS, this counts the encrypted
// stream the kernel sees).
class CountedSocket {
public:
    using next_layer_type = tcp::socket;
    using lowest_layer_type = tcp::socket::lowest_layer_type;
    using executor_type = tcp::socket::executor_type;

    explicit CountedSocket(const executor_type& ex) : next_(ex) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    tcp::socket& next_layer() { return next_; }
    const tcp::socket& next_layer() const { return next_; }
    lowest_layer_type& lowest_layer() { return next_.lowest_layer(); }
    const lowest_layer_type& lowest_layer() const { return next_.lowest_layer(); }

    // Bytes handed to the kernel since the socket connected, and the count itself for a layer above that
    // outlives this one.
    uint64_t written() const { return counts_->written; }
    std::shared_ptr<const uint64_t> written_count() const {
        return std::shared_ptr<const uint64_t>(counts_, &counts_->written);
    }
    // Of those, the most the kernel has said the peer acknowledged: asked now while the socket is open, and once
    // more as the library's teardown ends, just before the socket goes with the kernel's count.
    uint64_t acknowledged() {
        if (next_.is_open()) learn(next_.native_handle(), *counts_);
        return counts_->acknowledged;
    }

    template <class Buffers>
    size_t read_some(const Buffers& buffers, error_code& ec) {
        return next_.read_some(buffers, ec);
    }
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return next_.async_read_some(buffers, std::forward<Token>(token));
    }
    template <class Buffers>
    size_t write_some(const Buffers& buffers, error_code& ec) {
        const size_t n = next_.write_some(buffers, ec);
        counts_->written += n;
        return n;
    }
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, size_t)>(
            [this](auto handler, const Buffers& b) {
                auto ex = asio::get_associated_executor(handler, next_.get_executor());
                next_.async_write_some(b, asio::bind_executor(ex, [counts = counts_, h = std::move(handler)](
                                                                      error_code ec, size_t n) mutable {
                    counts->written += n;
                    std::move(h)(ec, n);
                }));
            },
            token, buffers);
    }

    // The library's teardown closes the socket itself: a second descriptor of it, taken before, lets the kernel's
    // count be read once the teardown is over (the server's end of the stream has come by then, and with it the
    // acknowledgement of everything before it).
    template <class Handler>
    friend void async_teardown(beast::role_type role, CountedSocket& socket, Handler&& handler) {
        using boost::beast::websocket::async_teardown;
        auto ex = asio::get_associated_executor(handler, socket.get_executor());
        const int kept = socket.next_.is_open() ? ::fcntl(socket.next_.native_handle(), F_DUPFD_CLOEXEC, 0) : -1;
        async_teardown(role, socket.next_,
                       asio::bind_executor(ex, [kept, counts = socket.counts_,
                                                h = std::forward<Handler>(handler)](error_code ec) mutable {
                           if (kept >= 0) {
                               learn(kept, *counts);
                               ::close(kept);
                           }
                           std::move(h)(ec);
                       }));
    }
    friend void teardown(beast::role_type role, CountedSocket& socket, error_code& ec) {
        using boost::beast::websocket::teardown;
        const int kept = socket.next_.is_open() ? ::fcntl(socket.next_.native_handle(), F_DUPFD_CLOEXEC, 0) : -1;
        teardown(role, socket.next_, ec);
        if (kept >= 0) {
            learn(kept, *socket.counts_);
            ::close(kept);
        }
    }

private:
    struct Counts {
        uint64_t written = 0, acknowledged = 0;
    };
    static void learn(int fd, Counts& counts) {
        if (auto acked = kernel_bytes_acknowledged(fd, counts.written))
            counts.acknowledged = std::max(counts.acknowledged, *acked);
    }

    tcp::socket next_;
    // Shared with the completions of writes and of a teardown still under way when the socket goes.
    std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

// The layer between the WebSocket stream and the TCP or TLS stream. Writes leave in the order they are made, one
// socket write at a time: synchronous writes only collect frames into the outgoing batch, which flush() sends, so a
// burst of messages costs one trip through the scheduler instead of one per frame. A write pauses at a frame's end
// every kWriteBytes or so, and the library's pings and pongs go next, ahead of the rest (never inside the bytes on
// the wire), so a keepalive queues neither behind a slow uplink's backlog nor behind one long message. A write may
// carry a ticket: once it is written whole, the ticket is known to end where the kernel's count of the stream then
// stood, and so to be the server's once the kernel says the peer has acknowledged that much. A close frame of the
// library's own making (its answer to bad UTF-8 or an oversized message) is not sent, and its teardown closes the
// socket at once: the agent sends no close frame; only the reply to the server's close passes. It counts what moves
// either way, for the dead-link checks.
template <class Next>
class FrameGate {
public:
    using next_layer_type = Next;
    using executor_type = typename Next::executor_type;

    template <class... Args>
    explicit FrameGate(Args&&... args) : next_(std::forward<Args>(args)...), state_(std::make_shared<State>()) {}
    ~FrameGate() { state_->gone = true; }
    FrameGate(FrameGate&&) = delete;

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() { return next_; }
    const Next& next_layer() const { return next_; }

    // The server's close frame arrived: the library's reply may go out.
    void allow_close_reply() { state_->close_reply_allowed = true; }
    bool muted_close() const { return state_->muted_close; }

    template <class Buffers>
    size_t read_some(const Buffers& buffers, error_code& ec) {
        return next_.read_some(buffers, ec);
    }
    template <class Buffers>
    size_t read_some(const Buffers& buffers) {
        return next_.read_some(buffers);
    }
    // Counts what arrives, for the dead-link check.
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, size_t)>(
            [this](auto handler, const Buffers& b) {
                auto ex = asio::get_associated_executor(handler, next_.get_executor());
                next_.async_read_some(b, asio::bind_executor(ex, [state = state_, h = std::move(handler)](
                                                                     error_code ec, size_t n) mutable {
                    state->received += n;
                    std::move(h)(ec, n);
                }));
            },
            token, buffers);
    }
    uint64_t bytes_received() const { return state_->received; }
    // Bytes handed to the layer below so far, and those still waiting to be (the batch not counted: it waits for
    // a flush).
    uint64_t bytes_sent() const { return state_->sent; }
    uint64_t bytes_waiting() const { return state_->waiting; }
    // bytes_sent() when the latest ping or pong had been handed on whole.
    uint64_t control_frame_end() const { return state_->control_end; }

    // Room for `bytes` more in the batch at once: a long message collected frame by frame would otherwise regrow it
    // by halves, and be held twice and a half over.
    void make_room(size_t bytes) { state_->batch.reserve(state_->batch.size() + bytes); }
    // A frame has been collected whole: kWriteBytes or more since the batch's last pause, and its write may pause
    // here.
    void frame_end() {
        auto& pauses = state_->batch_pauses;
        const size_t last = pauses.empty() ? 0 : pauses.back();
        if (state_->batch.size() - last >= kWriteBytes) pauses.push_back(state_->batch.size());
    }
    // The batch so far becomes a write of its own that carries `ticket` (increasing from one write to the next).
    void seal(uint64_t ticket) { move_batch_to_chunks(ticket); }
    // What counts the bytes the layer below hands to the kernel (see CountedSocket).
    void count_kernel_bytes_with(const std::shared_ptr<const uint64_t>& count) { state_->kernel_count = count; }
    // The latest ticket whose write ended at or before `acknowledged` in the kernel's count; 0 when none has.
    uint64_t ticket_acknowledged(uint64_t acknowledged) {
        auto& ends = state_->ticket_ends;
        while (!ends.empty() && ends.front().second <= acknowledged) {
            state_->acknowledged_ticket = ends.front().first;
            ends.pop_front();
        }
        return state_->acknowledged_ticket;
    }

    // Collects into the outgoing batch; never blocks.
    template <class Buffers>
    size_t write_some(const Buffers& buffers, error_code& ec) {
        ec = {};
        return append(state_->batch, buffers);
    }
    template <class Buffers>
    size_t write_some(const Buffers& buffers) {
        error_code ec;
        return write_some(buffers, ec);
    }

    // The library's own writes: a ping or a pong goes ahead of what waits, anything else (the close reply) behind
    // the batch collected so far.
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, size_t)>(
            [this](auto handler, const Buffers& b) {
                Chunk chunk;
                size_t n = append(chunk.bytes, b);
                const auto first = chunk.bytes.empty() ? 0 : static_cast<unsigned char>(chunk.bytes[0]);
                if (first == kCloseFrameStart && !state_->close_reply_allowed) {
                    state_->muted_close = true;
                    chunk.bytes.clear();
                }
                chunk.done = completion(std::move(handler), n);
                chunk.control = first == kPingFrameStart || first == kPongFrameStart;
                state_->waiting += chunk.bytes.size();
                if (chunk.control) {
                    // Behind the chunk on the wire and the control frames before it; the batch holds whole frames.
                    auto at = state_->chunks.begin();
                    if (state_->writing && at != state_->chunks.end()) ++at;
                    while (at != state_->chunks.end() && at->control) ++at;
                    state_->chunks.insert(at, std::move(chunk));
                } else {
                    move_batch_to_chunks();
                    state_->chunks.push_back(std::move(chunk));
                }
                kick();
            },
            token, buffers);
    }

    // Sends the outgoing batch; completes when it is written (at once when there is none).
    template <class Token>
    auto async_flush(Token&& token) {
        return asio::async_initiate<Token, void(error_code, size_t)>(
            [this](auto handler) {
                size_t n = state_->batch.size();
                move_batch_to_chunks();
                Chunk marker;
                marker.done = completion(std::move(handler), n);
                state_->chunks.push_back(std::move(marker));
                kick();
            },
            token);
    }

    void close_socket() {
        error_code ec;
        beast::get_lowest_layer(next_).shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(next_).close(ec);
    }

private:
    struct Chunk {
        std::string bytes;
        size_t written = 0;
        bool control = false;                  // a ping or a pong
        std::function<void(error_code)> done;  // none for a part of the batch
        uint64_t ticket = 0;                   // 0: none
        std::deque<size_t> pauses;             // frame ends where its write may pause, in order
    };
    struct State {
        std::string batch;
        std::deque<size_t> batch_pauses;
        std::deque<Chunk> chunks;
        bool writing = false, close_reply_allowed = false, muted_close = false, gone = false;
        error_code failed;
        uint64_t received = 0, sent = 0, waiting = 0, control_end = 0;
        std::shared_ptr<const uint64_t> kernel_count;
        std::deque<std::pair<uint64_t, uint64_t>> ticket_ends;  // each ticket written, and the kernel's count then
        uint64_t acknowledged_ticket = 0;
    };

    template <class Buffers>
    static size_t append(std::string& out, const Buffers& buffers) {
        size_t n = 0;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            asio::const_buffer b(*it);
            out.append(static_cast<const char*>(b.data()), b.size());
            n += b.size();
        }
        return n;
    }

    template <class Handler>
    std::function<void(error_code)> completion(Handler handler, size_t n) {
        auto h = std::make_shared<Handler>(std::move(handler));
        auto ex = asio::get_associated_executor(*h, next_.get_executor());
        return [h, ex, n](error_code ec) {
            asio::post(ex, [h, ec, n]() mutable { std::move(*h)(ec, ec ? 0 : n); });
        };
    }

    void move_batch_to_chunks(uint64_t ticket = 0) {
        if (state_->batch.empty()) return;
        state_->waiting += state_->batch.size();
        state_->chunks.push_back(Chunk{std::move(state_->batch), 0, false, nullptr, ticket,
                                       std::move(state_->batch_pauses)});
        state_->batch = std::string();
        state_->batch_pauses.clear();
    }

    // Starts the next socket write unless one is running; chunks without bytes complete in their turn.
    void kick() {
        auto state = state_;
        while (!state->writing && !state->chunks.empty()) {
            if (state->failed || !state->chunks.front().bytes.empty()) break;
            Chunk c = std::move(state->chunks.front());
            state->chunks.pop_front();
            if (c.done) c.done({});
        }
        if (state->failed) {
            fail_all(state->failed);
            return;
        }
        if (state->writing || state->chunks.empty()) return;
        state->writing = true;
        write_front();
    }

    // One write of what is left of the front chunk, up to its next pause; each partial write counts as progress.
    // At a pause, the pings and pongs queued behind the chunk go first.
    void write_front() {
        auto state = state_;
        Chunk& front = state->chunks.front();
        while (!front.pauses.empty() && front.pauses.front() <= front.written) front.pauses.pop_front();
        const size_t stop = front.pauses.empty() ? front.bytes.size() : front.pauses.front();
        auto rest = asio::buffer(front.bytes.data() + front.written, stop - front.written);
        next_.async_write_some(rest, [this, state](error_code ec, size_t n) {
            Chunk& c = state->chunks.front();
            c.written += n;
            state->sent += n;
            state->waiting -= n;
            if (!ec && c.written < c.bytes.size()) {
                if (state->gone) return;
                const bool paused = !c.pauses.empty() && c.pauses.front() == c.written;
                if (paused && state->chunks.size() > 1 && state->chunks[1].control) {
                    Chunk rest_of = std::move(c);
                    state->chunks.pop_front();
                    auto at = state->chunks.begin();
                    while (at != state->chunks.end() && at->control) ++at;
                    state->chunks.insert(at, std::move(rest_of));
                    state->writing = false;
                    kick();
                    return;
                }
                write_front();
                return;
            }
            state->writing = false;
            Chunk finished = std::move(c);
            state->chunks.pop_front();
            if (ec) {
                state->failed = ec;
                state->waiting -= finished.bytes.size() - finished.written;
            } else if (finished.control) {
                state->control_end = state->sent;
            } else if (finished.ticket != 0 && state->kernel_count) {
                state->ticket_ends.emplace_back(finished.ticket, *state->kernel_count);
            }
            if (finished.done) finished.done(ec);
            if (state->gone) return;
            kick();
        });
    }

    void fail_all(error_code ec) {
        auto chunks = std::move(state_->chunks);
        state_->chunks.clear();
        state_->waiting = 0;
        for (auto& c : chunks)
            if (c.done) c.done(ec);
    }

    Next next_;
    std::shared_ptr<State> state_;
};

// The teardown after a muted close frame is a plain socket close; otherwise the library's own for the layer below.
template <class Next, class Handler>
void async_teardown(beast::role_type role, FrameGate<Next>& gate, Handler&& handler) {
    if (gate.muted_close()) {
        gate.close_socket();
        auto ex = asio::get_associated_executor(handler, gate.get_executor());
        asio::post(ex, [h = std::forward<Handler>(handler)]() mutable { std::move(h)(error_code{}); });
        return;
    }
    using boost::beast::websocket::async_teardown;
    async_teardown(role, gate.next_layer(), std::forward<Handler>(handler));
}

template <class Next>
void teardown(beast::role_type role, FrameGate<Next>& gate, error_code& ec) {
    if (gate.muted_close()) {
        gate.close_socket();
        ec = {};
        return;
    }
    using boost::beast::websocket::teardown;
    teardown(role, gate.next_layer(), ec);
}

}  // namespace tarq::ws::detail
