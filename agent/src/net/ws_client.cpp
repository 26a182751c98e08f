// Beast WebSocket client over TCP or TLS. Every operation runs on the executor the connection was made on.
#include "net/ws_client.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#if defined(__linux__)
#include <linux/sockios.h>
#endif
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <deque>
#include <functional>
#include <optional>

namespace tarq::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// First byte of a final close frame: FIN set, opcode 8; of a ping and a pong, opcodes 9 and 10.
constexpr unsigned char kCloseFrameStart = 0x88;
constexpr unsigned char kPingFrameStart = 0x89;
constexpr unsigned char kPongFrameStart = 0x8A;

// The bytes the kernel still holds for the socket, not yet sent or not yet acknowledged by the peer; none where the
// system cannot tell.
std::optional<uint64_t> kernel_send_queue(int fd) {
    int queued = 0;
#if defined(__linux__)
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return std::nullopt;
#elif defined(__APPLE__)
    socklen_t len = sizeof queued;
    if (::getsockopt(fd, SOL_SOCKET, SO_NWRITE, &queued, &len) != 0) return std::nullopt;
#else
    (void)fd;
    return std::nullopt;
#endif
    return queued < 0 ? 0 : static_cast<uint64_t>(queued);
}

Error net_error(const error_code& ec) { return Error(ec.message()); }

std::string seconds_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
    return std::to_string(d.count()) + "ms";
}

Error timed_out(std::string_view step, std::chrono::milliseconds limit) {
    return Error(std::string(step) + " timed out after " + seconds_text(limit));
}

// The upgrade request carries exactly these headers, in this order.
void shape_upgrade_request(websocket::request_type& req) {
    std::string host(req[http::field::host]);
    std::string key(req[http::field::sec_websocket_key]);
    req.clear();
    req.set(http::field::host, host);
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::sec_websocket_version, "13");
    req.set(http::field::sec_websocket_key, key);
}

// The layer between the WebSocket stream and the TCP or TLS stream. Writes leave in the order they are made, one
// socket write at a time: synchronous writes only collect frames into the outgoing batch, which flush() sends in
// one socket write, so a burst of messages costs one trip through the scheduler instead of one per frame. The
// library's pings and pongs overtake the frames still waiting (never the one on the wire), so a keepalive does not
// queue behind a slow uplink's backlog. A close frame of the library's own making (its answer to bad UTF-8 or an
// oversized message) is not sent, and its teardown closes the socket at once: the agent sends no close frame; only
// the reply to the server's close passes. It counts what moves either way, for the dead-link checks.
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
        std::function<void(error_code)> done;  // none for a batch moved ahead of a library write
    };
    struct State {
        std::string batch;
        std::deque<Chunk> chunks;
        bool writing = false, close_reply_allowed = false, muted_close = false, gone = false;
        error_code failed;
        uint64_t received = 0, sent = 0, waiting = 0, control_end = 0;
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

    void move_batch_to_chunks() {
        if (state_->batch.empty()) return;
        state_->waiting += state_->batch.size();
        state_->chunks.push_back(Chunk{std::move(state_->batch), 0, false, nullptr});
        state_->batch.clear();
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

    // One write of what is left of the front chunk; each partial write counts as progress.
    void write_front() {
        auto state = state_;
        Chunk& front = state->chunks.front();
        auto rest = asio::buffer(front.bytes.data() + front.written, front.bytes.size() - front.written);
        next_.async_write_some(rest, [this, state](error_code ec, size_t n) {
            Chunk& c = state->chunks.front();
            c.written += n;
            state->sent += n;
            state->waiting -= n;
            if (!ec && c.written < c.bytes.size()) {
                if (!state->gone) write_front();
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

// How often the dead-link checks look at what moved: a sixtieth of the shorter limit (1 s for the daemon's), within
// these bounds.
constexpr std::chrono::milliseconds kMinLinkCheck{10};
constexpr std::chrono::milliseconds kMaxLinkCheck{1000};

template <class Stream>
class BeastConnection final : public Connection, public std::enable_shared_from_this<BeastConnection<Stream>> {
public:
    // `keep` lives as long as the stream: the TLS context, when there is one.
    template <class... Args>
    explicit BeastConnection(std::shared_ptr<void> keep, const asio::any_io_executor& ex, Args&&... args)
        : keep_(std::move(keep)), ws_(ex, std::forward<Args>(args)...), ready_signal_(ex), watch_timer_(ex) {
        ws_.read_message_max(kMaxMessageBytes);
        ws_.auto_fragment(false);  // every message is one frame, whatever its size
        ws_.text(true);
        ws_.set_option(websocket::stream_base::decorator(&shape_upgrade_request));
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close) on_server_close();
        });
    }

    websocket::stream<FrameGate<Stream>>& stream() { return ws_; }

    // The library's own deadline covers the upgrade and the close handshake. Its idle limit would also run while
    // nobody reads (a long greeting, a long inline arm) and end a healthy link, and it would count only what
    // arrives, so the dead-link checks are ours.
    void set_timeouts(const Limits& limits) {
        websocket::stream_base::timeout t;
        t.handshake_timeout = limits.upgrade;
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        ws_.set_option(t);
        idle_limit_ = limits.idle;
        stall_limit_ = limits.write_stall;
    }

    // Starts the dead-link checks once the connection is up; they end with it.
    void watch() {
        auto check = std::min(idle_limit_, stall_limit_) / 60;
        check_every_ = std::clamp<std::chrono::milliseconds>(check, kMinLinkCheck, kMaxLinkCheck);
        const auto now = std::chrono::steady_clock::now();
        heard_at_ = now;
        moved_at_ = now;
        arm_watch();
    }

    Status queue_text(std::string_view text) override {
        error_code ec;
        ws_.write(asio::buffer(text.data(), text.size()), ec);
        if (ec) return net_error(ec);
        return {};
    }

    asio::awaitable<Status> flush() override {
        auto self = this->shared_from_this();
        auto [ec, n] = co_await ws_.next_layer().async_flush(use_tuple);
        (void)n;
        if (ec && given_up_) co_return Error(given_up_->reason);
        if (ec) co_return net_error(ec);
        co_return Status{};
    }

    asio::awaitable<ReadOutcome> read() override {
        auto self = this->shared_from_this();
        if (ended_) co_return ReadOutcome{};
        if (!reading_) start_read();
        while (!ready_) {
            ready_signal_.expires_at(asio::steady_timer::time_point::max());
            auto [ec] = co_await ready_signal_.async_wait(use_tuple);
            (void)ec;
        }
        ReadOutcome out = std::move(*ready_);
        ready_.reset();
        if (out.kind != ReadOutcome::Kind::message || out.message.kind == Message::Kind::close) ended_ = true;
        co_return out;
    }

    void close() override {
        closed_ = true;
        watch_timer_.cancel();
        ws_.next_layer().close_socket();
    }

private:
    using SteadyTime = std::chrono::steady_clock::time_point;
    struct GivenUp {
        std::string reason;
        bool writing = false;
    };

    void start_read() {
        reading_ = true;
        read_started_at_ = std::chrono::steady_clock::now();
        // The message is read straight into the string it is delivered in: a large one is never held twice.
        data_ = std::string();
        into_.emplace(data_);
        ws_.async_read(*into_, [self = this->shared_from_this()](error_code ec, size_t) { self->on_read(ec); });
    }

    // The checks hold the connection only weakly: a connection nobody uses any more goes.
    void arm_watch() {
        watch_timer_.expires_after(check_every_);
        watch_timer_.async_wait([weak = this->weak_from_this()](error_code ec) {
            auto self = weak.lock();
            if (ec || !self || self->closed_) return;
            self->check_link();
            if (!self->closed_) self->arm_watch();
        });
    }

    int native_socket() { return beast::get_lowest_layer(ws_).native_handle(); }

    void check_link() {
        const auto now = std::chrono::steady_clock::now();
        auto& gate = ws_.next_layer();
        if (gate.bytes_received() != seen_received_) {
            seen_received_ = gate.bytes_received();
            heard_at_ = now;
            ping_sent_ = false;
        }
        check_writes(now, gate);
        if (!closed_ && reading_) check_silence(now);
    }

    // Owed bytes are those waiting here and those the kernel holds. They move when the peer acknowledges some (the
    // kernel's queue shrinks by more than was added), or, where the kernel cannot tell, when it takes some.
    void check_writes(SteadyTime now, FrameGate<Stream>& gate) {
        const uint64_t sent = gate.bytes_sent();
        const auto queued = kernel_send_queue(native_socket());
        const uint64_t added = sent - seen_sent_;
        const bool moved = queued ? seen_queued_ + added > *queued : added > 0;
        seen_sent_ = sent;
        seen_queued_ = queued.value_or(0);
        last_queued_ = queued;
        const bool owed = gate.bytes_waiting() > 0 || queued.value_or(0) > 0;
        if (!owed || moved || !owing_) moved_at_ = now;
        owing_ = owed;
        if (owed && now - moved_at_ >= stall_limit_)
            give_up({"connection timed out: the server took no data for " + seconds_text(stall_limit_), true});
    }

    // The ping overtakes what waits here, then still has the kernel's queue ahead of it: it has reached the server
    // once the kernel holds nothing sent before it.
    void check_silence(SteadyTime now) {
        const auto quiet_since = std::max(heard_at_, read_started_at_);
        if (!ping_sent_ && !ping_in_flight_ && now - quiet_since >= idle_limit_ / 2) {
            ping_sent_ = true;
            ping_in_flight_ = true;
            ping_reached_at_.reset();
            ws_.async_ping({}, [weak = this->weak_from_this()](error_code ec) {
                auto self = weak.lock();
                if (!self) return;
                self->ping_in_flight_ = false;
                if (!ec) self->ping_end_ = self->ws_.next_layer().control_frame_end();
            });
            return;
        }
        if (!ping_sent_ || ping_in_flight_) return;
        if (!ping_reached_at_) {
            const uint64_t after_ping = ws_.next_layer().bytes_sent() - ping_end_;
            if (last_queued_ && *last_queued_ > after_ping) return;
            ping_reached_at_ = now;
        }
        if (now - quiet_since >= idle_limit_ && now - *ping_reached_at_ >= idle_limit_ / 4)
            give_up({"connection timed out: nothing received from the server for " + seconds_text(idle_limit_), false});
    }

    void give_up(GivenUp why) {
        given_up_ = std::move(why);
        close();
    }

    void deliver(ReadOutcome out) {
        ready_ = std::move(out);
        ready_signal_.cancel();
    }

    // Called inside the library's read, before its reply: the close is the server's at once.
    void on_server_close() {
        ws_.next_layer().allow_close_reply();
        close_delivered_ = true;
        ReadOutcome out;
        out.kind = ReadOutcome::Kind::message;
        out.message.kind = Message::Kind::close;
        out.message.data = std::string(ws_.reason().reason.c_str());
        deliver(std::move(out));
    }

    void on_read(error_code ec) {
        reading_ = false;
        if (close_delivered_) return;  // the end of the teardown behind a close already delivered
        ReadOutcome out;
        if (given_up_) {
            out.kind = ReadOutcome::Kind::error;
            out.error = given_up_->reason;
            out.write_stalled = given_up_->writing;
        } else if (ec == websocket::error::closed) {
            out.kind = ReadOutcome::Kind::message;
            out.message.kind = Message::Kind::close;
            out.message.data = std::string(ws_.reason().reason.c_str());
        } else if (ec) {
            out.kind = ReadOutcome::Kind::error;
            out.error = ec.message();
        } else {
            out.kind = ReadOutcome::Kind::message;
            out.message.kind = ws_.got_binary() ? Message::Kind::binary : Message::Kind::text;
            out.message.data = std::move(data_);
        }
        into_.reset();
        data_ = std::string();  // one huge frame must not pin its memory for the life of the connection
        deliver(std::move(out));
    }

    std::shared_ptr<void> keep_;
    websocket::stream<FrameGate<Stream>> ws_;
    std::string data_;
    std::optional<asio::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>> into_;
    asio::steady_timer ready_signal_;
    std::optional<ReadOutcome> ready_;
    bool reading_ = false, ended_ = false, close_delivered_ = false, closed_ = false;
    std::optional<GivenUp> given_up_;

    // The dead-link checks (all on the connection's executor).
    asio::steady_timer watch_timer_;
    std::chrono::milliseconds idle_limit_ = kIdleTimeout, stall_limit_ = kWriteStallTimeout;
    std::chrono::milliseconds check_every_ = kMaxLinkCheck;
    SteadyTime heard_at_{}, read_started_at_{}, moved_at_{};
    uint64_t seen_received_ = 0, seen_sent_ = 0, seen_queued_ = 0;
    std::optional<uint64_t> last_queued_;
    bool owing_ = false;
    bool ping_sent_ = false, ping_in_flight_ = false;
    uint64_t ping_end_ = 0;
    std::optional<SteadyTime> ping_reached_at_;
};

using PlainConnection = BeastConnection<tcp::socket>;
using TlsConnection = BeastConnection<asio::ssl::stream<tcp::socket>>;

// Trust: the standard OpenSSL locations, which honour SSL_CERT_FILE and SSL_CERT_DIR.
Result<std::shared_ptr<asio::ssl::context>> make_tls_context() {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    error_code ec;
    ctx->set_default_verify_paths(ec);
    if (ec) return Error(ec.message()).context("loading trusted certificates");
    ctx->set_verify_mode(asio::ssl::verify_peer);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    return ctx;
}

Status bind_server_name(SSL* ssl, const std::string& host) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    error_code ec;
    asio::ip::make_address(host, ec);
    if (!ec) {
        if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return Error("invalid IP address for TLS");
        return {};
    }
    if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) != 1) return Error("invalid host name for TLS");
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return Error("setting TLS server name failed");
    return {};
}

// Runs `on_expiry` if a step is still armed when its deadline passes; the step disarms it when it ends.
class Watchdog {
public:
    Watchdog(const asio::any_io_executor& ex, std::chrono::milliseconds limit, std::function<void()> on_expiry)
        : armed_(std::make_shared<bool>(true)), timer_(ex, limit) {
        timer_.async_wait([armed = armed_, fired = fired_, f = std::move(on_expiry)](error_code ec) {
            if (ec || !*armed) return;
            *fired = true;
            f();
        });
    }
    ~Watchdog() { disarm(); }
    void disarm() {
        *armed_ = false;
        timer_.cancel();
    }
    bool fired() const { return *fired_; }

private:
    std::shared_ptr<bool> armed_;
    std::shared_ptr<bool> fired_ = std::make_shared<bool>(false);
    asio::steady_timer timer_;
};

asio::awaitable<Status> connect_tcp(tcp::socket& socket, const Request& request, std::chrono::milliseconds limit) {
    tcp::resolver resolver(socket.get_executor());
    Watchdog watchdog(socket.get_executor(), limit, [&] {
        resolver.cancel();
        error_code ignored;
        socket.close(ignored);
    });
    auto [rec, results] = co_await resolver.async_resolve(request.host, request.port, use_tuple);
    if (watchdog.fired()) co_return timed_out("TCP connect", limit);
    if (rec) co_return net_error(rec);
    if (results.empty()) co_return Error("could not resolve to any address");
    auto [cec, endpoint] = co_await asio::async_connect(socket, results, use_tuple);
    (void)endpoint;
    if (watchdog.fired()) co_return timed_out("TCP connect", limit);
    if (cec) co_return net_error(cec);
    // The authenticated connection must never reach a child process (helpers run as the console user).
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    // Best effort: where the system has no such bound, a ping waits behind the kernel's whole send buffer instead.
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentLowWaterBytes,
                 sizeof kUnsentLowWaterBytes);
    co_return Status{};
}

template <class Conn>
asio::awaitable<Status> upgrade(Conn& conn, const Request& request, const Limits& limits) {
    conn.set_timeouts(limits);
    auto [ec] = co_await conn.stream().async_handshake(request.authority, request.target, use_tuple);
    if (ec == beast::error::timeout) co_return timed_out("WebSocket upgrade", limits.upgrade);
    if (ec) co_return net_error(ec);
    conn.watch();
    co_return Status{};
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<Connection>>> connect(const Request& request, Limits limits) {
    if (request.scheme != "ws" && request.scheme != "wss") co_return Error("URL scheme not supported");
    auto ex = co_await asio::this_coro::executor;
    if (!request.secure) {
        auto conn = std::make_shared<PlainConnection>(nullptr, ex);
        auto& socket = beast::get_lowest_layer(conn->stream());
        Status tcp_up = co_await connect_tcp(socket, request, limits.connect);
        if (!tcp_up.ok()) co_return std::move(tcp_up).error();
        Status upgraded = co_await upgrade(*conn, request, limits);
        if (!upgraded.ok()) co_return std::move(upgraded).error();
        co_return std::shared_ptr<Connection>(conn);
    }
    auto made = make_tls_context();
    if (!made.ok()) co_return std::move(made).error();
    auto ctx = std::move(made).value();
    auto conn = std::make_shared<TlsConnection>(ctx, ex, *ctx);
    auto& tls = conn->stream().next_layer().next_layer();
    auto& socket = beast::get_lowest_layer(conn->stream());
    if (auto s = bind_server_name(tls.native_handle(), request.host); !s.ok()) co_return std::move(s).error();
    Status tcp_up = co_await connect_tcp(socket, request, limits.connect);
    if (!tcp_up.ok()) co_return std::move(tcp_up).error();
    {
        Watchdog watchdog(ex, limits.tls_handshake, [&] {
            error_code ignored;
            socket.close(ignored);
        });
        auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_tuple);
        if (watchdog.fired()) co_return timed_out("TLS handshake", limits.tls_handshake);
        if (hec) co_return net_error(hec);
    }
    Status upgraded = co_await upgrade(*conn, request, limits);
    if (!upgraded.ok()) co_return std::move(upgraded).error();
    co_return std::shared_ptr<Connection>(conn);
}

}  // namespace tarq::ws
