// Beast WebSocket client over TCP or TLS. Every operation runs on the executor the connection was made on.
#include "net/ws_client.hpp"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace tarq::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

Error net_error(const error_code& ec) { return Error(ec.message()); }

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

template <class Stream>
class BeastConnection final : public Connection {
public:
    // `keep` lives as long as the stream: the TLS context, when there is one.
    template <class... Args>
    explicit BeastConnection(std::shared_ptr<void> keep, Args&&... args)
        : keep_(std::move(keep)), ws_(std::forward<Args>(args)...) {
        ws_.read_message_max(kMaxMessageBytes);
        ws_.set_option(websocket::stream_base::decorator(&shape_upgrade_request));
    }

    websocket::stream<Stream>& stream() { return ws_; }

    asio::awaitable<Status> write_text(std::string_view text) override {
        ws_.text(true);
        auto [ec, n] = co_await ws_.async_write(asio::buffer(text.data(), text.size()), use_tuple);
        (void)n;
        if (ec) co_return net_error(ec);
        co_return Status{};
    }

    asio::awaitable<ReadOutcome> read() override {
        ReadOutcome out;
        if (closed_) co_return out;
        buffer_.clear();
        auto [ec, n] = co_await ws_.async_read(buffer_, use_tuple);
        (void)n;
        if (ec == websocket::error::closed) {
            closed_ = true;
            out.kind = ReadOutcome::Kind::message;
            out.message.kind = Message::Kind::close;
            out.message.data = std::string(ws_.reason().reason.c_str());
            co_return out;
        }
        if (ec) {
            closed_ = true;
            out.kind = ReadOutcome::Kind::error;
            out.error = ec.message();
            co_return out;
        }
        out.kind = ReadOutcome::Kind::message;
        out.message.kind = ws_.got_binary() ? Message::Kind::binary : Message::Kind::text;
        out.message.data = beast::buffers_to_string(buffer_.cdata());
        buffer_.clear();
        buffer_.shrink_to_fit();  // one huge frame must not pin its memory for the life of the connection
        co_return out;
    }

    void close() override {
        error_code ec;
        beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws_).close(ec);
    }

private:
    std::shared_ptr<void> keep_;
    websocket::stream<Stream> ws_;
    beast::flat_buffer buffer_;
    bool closed_ = false;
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

asio::awaitable<Status> connect_tcp(tcp::socket& socket, const Request& request) {
    tcp::resolver resolver(socket.get_executor());
    auto [rec, results] = co_await resolver.async_resolve(request.host, request.port, use_tuple);
    if (rec) co_return net_error(rec);
    if (results.empty()) co_return Error("could not resolve to any address");
    auto [cec, endpoint] = co_await asio::async_connect(socket, results, use_tuple);
    (void)endpoint;
    if (cec) co_return net_error(cec);
    // The authenticated connection must never reach a child process (helpers run as the console user).
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    co_return Status{};
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<Connection>>> connect(const Request& request) {
    auto ex = co_await asio::this_coro::executor;
    if (!request.secure) {
        auto conn = std::make_shared<PlainConnection>(nullptr, ex);
        Status tcp_up = co_await connect_tcp(beast::get_lowest_layer(conn->stream()), request);
        if (!tcp_up.ok()) co_return std::move(tcp_up).error();
        auto [ec] = co_await conn->stream().async_handshake(request.authority, request.target, use_tuple);
        if (ec) co_return net_error(ec);
        co_return std::shared_ptr<Connection>(conn);
    }
    auto made = make_tls_context();
    if (!made.ok()) co_return std::move(made).error();
    auto ctx = std::move(made).value();
    auto conn = std::make_shared<TlsConnection>(ctx, ex, *ctx);
    auto& tls = conn->stream().next_layer();
    if (auto s = bind_server_name(tls.native_handle(), request.host); !s.ok()) co_return std::move(s).error();
    Status tcp_up = co_await connect_tcp(beast::get_lowest_layer(conn->stream()), request);
    if (!tcp_up.ok()) co_return std::move(tcp_up).error();
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (hec) co_return net_error(hec);
    auto [ec] = co_await conn->stream().async_handshake(request.authority, request.target, use_tuple);
    if (ec) co_return net_error(ec);
    co_return std::shared_ptr<Connection>(conn);
}

}  // namespace tarq::ws
