// The WebSocket client against loopback servers: the URL taken apart, each connection step's deadline, and the
// link's liveness on real sockets (the state machine's own cases are in link_liveness_test.cpp).
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "net/ws_client.hpp"
#include "testing/poll_until.hpp"
#include "testing/runner.hpp"
#include "testing/throttle_relay.hpp"
#include "testing/ws_server.hpp"

namespace tarq {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

using testing::Runner;

// The WebSocket endpoint of a test server given by its http:// address.
std::string endpoint(const std::string& http_url) {
    return "ws://" + http_url.substr(http_url.find("://") + 3) + "/api/agents/connect";
}

// The connection, or the error's full text.
struct Connected {
    std::shared_ptr<ws::Connection> conn;
    std::string error;
};

asio::awaitable<Connected> connect_with(std::string url, ws::Limits limits) {
    auto request = ws::parse_request(url);
    if (!request.ok()) co_return Connected{nullptr, request.error().chain_text()};
    auto conn = co_await ws::connect(*request, limits);
    if (!conn.ok()) co_return Connected{nullptr, conn.error().chain_text()};
    co_return Connected{std::move(conn).value(), {}};
}

// A port that completes the TCP handshake (the kernel's backlog) and then never says a word.
struct SilentPort {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    uint16_t port = 0;
    SilentPort() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::listen(fd, 8);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~SilentPort() { ::close(fd); }
};

// A port whose accept queue is full: further connects get no answer to their SYN, so the TCP connect stalls.
struct FullPort : SilentPort {
    std::vector<int> fillers;
    FullPort() {
        ::listen(fd, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        for (int i = 0; i < 3; ++i) {
            int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            fillers.push_back(c);
        }
        // Once the first filler is connected the queue (one entry for a backlog of 0) is full.
        pollfd first{fillers[0], POLLOUT, 0};
        (void)::poll(&first, 1, 2000);
    }
    ~FullPort() {
        for (int c : fillers) ::close(c);
    }
};

TEST(WsConnect, EachStepHasADeadline) {
    SilentPort silent;
    FullPort full;
    ws::Limits limits;
    limits.connect = 300ms;
    limits.tls_handshake = 300ms;
    limits.upgrade = 300ms;
    const std::pair<std::string, std::string> cases[] = {
        {"ws://127.0.0.1:" + std::to_string(full.port) + "/", "TCP connect timed out after 300ms"},
        {"ws://127.0.0.1:" + std::to_string(silent.port) + "/", "WebSocket upgrade timed out after 300ms"},
        {"wss://127.0.0.1:" + std::to_string(silent.port) + "/", "TLS handshake timed out after 300ms"},
    };
    Runner runner;
    for (const auto& [url, error] : cases) {
        auto strand = asio::make_strand(runner.executor());
        auto started = std::chrono::steady_clock::now();
        auto done = asio::co_spawn(strand, connect_with(url, limits), asio::use_future);
        ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << url;
        auto result = done.get();
        ASSERT_FALSE(result.conn) << url;
        EXPECT_EQ(result.error, error);
        EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
    }
}

// A peer that takes one connection, reads what the client sends first (the whole upgrade request, or the TLS
// client hello), writes `answer` and closes, reading on until the client has closed too so that nothing unread turns
// the close into a reset.
struct OneAnswerPeer : SilentPort {
    std::thread thread;
    explicit OneAnswerPeer(std::string answer, bool whole_request)
        : thread([this, answer = std::move(answer), whole_request] { serve(answer, whole_request); }) {}
    ~OneAnswerPeer() { thread.join(); }

    void serve(const std::string& answer, bool whole_request) const {
        pollfd listening{fd, POLLIN, 0};
        if (::poll(&listening, 1, 10000) != 1) return;
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        std::string got;
        char buf[4096];
        pollfd conn{c, POLLIN, 0};
        while (::poll(&conn, 1, 10000) == 1) {
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
            if (!whole_request || got.find("\r\n\r\n") != std::string::npos) break;
        }
        if (!answer.empty()) (void)::write(c, answer.data(), answer.size());
        ::shutdown(c, SHUT_WR);
        while (::poll(&conn, 1, 10000) == 1 && ::read(c, buf, sizeof buf) > 0) {
        }
        ::close(c);
    }
};

// Each step of the connection that fails says which it was: "End of file" alone does not tell TCP from TLS from
// the upgrade.
TEST(WsConnect, AFailedStepNamesItself) {
    uint16_t refusing = 0;
    {
        SilentPort bound;  // the port is free again once this closes: a connect there is refused
        refusing = bound.port;
    }
    const std::string refused_authority = "127.0.0.1:" + std::to_string(refusing);
    struct Case {
        std::string scheme, answer;
        bool whole_request;
        std::string error;
    } cases[] = {
        {"ws", "", true, "WebSocket upgrade: end of stream"},
        {"ws", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", true,
         "WebSocket upgrade: The WebSocket handshake was declined by the remote peer (HTTP 403 Forbidden)"},
        {"ws", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true,
         "WebSocket upgrade: The WebSocket handshake was declined by the remote peer (HTTP 200 OK)"},
        {"ws", "SSH-2.0-OpenSSH_9.2\r\n\r\n", true, "WebSocket upgrade: bad version"},
        {"wss", "", false, "TLS handshake: stream truncated"},
        {"wss", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", false,
         "TLS handshake: wrong version number (SSL routines)"},
    };
    Runner runner;
    {
        auto strand = asio::make_strand(runner.executor());
        auto done = asio::co_spawn(strand, connect_with("ws://" + refused_authority + "/", {}), asio::use_future);
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(done.get().error, "TCP connect to " + refused_authority + ": Connection refused");
    }
    for (const auto& c : cases) {
        OneAnswerPeer peer(c.answer, c.whole_request);
        const std::string url = c.scheme + "://127.0.0.1:" + std::to_string(peer.port) + "/api/agents/connect";
        auto strand = asio::make_strand(runner.executor());
        auto done = asio::co_spawn(strand, connect_with(url, {}), asio::use_future);
        ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << url;
        auto result = done.get();
        EXPECT_FALSE(result.conn) << url;
        EXPECT_EQ(result.error, c.error) << c.answer;
    }
}

asio::awaitable<ws::ReadOutcome> read_one(std::shared_ptr<ws::Connection> conn) { co_return co_await conn->read(); }

// A peer that answers no ping is dropped after the idle limit; one that answers stays however long it is quiet.
TEST(WsConnect, ASilentLinkIsDroppedAndALiveOneKept) {
    ws::Limits limits;
    limits.idle = 400ms;
    Runner runner;
    {
        testing::WsServer::Options raw;
        raw.raw_frames = true;  // no pong
        testing::WsServer server(nullptr, raw);
        auto strand = asio::make_strand(runner.executor());
        auto conn = asio::co_spawn(strand, connect_with(endpoint(server.url()), limits), asio::use_future).get();
        ASSERT_TRUE(conn.conn) << conn.error;
        auto read = asio::co_spawn(strand, read_one(conn.conn), asio::use_future);
        ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
        auto outcome = read.get();
        EXPECT_EQ(outcome.kind, ws::ReadOutcome::Kind::error);
        EXPECT_EQ(outcome.error, "connection timed out: nothing received from the server for 400ms");
        EXPECT_TRUE(conn.conn->given_up());
        // The ping went out at half the limit.
        ASSERT_TRUE(server.wait_connections(1, 1s));
        bool pinged = false;
        for (const auto& f : server.connection(0)->frames()) pinged = pinged || f.opcode == 9;
        EXPECT_TRUE(pinged);
    }
    {
        testing::WsServer server([](testing::WsPeer& peer) {
            // Silent for three idle limits, a ping at each half answered.
            if (peer.wait_pings(6, 10s)) peer.send_text("still here");
        });
        auto strand = asio::make_strand(runner.executor());
        auto conn = asio::co_spawn(strand, connect_with(endpoint(server.url()), limits), asio::use_future).get();
        ASSERT_TRUE(conn.conn) << conn.error;
        auto read = asio::co_spawn(strand, read_one(conn.conn), asio::use_future);
        ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
        auto outcome = read.get();
        ASSERT_EQ(outcome.kind, ws::ReadOutcome::Kind::message) << outcome.error;
        EXPECT_EQ(outcome.message.data, "still here");
        EXPECT_FALSE(conn.conn->given_up());
        conn.conn->close();
    }
}

// The link is judged while nobody reads, as while the session is busy with one message: a server that answers no
// ping is given up on all the same (its connection closed, and the next read says why), and one whose words wait
// unread is heard, though it answers no ping either.
TEST(WsConnect, ALinkIsJudgedWhileNobodyReads) {
    ws::Limits limits;
    limits.idle = 400ms;
    Runner runner;
    struct Case {
        const char* name;
        bool speaks;  // the server keeps sending words; neither answers a ping
    };
    for (const Case& c : {Case{"a silent server", false}, Case{"a server that keeps speaking", true}}) {
        SCOPED_TRACE(c.name);
        testing::WsServer::Options raw;
        raw.raw_frames = true;  // no pong
        testing::WsServer server(
            [&c](testing::WsPeer& peer) {
                while (c.speaks && !peer.ended()) {
                    peer.send_text("still here");
                    std::this_thread::sleep_for(100ms);
                }
            },
            raw);
        auto strand = asio::make_strand(runner.executor());
        auto conn = asio::co_spawn(strand, connect_with(endpoint(server.url()), limits), asio::use_future).get();
        ASSERT_TRUE(conn.conn) << conn.error;
        ASSERT_TRUE(server.wait_connections(1, 1s));
        // Three idle limits without a read: the silent server's connection is closed within them.
        EXPECT_EQ(server.connection(0)->wait_ended(1200ms), !c.speaks);
        auto read = asio::co_spawn(strand, read_one(conn.conn), asio::use_future);
        ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
        auto outcome = read.get();
        if (c.speaks) {
            ASSERT_EQ(outcome.kind, ws::ReadOutcome::Kind::message) << outcome.error;
            EXPECT_EQ(outcome.message.data, "still here");
        } else {
            EXPECT_EQ(outcome.kind, ws::ReadOutcome::Kind::error);
            EXPECT_EQ(outcome.error, "connection timed out: nothing received from the server for 400ms");
        }
        conn.conn->close();
    }
}

// What a client saw of a link it wrote to while its read waited.
struct Exchange {
    Status wrote;                          // the writes' outcome
    std::optional<ws::ReadOutcome> read;   // the read's outcome, none while it still waits
};

// Writes `frames` frames of 64 KiB while a read waits, then gives the read `settle` to end.
asio::awaitable<Exchange> write_while_reading(std::shared_ptr<ws::Connection> conn, size_t frames,
                                              std::chrono::milliseconds settle) {
    auto read = std::make_shared<std::optional<ws::ReadOutcome>>();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [conn, read]() -> asio::awaitable<void> {
        for (;;) {
            ws::ReadOutcome outcome = co_await conn->read();
            if (outcome.kind == ws::ReadOutcome::Kind::message && outcome.message.kind != ws::Message::Kind::close)
                continue;
            *read = std::move(outcome);
            co_return;
        }
    }, asio::detached);
    Exchange out;
    const std::string frame(64 * 1024, 'w');
    for (size_t i = 0; i < frames && out.wrote.ok(); ++i) out.wrote = co_await conn->write_text(frame);
    asio::steady_timer timer(ex, settle);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    out.read = *read;
    co_return out;
}

// A link is alive while bytes move either way: writes that the server keeps taking, however slowly and however
// long it says nothing, keep it; writes it takes none of end it, however often it speaks.
TEST(WsConnect, ALinkIsAliveWhileBytesMoveEitherWay) {
    ws::Limits limits;
    limits.idle = 400ms;
    limits.write_stall = 400ms;
    Runner runner;
    {
        SCOPED_TRACE("a server that reads slowly and says nothing");
        testing::WsServer server;
        testing::ThrottleRelay relay(server.port(), 1 << 20);  // 2 MiB take two seconds, five idle limits
        auto strand = asio::make_strand(runner.executor());
        auto conn = asio::co_spawn(strand, connect_with(endpoint(relay.url()), limits), asio::use_future).get();
        ASSERT_TRUE(conn.conn) << conn.error;
        auto done = asio::co_spawn(strand, write_while_reading(conn.conn, 32, 500ms), asio::use_future);
        ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
        auto exchange = done.get();
        EXPECT_TRUE(exchange.wrote.ok()) << exchange.wrote.error().chain_text();
        EXPECT_FALSE(exchange.read) << exchange.read->error;
        ASSERT_TRUE(server.wait_connections(1, 1s));
        EXPECT_TRUE(server.connection(0)->wait_frames(32, 5s));
        conn.conn->close();
    }
    {
        SCOPED_TRACE("a server that stops reading and keeps speaking");
        testing::WsServer server([](testing::WsPeer& peer) {
            peer.stop_reading();
            while (!peer.ended()) {
                peer.send_text("still here");
                std::this_thread::sleep_for(100ms);
            }
        });
        auto strand = asio::make_strand(runner.executor());
        auto conn = asio::co_spawn(strand, connect_with(endpoint(server.url()), limits), asio::use_future).get();
        ASSERT_TRUE(conn.conn) << conn.error;
        // More than every buffer on the way holds.
        auto done = asio::co_spawn(strand, write_while_reading(conn.conn, 512, 500ms), asio::use_future);
        ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
        auto exchange = done.get();
        const std::string stalled = "connection timed out: the server took no data for 400ms";
        ASSERT_FALSE(exchange.wrote.ok());
        EXPECT_EQ(exchange.wrote.error().chain_text(), stalled);
        ASSERT_TRUE(exchange.read);
        EXPECT_EQ(exchange.read->kind, ws::ReadOutcome::Kind::error);
        EXPECT_EQ(exchange.read->error, stalled);
        EXPECT_TRUE(exchange.read->write_stalled);
        EXPECT_TRUE(conn.conn->given_up());
    }
}


// What a call on the connection gives, run on its strand.
template <class F>
auto on_strand(const asio::any_io_executor& strand, F f) {
    return asio::co_spawn(strand, [f]() mutable -> asio::awaitable<decltype(f())> { co_return f(); },
                          asio::use_future)
        .get();
}

// A message written is the server's only once its TCP has acknowledged every byte: behind a relay that reads
// nothing, the long one stays undelivered though the short one before it is; once the relay reads, it is delivered.
// A link the agent closes counts what the close handshake acknowledged, though the library's teardown has closed
// the socket by then (it used to keep what the kernel said before, and the last messages counted undelivered).
TEST(WsConnect, AMessageIsDeliveredOnceTheServersTcpAcknowledgedAllOfIt) {
    Runner runner;
    testing::WsServer server;
    testing::ThrottleRelay relay(server.port(), 64u << 20);
    auto strand = asio::make_strand(runner.executor());
    auto conn = asio::co_spawn(strand, connect_with(endpoint(relay.url()), {}), asio::use_future).get().conn;
    ASSERT_TRUE(conn);
    // The message's ticket, 0 when it could not be queued.
    auto tracked = [&](std::string text) {
        return on_strand(strand, [conn, text] {
            Result<uint64_t> ticket = conn->queue_tracked_text(text);
            return ticket.ok() ? *ticket : uint64_t{0};
        });
    };
    auto delivered = [&] { return on_strand(strand, [conn] { return conn->delivered(); }); };
    auto flush = [conn]() -> asio::awaitable<Status> { co_return co_await conn->flush(); };

    const uint64_t shorter = tracked("short");
    ASSERT_NE(shorter, 0u);
    ASSERT_TRUE(asio::co_spawn(strand, flush(), asio::use_future).get().ok());
    ASSERT_TRUE(testing::poll_until([&] { return delivered() == shorter; }, 10s, 5ms));
    relay.set_rate(0);
    const uint64_t longer = tracked(std::string(256 * 1024, 'l'));  // far more than the relay's side takes unread
    EXPECT_GT(longer, shorter);
    auto flushing = asio::co_spawn(strand, flush(), asio::use_future);
    ASSERT_TRUE(testing::poll_until([&] { return relay.pending_up() > 0; }, 10s, 5ms));
    EXPECT_EQ(delivered(), shorter);
    relay.set_rate(64u << 20);
    ASSERT_EQ(flushing.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(flushing.get().ok());
    EXPECT_TRUE(testing::poll_until([&] { return delivered() == longer; }, 10s, 5ms)) << delivered();

    const uint64_t last = tracked("the last");
    EXPECT_GT(last, longer);
    auto closing = [conn]() -> asio::awaitable<uint64_t> {
        Status flushed = co_await conn->flush();
        EXPECT_TRUE(flushed.ok());
        co_await conn->close_gracefully(5s);
        co_return conn->delivered();
    };
    EXPECT_EQ(asio::co_spawn(strand, closing(), asio::use_future).get(), last);
}

}  // namespace
}  // namespace tarq
