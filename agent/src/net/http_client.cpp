// The agent's only Beast/Asio HTTP translation unit: keep Beast headers out of everything else.
#include "net/http_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <fmt/format.h>
#include <openssl/x509v3.h>
#include <vector>

#include "net/url.hpp"
#include "tarq/utf8.hpp"

namespace tarq::http_client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// With this token an operation's error code comes back as the first element of a tuple instead of
// being thrown, so each step below can turn it into an outcome that names the step.
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::string_view kUserAgent = "tarq-agent/" TARQ_VERSION;

// An absolute http or https URL, read by the one reader of the server's URLs.
Result<url::Url> parse_url(std::string_view text) {
    TARQ_TRY_ASSIGN(auto url, url::read(text));
    if (url.scheme != "http" && url.scheme != "https")
        return Error(fmt::format("URL scheme is not allowed: {}", url.scheme));
    return url;
}

// The library's text says what failed and `step` adds where, since the same error, a reset
// connection for one, can come from several stages of an exchange.
Error net_error(const error_code& ec, std::string_view step) {
    return Error(ec.message()).context(std::string(step));
}

// The context every request builds: peer verification on, trust from the default paths (which honour
// SSL_CERT_FILE and SSL_CERT_DIR), and the host name (or IP address) checked against the certificate.
Result<std::unique_ptr<asio::ssl::context>> make_tls_context() {
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    error_code ec;
    ctx->set_default_verify_paths(ec);
    if (ec) return net_error(ec, "loading trusted certificates");
    // Without this OpenSSL's client default would finish the handshake even with a certificate
    // that does not verify.
    ctx->set_verify_mode(asio::ssl::verify_peer);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    return ctx;
}

// Must run before the handshake, because the name set here is what the certificate is checked
// against during it. Peer verification alone would accept a valid certificate issued for some
// other host.
Status bind_host(SSL* ssl, const std::string& host, bool is_ip) {
    // The parameters still belong to `ssl`: they are changed in place and must not be freed here.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (is_ip) {
        if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return Error("invalid IP address for TLS");
        return Ok{};  // no SNI for an address literal
    }
    // Length 0 makes OpenSSL measure the string itself.
    if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) != 1) return Error("invalid host name for TLS");
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return Error("setting TLS server name failed");
    return Ok{};
}

// One exchange: the coroutine leaves its outcome here, the deadline timer may cut it short.
struct Exchange {
    url::Url url;
    std::string request_body;
    // Borrowed, not owned: it stays valid because `exchange` does not return until the coroutine
    // has ended.
    const BodySink* sink = nullptr;  // set: a streamed GET
    // Empty until a step stores its result. A failure up to the response header is stored as an
    // error; a later one leaves a response with `body_error` set, so the status is kept.
    std::optional<Result<HttpResponse>> outcome;
    bool timed_out = false;
};

// The status line of a response; a status Beast has no phrase for gets an empty reason.
template <class Message>
HttpResponse response_head(const Message& message) {
    HttpResponse response;
    response.status = message.result_int();
    response.reason = std::string(http::obsolete_reason(message.result()));
    if (response.reason == "<unknown-status>") response.reason.clear();
    return response;
}

// The POST exchange, over either a plain or a TLS stream. It reports through `ex.outcome` and
// returns nothing.
template <class Stream>
asio::awaitable<void> talk(Exchange& ex, Stream& stream) {
    http::request<http::string_body> req{http::verb::post, ex.url.target, 11};
    req.set(http::field::host, ex.url.authority);
    req.set(http::field::user_agent, kUserAgent);
    req.set(http::field::accept, "*/*");
    req.set(http::field::content_type, "application/json");
    req.set(http::field::connection, "close");
    req.body() = ex.request_body;
    // Derives Content-Length from the body, so it has to come after the body is set.
    req.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, req, kAwait);
    (void)wn;
    if (wec) {
        ex.outcome = net_error(wec, "sending request");
        co_return;
    }
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Bounds what a server can make the agent hold in memory: reading more than 1 MiB of body ends
    // in an error.
    parser.body_limit(1024 * 1024);
    // The header is read on its own so that a failure in the body can still be reported together
    // with the status.
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, kAwait);
    (void)hn;
    if (hec) {
        ex.outcome = net_error(hec, "reading response");
        co_return;
    }
    HttpResponse response = response_head(parser.get());
    auto [bec, bn] = co_await http::async_read(stream, buffer, parser, kAwait);
    (void)bn;
    // Taken before the error is looked at: a body that broke off is returned as far as it came,
    // with `body_error` set.
    response.body = std::move(parser.get().body());
    if (bec) response.body_error = net_error(bec, "reading response body");
    ex.outcome = std::move(response);
}

constexpr size_t kStreamPieceBytes = 64 * 1024;

// The GET exchange: the body goes to the sink piece by piece and is never held whole, so
// `response.body` stays empty.
template <class Stream>
asio::awaitable<void> talk_streamed(Exchange& ex, Stream& stream) {
    http::request<http::empty_body> req{http::verb::get, ex.url.target, 11};
    req.set(http::field::host, ex.url.authority);
    req.set(http::field::user_agent, kUserAgent);
    req.set(http::field::accept, "*/*");
    req.set(http::field::connection, "close");
    auto [wec, wn] = co_await http::async_write(stream, req, kAwait);
    (void)wn;
    if (wec) {
        ex.outcome = net_error(wec, "sending request");
        co_return;
    }
    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);  // the sink holds the limit
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, kAwait);
    (void)hn;
    if (hec) {
        ex.outcome = net_error(hec, "reading response");
        co_return;
    }
    HttpResponse response = response_head(parser.get());
    // Only a 2xx body reaches the sink. A 404 or a 302 comes back as a response with its status
    // and an unread body, so the caller has to check the status; redirects are not followed.
    if (response.status < 200 || response.status > 299) {
        ex.outcome = std::move(response);
        co_return;
    }
    // One buffer serves every round, so the view given to the sink is good only during that call.
    std::vector<char> piece(kStreamPieceBytes);
    while (!parser.is_done()) {
        // Set again each round, because the parser moves both past what it has written.
        parser.get().body().data = piece.data();
        parser.get().body().size = piece.size();
        auto [bec, bn] = co_await http::async_read(stream, buffer, parser, kAwait);
        (void)bn;
        // Means only that the piece is full while more body is to come, which is the normal end of
        // a round.
        if (bec == http::error::need_buffer) bec = {};
        // `size` now holds the room left over: if 64536 of 65536 bytes are still free, 1000
        // arrived.
        const size_t got = piece.size() - parser.get().body().size;
        if (got > 0) {
            // Runs before `bec` is examined, so bytes that arrived along with a failure are still
            // delivered. An error from the sink ends the download and becomes the `body_error`.
            Status taken = (*ex.sink)(std::string_view(piece.data(), got));
            if (!taken.ok()) {
                response.body_error = std::move(taken).error();
                break;
            }
        }
        if (bec) {
            response.body_error = net_error(bec, "reading response body");
            break;
        }
    }
    ex.outcome = std::move(response);
}

// Resolves, connects, does the TLS handshake when `tls` is set, then talks; the first failure is
// stored and ends it. The resolver and streams belong to `exchange`, where the deadline handler
// can reach them.
asio::awaitable<void> run_exchange(Exchange& ex, tcp::resolver& resolver, beast::tcp_stream& tcp_stream,
                                   asio::ssl::context* tls, std::optional<beast::ssl_stream<beast::tcp_stream&>>& ssl) {
    auto [rec, endpoints] =
        co_await resolver.async_resolve(ex.url.host, ex.url.port, kAwait);
    if (rec) {
        ex.outcome = net_error(rec, fmt::format("resolving {}", ex.url.host));
        co_return;
    }
    auto [cec, ep] = co_await tcp_stream.async_connect(endpoints, kAwait);
    (void)ep;
    if (cec) {
        ex.outcome = net_error(cec, fmt::format("connecting to {}:{}", ex.url.host, ex.url.port));
        co_return;
    }
    if (!tls) {
        if (ex.sink) {
            auto streamed = talk_streamed(ex, tcp_stream);
            co_await std::move(streamed);
        } else {
            auto posted = talk(ex, tcp_stream);
            co_await std::move(posted);
        }
        co_return;
    }
    ssl.emplace(tcp_stream, *tls);
    error_code addr_ec;
    // Parsed only to learn whether the host is an address literal, which is matched against the
    // certificate differently from a name.
    asio::ip::make_address(ex.url.host, addr_ec);
    const bool is_ip = !addr_ec;
    if (auto bound = bind_host(ssl->native_handle(), ex.url.host, is_ip); !bound.ok()) {
        ex.outcome = std::move(bound).error();
        co_return;
    }
    auto [sec] = co_await ssl->async_handshake(asio::ssl::stream_base::client, kAwait);
    if (sec) {
        ex.outcome = net_error(sec, fmt::format("TLS handshake with {}", ex.url.host));
        co_return;
    }
    if (ex.sink) {
        auto streamed = talk_streamed(ex, *ssl);
        co_await std::move(streamed);
    } else {
        auto posted = talk(ex, *ssl);
        co_await std::move(posted);
    }
}

}  // namespace

namespace {

// Blocks the calling thread: a private `io_context` runs the coroutine and a single deadline that
// spans everything from the name lookup to the last body byte.
Result<HttpResponse> exchange(std::string_view url_text, std::string_view body, const BodySink* sink,
                              std::chrono::milliseconds timeout) {
    TARQ_TRY_ASSIGN(auto url, parse_url(url_text));
    std::unique_ptr<asio::ssl::context> tls;
    if (url.secure) {
        TARQ_TRY_ASSIGN(tls, make_tls_context());
    }
    Exchange ex{std::move(url), std::string(body), sink};

    asio::io_context io;
    tcp::resolver resolver(io);
    beast::tcp_stream tcp_stream(io);
    // Declared after `tcp_stream` and `tls`, both of which it uses, so that it is destroyed before
    // them.
    std::optional<beast::ssl_stream<beast::tcp_stream&>> ssl;
    asio::steady_timer deadline(io, timeout);
    bool finished = false;
    deadline.async_wait([&](const error_code& ec) {
        // Cancelling cannot recall a handler that is already queued with success, hence the check
        // of `finished` as well.
        if (ec || finished) return;
        ex.timed_out = true;
        // Cancelling ends a pending lookup and closing the socket ends a connect, handshake, read
        // or write. The coroutine then sees an ordinary error, which is replaced by the timeout
        // after `run` returns.
        resolver.cancel();
        tcp_stream.socket().close();
    });
    asio::co_spawn(io, run_exchange(ex, resolver, tcp_stream, tls.get(), ssl), [&](std::exception_ptr e) {
        finished = true;
        // Otherwise `io.run()` would keep waiting for the timer after the exchange is over.
        deadline.cancel();
        if (e && !ex.outcome) ex.outcome = Error("HTTP exchange failed unexpectedly");
    });
    io.run();

    const Error timed_out_error("operation timed out", ErrorKind::timed_out);
    if (!ex.outcome) return timed_out_error;
    if (ex.timed_out) {
        // Cut short: whatever failed, the deadline is the reason.
        if (!ex.outcome->ok()) return timed_out_error;
        // The header had arrived, so the response keeps its status and only the reason for the
        // broken body changes. A response that was complete is returned as it is.
        if ((*ex.outcome)->body_error) (*ex.outcome)->body_error = timed_out_error;
    }
    return std::move(*ex.outcome);
}

}  // namespace

Result<HttpResponse> post_json(std::string_view url, std::string_view body, std::chrono::milliseconds timeout) {
    // The null sink is what selects the POST.
    return exchange(url, body, nullptr, timeout);
}

Result<HttpResponse> get_streamed(std::string_view url, std::chrono::milliseconds timeout, const BodySink& sink) {
    return exchange(url, {}, &sink, timeout);
}

}  // namespace tarq::http_client
