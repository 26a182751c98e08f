#include "testing/ws_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <deque>
#include <list>
#include <sys/socket.h>

#include "tarq/wire/json.hpp"
#include "testing/test_ca.hpp"

namespace tarq::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// An awaited operation yields its error code as the first tuple element instead of throwing, so a
// coroutine can end, go on or retry after a plain test.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Takes a client's byte stream apart into frames, unmasked, as they come.
class RawFrames {
public:
    asio::mutable_buffer space() { return asio::buffer(chunk_); }
    // One read may bring part of a frame or several frames. The bytes are copied out of chunk_,
    // which the next read overwrites; complete frames are recorded in order and an unfinished one
    // stays in bytes_.
    template <class Peer>
    void commit(size_t n, Peer& peer) {
        bytes_.append(chunk_.data(), n);
        while (auto f = next()) peer.record(std::move(*f));
    }

private:
    // Decodes the frame at the front of bytes_ and removes it. On nullopt nothing has been
    // removed, so the next call starts again at the frame's first byte.
    std::optional<WsFrame> next() {
        auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes_[i]); };
        if (bytes_.size() < 2) return std::nullopt;
        // The low seven bits are the length itself up to 125, or mark a longer field that follows.
        // A masked text "Hi" starts 0x81 0x82: len is 2, the key takes bytes 2 to 5, and the data
        // starts at 6.
        uint64_t len = byte(1) & 0x7f;
        size_t pos = 2;
        if (len == 126) {
            if (bytes_.size() < 4) return std::nullopt;
            // Big-endian: 0x01 0x2C gives 256 + 44 = 300.
            len = (uint64_t{byte(2)} << 8) | byte(3);
            pos = 4;
        } else if (len == 127) {
            if (bytes_.size() < 10) return std::nullopt;
            len = 0;
            for (size_t i = 2; i < 10; ++i) len = (len << 8) | byte(i);
            pos = 10;
        }
        const bool masked = byte(1) & 0x80;
        uint8_t key[4] = {};
        // An unmasked frame is taken as well, its data left as it came.
        if (masked) {
            if (bytes_.size() < pos + 4) return std::nullopt;
            for (size_t i = 0; i < 4; ++i) key[i] = byte(pos + i);
            pos += 4;
        }
        if (bytes_.size() < pos + len) return std::nullopt;
        WsFrame f;
        f.fin = byte(0) & 0x80;
        f.opcode = byte(0) & 0x0f;
        // Continuations (0), pings (9) and pongs (10) all become `other`; the opcode field tells
        // them apart.
        f.kind = f.opcode == 1 ? WsFrame::Kind::text
                 : f.opcode == 2 ? WsFrame::Kind::binary
                 : f.opcode == 8 ? WsFrame::Kind::close
                                 : WsFrame::Kind::other;
        f.data = bytes_.substr(pos, len);
        if (masked)
            for (size_t i = 0; i < f.data.size(); ++i) f.data[i] = static_cast<char>(f.data[i] ^ key[i % 4]);
        f.at = std::chrono::steady_clock::now();
        bytes_.erase(0, pos + len);
        return f;
    }

    std::array<char, 64 * 1024> chunk_{};
    std::string bytes_;
};

class UnprovedSlot;

// The connections that have not proved themselves, oldest first, each listed by its socket's descriptor. That
// descriptor stays the connection's own while it is listed: a connection leaves the list before its socket closes
// (both on the io thread), or from another thread while it is still open.
class UnprovedList {
public:
    size_t size() const {
        std::lock_guard lock(mutex_);
        return slots_.size();
    }
    // Shuts the oldest one down (its own coroutine then ends it) and lets it go; false when there is none.
    bool shut_oldest();

private:
    friend class UnprovedSlot;
    struct Listed {
        int fd;
        bool* listed;  // the slot's flag, guarded by mutex_
    };
    // Guards the list and also the listed_ flag of each slot in it, since a test's thread may
    // release a slot while the io thread shuts the oldest one down.
    mutable std::mutex mutex_;
    std::list<Listed> slots_;
};

// Holds one place among the connections that have not proved themselves, until it proves itself, ends, or is shut
// down to make room for a newer one.
class UnprovedSlot {
public:
    // Joining at the end keeps the front the oldest. The std::list iterator stays valid while
    // other entries come and go.
    UnprovedSlot(std::shared_ptr<UnprovedList> list, int fd) : list_(std::move(list)) {
        std::lock_guard lock(list_->mutex_);
        entry_ = list_->slots_.insert(list_->slots_.end(), {fd, &listed_});
    }
    ~UnprovedSlot() { release(); }
    // The list keeps a pointer to listed_, so a slot must stay at one address for its whole life.
    UnprovedSlot(const UnprovedSlot&) = delete;
    UnprovedSlot& operator=(const UnprovedSlot&) = delete;
    // May be called repeatedly and from different threads. The flag says whether entry_ still
    // points into the list: after shut_oldest() has popped the entry, erasing it again would use a
    // dead iterator.
    void release() {
        std::lock_guard lock(list_->mutex_);
        if (listed_) list_->slots_.erase(entry_);
        listed_ = false;
    }

private:
    std::shared_ptr<UnprovedList> list_;
    std::list<UnprovedList::Listed>::iterator entry_;
    bool listed_ = true;
};

// The lock is held across the shutdown, so a release() on another thread waits until it is done.
// The flag is cleared through the entry before the pop destroys it, which turns the slot's later
// release() into a no-op.
bool UnprovedList::shut_oldest() {
    std::lock_guard lock(mutex_);
    if (slots_.empty()) return false;
    ::shutdown(slots_.front().fd, SHUT_RDWR);
    *slots_.front().listed = false;
    slots_.pop_front();
    return true;
}

// Shuts a connection down that has not finished its request in time. Everything here runs on the io thread, and
// the socket outlives every path's disarm(), so a descriptor shut down is always this connection's own.
struct RequestDeadline {
    asio::steady_timer timer;
    int fd;
    // Cancelling the timer comes too late for a handler that is already queued; that handler finds
    // this false and leaves the descriptor alone.
    bool armed = true;
    void disarm() {
        armed = false;
        timer.cancel();
    }
};
// Disarms on each way out of a coroutine. As a local of serve it is destroyed before the stream
// parameter, and so before the socket closes.
struct Disarm {
    std::shared_ptr<RequestDeadline> deadline;
    ~Disarm() { deadline->disarm(); }  // NOLINT(bugprone-exception-escape): a throw here ends the test
};

// Failures of accept that pass once descriptors or memory are free again.
bool out_of_resources(const boost::system::error_code& ec) {
    // The numbers compare with errno values only in the system category; elsewhere the same number
    // means another error.
    if (ec.category() != asio::error::get_system_category()) return false;
    const int e = ec.value();
    return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

// An order to a connection's writer. `data` is the payload of text and binary, the exact bytes to
// put out for close_frame and raw, and empty for the others.
struct Op {
    enum class Kind { text, binary, ping, close, close_frame, raw, drop, reset, stop_reading } kind;
    std::string data;
};

}  // namespace

// Parses the data anew at each call. A frame that is not text, not a JSON object or has no string
// "type" gives an empty string, so the caller cannot tell these cases apart.
std::string WsFrame::type() const {
    if (kind != Kind::text) return {};
    auto v = wire::parse(data);
    if (!v.ok() || !v->is_object()) return {};
    const auto* t = v->find("type");
    return t && t->is_string() ? t->as_string() : std::string{};
}

// What the io thread and the test's threads share about one connection. It lives on after the
// connection and the server for as long as a WsPeer holds it.
struct WsPeer::Impl {
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    std::deque<WsFrame> frames;  // the frames from number `forgotten` on
    // Frame number k, counted from 0 since the connection began, is at frames[k - forgotten]. With
    // 3 forgotten, frame 5 is frames[2].
    size_t forgotten = 0;
    bool forget_taken = false;
    bool ended = false;
    size_t pings = 0;  // the client's, answered
    // Hands an operation to the connection's writer, on the io thread. Guarded by `mutex`, and dropped when the
    // connection ends or the server goes: a peer that a test keeps longer holds nothing of the server's io_context.
    std::function<void(Op)> submit;
    std::shared_ptr<UnprovedSlot> slot;
    std::atomic<size_t> queued{0}, queued_bytes{0};  // submitted and not yet written

    void record(WsFrame f) {
        std::lock_guard lock(mutex);
        frames.push_back(std::move(f));
        cv.notify_all();
    }
    void end() {
        std::lock_guard lock(mutex);
        ended = true;
        cv.notify_all();
    }
    void pinged() {
        std::lock_guard lock(mutex);
        ++pings;
        cv.notify_all();
    }
    // Counts the operation before posting it, so that the writer cannot subtract first and wrap
    // the unsigned counters. Once submit is gone the operation is dropped uncounted. Holding the
    // mutex also keeps the order of posts the order of sends.
    void send(Op op) {
        std::lock_guard lock(mutex);
        if (!submit) return;
        ++queued;
        queued_bytes += op.data.size();
        submit(std::move(op));
    }
    // `gone` is declared before the lock and so destroyed after it: what the function holds, the
    // writer's state and its timers, is let go with the mutex free.
    void disconnect() {
        std::function<void(Op)> gone;
        std::lock_guard lock(mutex);
        gone.swap(submit);
    }
};

void WsPeer::send_text(std::string text) { impl_->send({Op::Kind::text, std::move(text)}); }
void WsPeer::send_binary(std::string data) { impl_->send({Op::Kind::binary, std::move(data)}); }
void WsPeer::ping() { impl_->send({Op::Kind::ping, {}}); }
// Three ways to end: close runs the WebSocket closing handshake, drop closes the TCP socket
// without a close frame, and reset closes it with zero linger, which sends an RST.
void WsPeer::close() { impl_->send({Op::Kind::close, {}}); }
void WsPeer::drop() { impl_->send({Op::Kind::drop, {}}); }
void WsPeer::reset() { impl_->send({Op::Kind::reset, {}}); }
// 0x88 is the final-frame bit with opcode 8, 0x02 the payload length, and the code follows high
// byte first: 1001 is 0x03E9, so the bytes are 88 02 03 E9. They go out beneath Beast, which does
// not learn of a close and keeps reading.
void WsPeer::send_close_frame(uint16_t code) {
    std::string frame = {'\x88', '\x02', static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    impl_->send({Op::Kind::close_frame, std::move(frame)});
}
void WsPeer::send_raw(std::string bytes) { impl_->send({Op::Kind::raw, std::move(bytes)}); }
void WsPeer::stop_reading() { impl_->send({Op::Kind::stop_reading, {}}); }

// A copy of the frames still held; with forget_taken those already handed out by next_frame are
// absent.
std::vector<WsFrame> WsPeer::frames() const {
    std::lock_guard lock(impl_->mutex);
    return {impl_->frames.begin(), impl_->frames.end()};
}

// n counts from the start of the connection, forgotten frames included. The end of the connection
// stops the wait early, yet the answer is still true if n frames had come by then.
bool WsPeer::wait_frames(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    auto arrived = [&] { return impl_->forgotten + impl_->frames.size() >= n; };
    impl_->cv.wait_for(lock, timeout, [&] { return arrived() || impl_->ended; });
    return arrived();
}

// Hands out the frames in order, cursor_ being the number of the next one. The mutex is free
// between the wait and the take, so one thread at a time may read a peer this way; frames that
// arrive meanwhile only join at the back.
std::optional<WsFrame> WsPeer::next_frame(std::chrono::milliseconds timeout) {
    if (!wait_frames(cursor_ + 1, timeout)) return std::nullopt;
    std::lock_guard lock(impl_->mutex);
    auto& frames = impl_->frames;
    size_t at = cursor_++ - impl_->forgotten;
    if (!impl_->forget_taken) return frames[at];
    WsFrame taken = std::move(frames[at]);
    frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(at + 1));
    impl_->forgotten = cursor_;
    return taken;
}

// Frames of other types met on the way are consumed and will not come again. A single deadline
// covers the whole search, and less than a millisecond left counts as none, so a zero timeout
// finds nothing even when a match is waiting.
std::optional<WsFrame> WsPeer::next_of_type(const std::string& type, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto f = next_frame(left);
        if (!f) return std::nullopt;
        if (f->type() == type) return f;
    }
}

bool WsPeer::ended() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->ended;
}

bool WsPeer::wait_ended(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->ended; });
}

// The connection's end also wakes the wait, hence the second look at the count. It reads pings
// under the same lock.
bool WsPeer::wait_pings(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->pings >= n || impl_->ended; }) && impl_->pings >= n;
}

// From here on the connection no longer counts towards max_unproved and cannot be shut down to
// make room for a newer one.
void WsPeer::proved() {
    if (impl_->slot) impl_->slot->release();
}

size_t WsPeer::queued() const { return impl_->queued; }
size_t WsPeer::queued_bytes() const { return impl_->queued_bytes; }

// script, options and tls are set before the io thread starts. `mutex` guards the three connection
// vectors, running_scripts and stopping, which the io, script and test threads share.
struct WsServer::Impl {
    Script script;
    Options options;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::optional<asio::ssl::context> tls;
    std::thread thread;
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    // Parallel to peer_impls and times: index i is the same connection in all three, so they grow
    // and shrink together.
    std::vector<std::shared_ptr<WsPeer>> peers;
    std::vector<std::shared_ptr<WsPeer::Impl>> peer_impls;
    std::vector<std::chrono::steady_clock::time_point> times;
    size_t running_scripts = 0;  // each on a detached thread, waited for by the destructor
    std::list<std::function<void()>> closers;  // io thread only
    bool stopping = false;
    // Shared with the slots, which can outlive this member: a test may keep a WsPeer, and
    // coroutines still suspended are destroyed with io, after it.
    std::shared_ptr<UnprovedList> unproved = std::make_shared<UnprovedList>();

    void note(const std::string& text) {
        if (options.note) options.note(text);
    }

    void add_peer(std::shared_ptr<WsPeer> peer, const std::shared_ptr<WsPeer::Impl>& impl) {
        std::lock_guard lock(mutex);
        // Once the destructor has set this no new script starts, so its wait for running_scripts
        // to reach 0 is final.
        if (stopping) return;
        peers.push_back(peer);
        peer_impls.push_back(impl);
        times.push_back(std::chrono::steady_clock::now());
        cv.notify_all();
        if (!script) return;
        try {
            std::thread([this, s = script, peer]() mutable {
                // The script must not throw: nothing on this thread catches, and an escaping
                // exception ends the process.
                s(*peer);
                // What the script holds goes before the destructor can learn that it ended.
                s = nullptr;
                peer.reset();
                // Notifies while holding the mutex, so the destructor cannot wake, finish and
                // destroy cv before the call is over.
                std::lock_guard done(mutex);
                --running_scripts;
                cv.notify_all();
            }).detach();
            // Comes after the thread has started, so a failed start leaves the count right. The
            // mutex held since the top keeps a script that ends at once from subtracting first.
            ++running_scripts;
        } catch (const std::system_error& e) {  // out of threads: this connection goes unserved
            note(std::string("a connection was closed: no thread for it (") + e.what() + ")");
            peer->drop();
        }
    }

    // The records of a connection that ended, with forget_ended_connections.
    void forget(const std::shared_ptr<WsPeer::Impl>& impl) {
        std::lock_guard lock(mutex);
        auto it = std::find(peer_impls.begin(), peer_impls.end(), impl);
        if (it == peer_impls.end()) return;
        // Later connections move down by one: after connection 1 is forgotten, the former
        // connection(2) is connection(1).
        const auto i = it - peer_impls.begin();
        peer_impls.erase(it);
        peers.erase(peers.begin() + i);
        times.erase(times.begin() + i);
    }

    // Takes one connection from its request to its end, over a plain socket or a TLS stream. The
    // deadline covers the request and the upgrade; an accepted WebSocket may then stay open
    // without limit.
    template <class Stream>
    asio::awaitable<void> serve(Stream stream, std::shared_ptr<RequestDeadline> deadline,
                                std::shared_ptr<UnprovedSlot> slot) {
        Disarm disarm{deadline};
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        auto [ec, n] = co_await http::async_read(stream, buffer, req, use_tuple);
        (void)n;
        if (ec) co_return;
        HttpRequest recorded;
        recorded.method = std::string(req.method_string());
        recorded.target = std::string(req.target());
        recorded.version = req.version() == 11 ? "HTTP/1.1" : "HTTP/1.0";
        for (const auto& f : req) recorded.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        recorded.body = req.body();
        {
            beast::error_code ignored;
            const auto& socket = beast::get_lowest_layer(stream);
            // If the client is already gone, the error is ignored and a default endpoint with port
            // 0 is recorded.
            const auto client = socket.remote_endpoint(ignored), server = socket.local_endpoint(ignored);
            recorded.client_address = client.address().to_string();
            recorded.client_port = client.port();
            recorded.server_address = server.address().to_string();
            recorded.server_port = server.port();
        }

        const std::string_view target = req.target();
        const std::string_view path = target.substr(0, target.find('?'));
        // ws_path is compared with the whole target, query included, and more_ws_paths with the
        // part before '?'. A target "/a?x=1" matches "/a" in more_ws_paths but not a ws_path of
        // "/a".
        const bool ws_path = target == options.ws_path ||
                             std::find(options.more_ws_paths.begin(), options.more_ws_paths.end(), path) !=
                                 options.more_ws_paths.end();
        // A reply set here is sent instead of an upgrade; left empty, the WebSocket handshake
        // follows. The option callbacks run on the io thread, so one that blocks holds up all
        // connections.
        std::optional<HttpReply> answer;
        if (!websocket::is_upgrade(req) || !ws_path)
            answer = options.http && !websocket::is_upgrade(req) ? options.http(recorded)
                                                                 : HttpReply::json("{}", 404, "Not Found");
        else if (options.refuse_upgrade)
            answer = options.refuse_upgrade(recorded);
        if (answer) {
            http::response<http::string_body> res{static_cast<http::status>(answer->status), 11};
            res.set(http::field::content_type, answer->content_type);
            res.body() = answer->body;
            res.keep_alive(false);
            // Sets the length header from the body, so the body has to be in place first.
            res.prepare_payload();
            co_await http::async_write(stream, res, use_tuple);
            beast::error_code ignored;
            beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_both, ignored);
            co_return;
        }

        // Shared by this coroutine, the writer and the closer, since any of them may be the last
        // to use the stream.
        auto ws = std::make_shared<websocket::stream<Stream>>(std::move(stream));
        // Allows messages up to 256 MiB (256 shifted left by 20); a larger one makes the read fail
        // and ends the connection.
        ws->read_message_max(256u << 20);
        if (options.whole_frames) ws->auto_fragment(false);
        auto [aec] = co_await ws->async_accept(req, use_tuple);
        if (aec) co_return;
        deadline->disarm();

        auto peer_impl = std::make_shared<WsPeer::Impl>();
        peer_impl->forget_taken = options.forget_taken_frames;
        peer_impl->slot = slot;
        // Beast answers each ping within the read that meets it.
        ws->control_callback([impl = peer_impl](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::ping) impl->pinged();
        });
        // The state of the writer coroutine and of the reader's pause. It needs no lock, because
        // the handlers and coroutines that use it all run on the io thread.
        struct Writer {
            std::deque<Op> ops;
            asio::steady_timer signal;
            asio::steady_timer parked;  // holds the reader once reading is stopped
            bool reading = true, done = false;
        };
        auto w = std::make_shared<Writer>(Writer{{}, asio::steady_timer(io), asio::steady_timer(io)});
        peer_impl->submit = [this, w](Op op) {
            asio::post(io, [w, op = std::move(op)]() mutable {
                w->ops.push_back(std::move(op));
                w->signal.cancel();
            });
        };
        // Ends the connection from outside, when the server goes. done is set before the timers
        // are cancelled, so whichever coroutine wakes sees it; closing the socket makes a pending
        // read or write fail.
        auto close_all = [ws, w] {
            w->done = true;
            w->signal.cancel();
            w->parked.cancel();
            beast::error_code ignored;
            beast::get_lowest_layer(*ws).close(ignored);
        };
        auto closer = closers.insert(closers.end(), close_all);
        // Comes after submit and the closer are set, as the script may start at once and send
        // straight away.
        add_peer(std::make_shared<WsPeer>(peer_impl, recorded), peer_impl);

        // Carries out one operation at a time in the order sent, which also meets Beast's rule of
        // a single outstanding write. Its captures keep the stream alive if it outlasts serve.
        asio::co_spawn(io, [ws, w, peer_impl]() -> asio::awaitable<void> {
            while (!w->done) {
                if (w->ops.empty()) {
                    // The timer serves as a wake-up signal: it never expires, and cancel() ends
                    // the wait. Nothing suspends between the look at ops and the wait, so a post
                    // on this thread cannot slip in between and be missed.
                    w->signal.expires_at(asio::steady_timer::time_point::max());
                    co_await w->signal.async_wait(use_tuple);
                    continue;
                }
                Op op = std::move(w->ops.front());
                w->ops.pop_front();
                // A socket about to close leaves the unproved list first: its descriptor may be another's soon.
                if (op.kind == Op::Kind::close || op.kind == Op::Kind::drop || op.kind == Op::Kind::reset)
                    peer_impl->slot->release();
                // A failure is not acted on here: a broken connection shows in the reading loop,
                // which then sets done.
                beast::error_code wec;
                switch (op.kind) {
                    case Op::Kind::text:
                    case Op::Kind::binary:
                        ws->text(op.kind == Op::Kind::text);
                        std::tie(wec, std::ignore) = co_await ws->async_write(asio::buffer(op.data), use_tuple);
                        break;
                    case Op::Kind::ping:
                        std::tie(wec) = co_await ws->async_ping(websocket::ping_data{}, use_tuple);
                        break;
                    case Op::Kind::close:
                        std::tie(wec) = co_await ws->async_close(websocket::close_code::normal, use_tuple);
                        break;
                    case Op::Kind::close_frame:
                    case Op::Kind::raw:
                        // Written to the layer below the WebSocket, so Beast adds no framing; over
                        // TLS the bytes are still encrypted.
                        std::tie(wec, std::ignore) =
                            co_await asio::async_write(ws->next_layer(), asio::buffer(op.data), use_tuple);
                        break;
                    case Op::Kind::drop: beast::get_lowest_layer(*ws).close(wec); break;
                    case Op::Kind::reset: {
                        auto& socket = beast::get_lowest_layer(*ws);
                        // Zero linger must be set before the close, which then discards unsent
                        // data and sends an RST instead of a FIN.
                        socket.set_option(asio::socket_base::linger(true, 0), wec);
                        socket.close(wec);
                        break;
                    }
                    // The reader looks at this before its next read. A read already under way
                    // still completes, so one more message may be recorded.
                    case Op::Kind::stop_reading: w->reading = false; break;
                }
                // Counted down after the operation is over, so queued() includes the one being
                // written. Operations left behind when done is set stay counted.
                --peer_impl->queued;
                peer_impl->queued_bytes -= op.data.size();
            }
        }, asio::detached);

        beast::flat_buffer frame;
        RawFrames raw;
        for (;;) {
            if (!w->reading) {
                w->parked.expires_at(asio::steady_timer::time_point::max());
                co_await w->parked.async_wait(use_tuple);
                if (w->done) break;
                continue;
            }
            // Bypasses Beast's reader, so pings and close frames are recorded but not answered,
            // and fragments appear as separate frames.
            if (options.raw_frames) {
                auto [rec, rn] = co_await ws->next_layer().async_read_some(raw.space(), use_tuple);
                if (rec) break;
                raw.commit(rn, *peer_impl);
                continue;
            }
            auto [rec, rn] = co_await ws->async_read(frame, use_tuple);
            (void)rn;
            // A closing handshake is recorded as a last frame with its code and reason. Other read
            // errors leave no frame, only the end.
            if (rec == websocket::error::closed) {
                WsFrame got{WsFrame::Kind::close, std::string(ws->reason().reason.c_str()),
                            std::chrono::steady_clock::now()};
                got.opcode = 8;
                got.close_code = static_cast<uint16_t>(ws->reason().code);
                peer_impl->record(std::move(got));
                break;
            }
            if (rec) break;
            WsFrame got{ws->got_text() ? WsFrame::Kind::text : WsFrame::Kind::binary,
                        beast::buffers_to_string(frame.cdata()), std::chrono::steady_clock::now()};
            got.opcode = ws->got_text() ? 1 : 2;
            peer_impl->record(std::move(got));
            // The buffer is reused, and without this the next message would be appended to this
            // one.
            frame.clear();
        }
        // Sending is cut off before the end is announced, so a test woken by this end finds its
        // sends ignored rather than queued for a finished writer.
        peer_impl->disconnect();
        peer_impl->end();
        slot->release();
        w->done = true;
        w->signal.cancel();
        // The socket goes with the last of its holders: the writer, done now, and this closer.
        closers.erase(closer);
        if (options.forget_ended_connections) {
            beast::error_code ignored;
            beast::get_lowest_layer(*ws).close(ignored);  // a write stalled on a client that stopped reading ends
            forget(peer_impl);
        }
    }

    // Gives each connection its own coroutine, so a slow handshake or request does not delay the
    // next accept. It ends once the destructor has closed the acceptor.
    asio::awaitable<void> accept_loop() {
        using namespace std::chrono_literals;
        asio::steady_timer pause(io);
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
            if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
            if (out_of_resources(ec)) {
                // The connections waiting in the backlog are taken once some descriptors are free again.
                note("accept failed (" + ec.message() + "); trying again in 100 ms");
                pause.expires_after(100ms);
                co_await pause.async_wait(use_tuple);
                continue;
            }
            if (ec) continue;  // that connection's own failure (aborted before it was taken)
            // The oldest connection that proved nothing makes room: one that proves itself promptly is never
            // pushed out by idle ones, however many are held open.
            if (options.max_unproved != 0 && unproved->size() >= options.max_unproved && unproved->shut_oldest())
                note("the oldest connection was closed to make room: " + std::to_string(options.max_unproved) +
                     " connections have not proved a key or a token yet");
            // Joins after the room was made: with max_unproved 3 and three listed, the oldest
            // leaves first and the list stays at three. Moving the socket below does not change
            // its descriptor.
            auto slot = std::make_shared<UnprovedSlot>(unproved, socket.native_handle());
            auto deadline = std::make_shared<RequestDeadline>(
                RequestDeadline{asio::steady_timer(io, options.request_deadline), socket.native_handle()});
            // Shuts down rather than closes, so the descriptor stays with its socket; the pending
            // read then fails and the coroutine ends by itself. The handler's copy keeps the
            // deadline alive until it has run.
            deadline->timer.async_wait([deadline](beast::error_code) {
                if (deadline->armed) ::shutdown(deadline->fd, SHUT_RDWR);
            });
            if (tls) {
                asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
                asio::co_spawn(io, [this, s = std::move(stream), deadline, slot]() mutable -> asio::awaitable<void> {
                    // Needed for a handshake that fails, where serve and its own Disarm are never
                    // reached. The time spent on the handshake counts against the same deadline.
                    Disarm disarm{deadline};
                    auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::server, use_tuple);
                    if (hec) co_return;
                    auto task = serve(std::move(s), deadline, slot);
                    co_await std::move(task);
                }, asio::detached);
            } else {
                asio::co_spawn(io, serve(std::move(socket), deadline, slot), asio::detached);
            }
        }
    }
};

WsServer::WsServer(Script script) : WsServer(std::move(script), Options{}) {}

WsServer::WsServer(Script script, Options options) : impl_(std::make_unique<Impl>()) {
    impl_->script = std::move(script);
    impl_->options = std::move(options);
    if (impl_->options.tls) {
        impl_->tls.emplace(asio::ssl::context::tls_server);
        const auto* ca = impl_->options.tls;
        impl_->tls->use_certificate_chain(asio::buffer(ca->server_cert_pem));
        impl_->tls->use_private_key(asio::buffer(ca->server_key_pem), asio::ssl::context::pem);
    }
    // Opening, binding and listening throw on failure, as when the port is taken. The io thread
    // has not started by then, so there is nothing to join.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), impl_->options.port);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    // Queued before run() starts, since run() returns as soon as it has no work.
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

// The order matters. Closing the connections and marking the peers ended wakes scripts that wait
// on them; the io thread keeps running until the last script is gone, because scripts use this
// object. Only then is io stopped and joined, after which no coroutine runs.
WsServer::~WsServer() {  // NOLINT(bugprone-exception-escape): a throw here ends the test
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    asio::post(impl_->io, [this] {
        beast::error_code ignored;
        impl_->acceptor.close(ignored);
        // A closer only cancels and closes; the coroutines it wakes run later from the io queue,
        // so no entry is erased during this loop.
        for (auto& c : impl_->closers) c();
    });
    std::vector<std::shared_ptr<WsPeer::Impl>> open;
    {
        std::lock_guard lock(impl_->mutex);
        open = impl_->peer_impls;
    }
    for (auto& p : open) p->end();
    {
        std::unique_lock lock(impl_->mutex);
        impl_->cv.wait(lock, [&] { return impl_->running_scripts == 0; });
    }
    impl_->io.stop();
    impl_->thread.join();
    // Drops the writers' timers while io still exists. A peer that a test keeps longer would
    // otherwise hold timers bound to a destroyed io_context.
    for (auto& p : open) p->disconnect();
}

// Asked of the socket, so with a configured port of 0 this is the port the kernel chose.
uint16_t WsServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string WsServer::url(const std::string& host) const {
    return (impl_->tls ? "https://" : "http://") + host + ":" + std::to_string(port());
}

// Counts upgraded connections, not plain HTTP requests. With forget_ended_connections the number
// also goes down, and wait_connections sees only those still listed.
size_t WsServer::connection_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->peers.size();
}

bool WsServer::wait_connections(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->peers.size() >= n; });
}

// Null when there is no such connection. The shared pointer stays usable after the connection has
// been forgotten.
std::shared_ptr<WsPeer> WsServer::connection(size_t i) const {
    std::lock_guard lock(impl_->mutex);
    return i < impl_->peers.size() ? impl_->peers[i] : nullptr;
}

std::vector<std::chrono::steady_clock::time_point> WsServer::connection_times() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->times;
}

}  // namespace tarq::testing
