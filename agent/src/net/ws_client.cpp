// Beast WebSocket client over TCP or TLS: the connection steps and the adapter that does the I/O the link's
// liveness asks for. Every operation runs on the executor the connection was made on.
#include "net/ws_client.hpp"

#include "common/clock.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "net/frame_gate.hpp"
#include "net/json_outline.hpp"
#include "net/kernel_queues.hpp"
#include "net/link_liveness.hpp"
#include "tarq/check.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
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
#include <fmt/format.h>

#include <algorithm>
#include <exception>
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

// A message above this size has room made for all its frames in the batch at once (see FrameGate::make_room).
constexpr size_t kLargeMessageBytes = 1 << 20;
constexpr size_t kFrameHeaderBytes = 14;  // the longest header of a masked frame

Error net_error(const error_code& ec) { return Error(ec.message()); }
// A connection step's failure names the step, so "End of file" says whether TCP, TLS or the upgrade ended.
Error net_error(const error_code& ec, std::string step) { return net_error(ec).context(std::move(step)); }

Error timed_out(std::string_view step, std::chrono::milliseconds limit) {
    return Error(std::string(step) + " timed out after " + text::duration_debug(limit));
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

using detail::CountedSocket;
using detail::FrameGate;

// The counting socket at the bottom of a stack.
CountedSocket& counted_of(CountedSocket& socket) { return socket; }
template <class Next>
CountedSocket& counted_of(asio::ssl::stream<Next>& tls) {
    return counted_of(tls.next_layer());
}

// Where a message longer than kMaxFrameBytes is cut next: at most that far on, never inside a UTF-8 sequence (a
// continuation byte starts no character), so each frame's text stands by itself.
size_t frame_end_of(std::string_view text, size_t at) {
    size_t end = std::min(text.size(), at + kMaxFrameBytes);
    if (end == text.size()) return end;
    size_t cut = end;
    while (cut > at && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut > at ? cut : end;
}

// A message's first read, which tells how long its frame is: room for a whole chunk of an upload (64 KiB of
// base64 and its other members), so that it is read at once; and each read of a message past the limit.
constexpr size_t kFirstPieceBytes = 80u << 10;
constexpr size_t kOversizedPieceBytes = 1u << 20;
// A message's string grows by doubling up to this size, then takes the room of the longest message kept at once.
constexpr size_t kGrowInStepsBytes = 1u << 20;

template <class Stream>
class BeastConnection final : public Connection, public std::enable_shared_from_this<BeastConnection<Stream>> {
public:
    // `keep` lives as long as the stream: the TLS context, when there is one.
    template <class... Args>
    explicit BeastConnection(std::shared_ptr<void> keep, const asio::any_io_executor& ex, Args&&... args)
        : keep_(std::move(keep)), ws_(ex, std::forward<Args>(args)...), ready_signal_(ex),
          watch_timer_(clock_->make_timer(ex)) {
        ws_.read_message_max(0);  // no limit of the library's: a message past ours is read through, not refused
        ws_.auto_fragment(false);  // the frames of a long message are cut here, where the batch can be cut too
        ws_.write_buffer_bytes(kMaxFrameBytes);
        ws_.text(true);
        ws_.set_option(websocket::stream_base::decorator(&shape_upgrade_request));
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::close) {
                on_server_close();
                return;
            }
            // A ping or a pong is no part of a message: two bytes of header (the server masks nothing) and its
            // payload.
            control_bytes_ += 2 + payload.size();
        });
        ws_.next_layer().count_kernel_bytes_with(counted_of(ws_.next_layer().next_layer()).written_count());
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
        message_limit_ = limits.message;
    }

    // Starts the dead-link checks once the connection is up; they end with it.
    void watch() {
        liveness_.emplace(idle_limit_, stall_limit_, clock_->now(), message_limit_);
        message_start_ = ws_.next_layer().bytes_received();
        runtime::spawn_detached(ws_.get_executor(), "WebSocket link checks",
                                watch_link(this->weak_from_this(), watch_timer_, clock_, liveness_->check_every()));
    }

    ~BeastConnection() override { watch_timer_->wake(); }

    Status queue_text(std::string_view text) override {
        error_code ec;
        if (text.size() <= kMaxFrameBytes) {
            ws_.write(asio::buffer(text.data(), text.size()), ec);
            if (ec) return net_error(ec);
            ws_.next_layer().frame_end();
            return {};
        }
        // A frame cut short of a character is at most three bytes shorter.
        if (text.size() > kLargeMessageBytes)
            ws_.next_layer().make_room(text.size() + (text.size() / (kMaxFrameBytes - 3) + 1) * kFrameHeaderBytes);
        for (size_t at = 0; at < text.size();) {
            const size_t end = frame_end_of(text, at);
            ws_.write_some(end == text.size(), asio::buffer(text.data() + at, end - at), ec);
            if (ec) return net_error(ec);
            ws_.next_layer().frame_end();
            at = end;
        }
        return {};
    }

    Result<uint64_t> queue_tracked_text(std::string_view text) override {
        Status queued = queue_text(text);
        if (!queued.ok()) return std::move(queued).error();
        ws_.next_layer().seal(++tickets_);
        return tickets_;
    }

    uint64_t delivered() override {
        learn_acknowledged();
        return ws_.next_layer().ticket_acknowledged(acknowledged_);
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

    // What the kernel said was acknowledged is learnt once more before the socket goes with the kernel's count.
    void close() override {
        if (!closed_) learn_acknowledged();
        closed_ = true;
        watch_timer_->wake();
        ws_.next_layer().close_socket();
    }

    bool given_up() const override { return given_up_.has_value(); }

    asio::awaitable<void> close_gracefully(std::chrono::milliseconds limit) override {
        auto self = this->shared_from_this();
        if (closed_ || ended_ || close_delivered_ || given_up_) co_return;
        // The library's close handshake: its frame passes the gate this once, and a read in progress takes the
        // server's reply. The completion may come after this coroutine has given up waiting: it holds its own state.
        struct Closing {
            explicit Closing(const asio::any_io_executor& ex) : done(ex) {}
            asio::steady_timer done;
        };
        auto closing = std::make_shared<Closing>(ws_.get_executor());
        closing->done.expires_after(limit);
        ws_.next_layer().allow_close_reply();
        ws_.async_close(websocket::close_reason(websocket::close_code::going_away),
                        [closing](error_code) { closing->done.cancel(); });
        auto [ec] = co_await closing->done.async_wait(use_tuple);
        (void)ec;
        close();
    }

private:
    struct GivenUp {
        std::string reason;
        bool writing = false;
    };

    void start_read() {
        reading_ = true;
        // The message is read straight into the string it is delivered in: a large one is never held twice.
        data_ = std::string();
        into_.emplace(data_);
        outline_.reset();
        message_bytes_ = 0;
        read_piece(kFirstPieceBytes);
    }

    // One piece of the message: its first, then what remains of its frame at once while it fits the limit, or, for
    // a message past the limit, a bounded piece at a time into the outline.
    void read_piece(size_t limit) {
        auto on_piece = [self = this->shared_from_this()](error_code ec, size_t n) { self->on_piece(ec, n); };
        if (outline_) {
            ws_.async_read_some(*scratch_into_, limit, std::move(on_piece));
        } else {
            // A message sent in many frames grows its string frame by frame. Doubling, as a string grows, would
            // copy the whole message at a late growth and hold it twice meanwhile (and a string's reserve doubles
            // too): past a small size the string takes the limit's room at once instead, whose pages cost only once
            // they are written, and a fresh string takes just the size asked.
            const size_t wanted = data_.size() + limit;
            if (wanted > data_.capacity()) {
                std::string grown;
                grown.reserve(wanted <= kGrowInStepsBytes ? std::max(wanted, 2 * data_.capacity())
                                                          : kMaxMessageBytes + 1);
                grown.append(data_);
                data_.swap(grown);  // the buffer reading into data_ refers to the object, which stays
            }
            ws_.async_read_some(*into_, limit, std::move(on_piece));
        }
    }

    void on_piece(error_code ec, size_t n) {
        if (ec) {
            on_read(ec);
            return;
        }
        message_bytes_ += n;
        if (outline_) {
            // Through the buffer, which counts what it holds apart from the string.
            if (!ws_.got_binary()) outline_->feed(std::string_view(scratch_).substr(0, scratch_into_->size()));
            scratch_into_->consume(scratch_into_->size());
        } else if (data_.size() > kMaxMessageBytes ||
                   (!ws_.is_message_done() && data_.size() + ws_.read_size_hint(1) > kMaxMessageBytes)) {
            // Too long to keep: from here on only its outline is, whatever the length.
            outline_.emplace();
            if (!ws_.got_binary()) outline_->feed(data_);
            into_.reset();
            data_ = std::string();
            scratch_ = std::string();
            scratch_into_.emplace(scratch_);
        }
        if (ws_.is_message_done()) {
            on_read({});
            return;
        }
        read_piece(outline_ ? kOversizedPieceBytes : std::min(ws_.read_size_hint(1), kMaxMessageBytes + 1 - data_.size()));
    }

    // The checks hold the connection only weakly: a connection nobody uses any more goes. They run whether or not
    // anyone reads: the session may be busy with one message for a while, and the link is judged by what the server
    // does, not by that.
    static asio::awaitable<void> watch_link(std::weak_ptr<BeastConnection> weak, std::shared_ptr<clock::Timer> timer,
                                            std::shared_ptr<clock::Clock> clock, std::chrono::milliseconds every) {
        for (;;) {
            timer->expires_at(clock->now() + every);
            co_await timer->wait();
            auto self = weak.lock();
            if (!self || self->closed_) co_return;
            self->check_link();
            if (self->closed_) co_return;
        }
    }

    int native_socket() { return beast::get_lowest_layer(ws_).native_handle(); }

    // What the peer has acknowledged of the bytes the kernel was handed; where the kernel can no longer tell (the
    // connection has gone), what it said last.
    void learn_acknowledged() {
        acknowledged_ = std::max(acknowledged_, counted_of(ws_.next_layer().next_layer()).acknowledged());
    }

    void check_link() {
        const auto& gate = ws_.next_layer();
        const int fd = native_socket();
        LinkSample sample;
        sample.received = gate.bytes_received();
        sample.unread = kernel_receive_queue(fd).value_or(0) > 0;
        sample.sent = gate.bytes_sent();
        sample.waiting = gate.bytes_waiting();
        sample.kernel_queued = kernel_send_queue(fd);
        // A control frame read ahead with the last message is counted after its start: never below nothing.
        const uint64_t since_start = gate.bytes_received() - message_start_;
        sample.unfinished = since_start > control_bytes_ ? since_start - control_bytes_ : 0;
        sample.reading = reading_;
        learn_acknowledged();
        LinkAction action = liveness_->check(clock_->now(), sample);
        if (action.kind == LinkAction::Kind::ping) {
            ws_.async_ping({}, [weak = this->weak_from_this()](error_code ec) {
                auto self = weak.lock();
                if (!self) return;
                self->liveness_->ping_done(ec ? std::nullopt
                                              : std::optional<uint64_t>(self->ws_.next_layer().control_frame_end()));
            });
        } else if (action.kind == LinkAction::Kind::give_up) {
            given_up_ = GivenUp{std::move(action.reason), action.writing};
            close();
        }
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
        // The next message begins with what arrives from here on; what the library has read ahead of it counts
        // with this one, so the next is seen begun only once more of it comes.
        message_start_ = ws_.next_layer().bytes_received();
        control_bytes_ = 0;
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
            if (outline_) {
                out.message.data = outline_->text();
                out.message.oversized_bytes = message_bytes_;
                out.message.longest_cut = outline_->longest_cut();
            } else {
                out.message.data = std::move(data_);
            }
        }
        into_.reset();
        scratch_into_.reset();
        outline_.reset();
        data_ = std::string();  // one huge frame must not pin its memory for the life of the connection
        scratch_ = std::string();
        deliver(std::move(out));
    }

    std::shared_ptr<void> keep_;
    websocket::stream<FrameGate<Stream>> ws_;
    using StringBuffer = asio::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>;
    std::string data_;
    std::optional<StringBuffer> into_;
    // A message past the limit: its outline, and the piece just read.
    std::optional<JsonOutline> outline_;
    std::string scratch_;
    std::optional<StringBuffer> scratch_into_;
    uint64_t message_bytes_ = 0;
    asio::steady_timer ready_signal_;
    std::optional<ReadOutcome> ready_;
    bool reading_ = false, ended_ = false, close_delivered_ = false, closed_ = false;
    std::optional<GivenUp> given_up_;

    // The dead-link checks (all on the connection's executor): the timer is shared with the task that waits on it.
    std::shared_ptr<clock::Clock> clock_ = clock::steady_share();
    std::shared_ptr<clock::Timer> watch_timer_;
    std::chrono::milliseconds idle_limit_ = kIdleTimeout, stall_limit_ = kWriteStallTimeout;
    std::chrono::milliseconds message_limit_ = kMessageDeadline;
    std::optional<LinkLiveness> liveness_;
    // Where the message being read began in the count of bytes received, and the control frames since.
    uint64_t message_start_ = 0, control_bytes_ = 0;
    // Tickets of messages queued so far, and the kernel's latest count of acknowledged bytes.
    uint64_t tickets_ = 0, acknowledged_ = 0;
};

using PlainConnection = BeastConnection<CountedSocket>;
using TlsConnection = BeastConnection<asio::ssl::stream<CountedSocket>>;

// Trust: the standard OpenSSL locations, which honour SSL_CERT_FILE and SSL_CERT_DIR.
Result<std::shared_ptr<asio::ssl::context>> make_tls_context() {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    error_code ec;
    ctx->set_default_verify_paths(ec);
    if (ec) return net_error(ec, "loading trusted certificates");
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
    // Cancelling a timer fails only in a broken process: that ends it, on purpose.
    ~Watchdog() {
        try {
            disarm();
        } catch (...) {
            TARQ_CHECK(false, "a step's watchdog could not be disarmed");
        }
    }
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
    if (rec) co_return net_error(rec, "resolving " + request.host);
    if (results.empty()) co_return Error("could not resolve to any address");
    auto [cec, endpoint] = co_await asio::async_connect(socket, results, use_tuple);
    (void)endpoint;
    if (watchdog.fired()) co_return timed_out("TCP connect", limit);
    if (cec) co_return net_error(cec, "TCP connect to " + request.authority);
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
    websocket::response_type answer;
    auto [ec] = co_await conn.stream().async_handshake(answer, request.authority, request.target, use_tuple);
    if (ec == beast::error::timeout) co_return timed_out("WebSocket upgrade", limits.upgrade);
    if (ec == websocket::error::upgrade_declined && answer.result_int() != 0) {
        // The status tells a wrong path from a proxy's refusal; the peer's own reason text is not taken.
        co_return Error(fmt::format("{} (HTTP {} {})", ec.message(), answer.result_int(),
                                    std::string_view(http::obsolete_reason(answer.result()))))
            .context("WebSocket upgrade");
    }
    if (ec) co_return net_error(ec, "WebSocket upgrade");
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
        if (hec) co_return net_error(hec, "TLS handshake");
    }
    Status upgraded = co_await upgrade(*conn, request, limits);
    if (!upgraded.ok()) co_return std::move(upgraded).error();
    co_return std::shared_ptr<Connection>(conn);
}

}  // namespace tarq::ws
