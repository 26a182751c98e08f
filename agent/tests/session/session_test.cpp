// One session in-process against a loopback WebSocket server, with a manual clock for the hours-long timers, and
// the outbound pump on a real connection.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "session/outbound.hpp"
#include "session/session.hpp"
#include "testing/fake_clock.hpp"
#include "testing/runner.hpp"
#include "testing/sandbox.hpp"
#include "testing/throttle_relay.hpp"
#include "testing/ws_server.hpp"

namespace tarq::run {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

using testing::Runner;

AgentMessage quick(const std::string& id, std::string_view type) {
    if (type == "inventory") return AgentMessage{AgentMessage::Inventory{id, {}, {}, {}, {}, Envelope{}}};
    if (type == "os_users") return AgentMessage{AgentMessage::OsUsers{id, {}, Envelope{}}};
    if (type == "patch_scan") return AgentMessage{AgentMessage::PatchScan{id, {}, Envelope{}}};
    return AgentMessage{AgentMessage::Telemetry{id, {}, Envelope{}}};
}

const Collectors kQuick{
    []() -> asio::awaitable<RemoteDesktopCapabilities> { co_return RemoteDesktopCapabilities{}; },
    [](const std::string& id) { return quick(id, "inventory"); },
    [](const std::string& id) { return quick(id, "os_users"); },
    [](const std::string& id) { return quick(id, "patch_scan"); },
    [](const std::string& id) { return quick(id, "telemetry"); },
};

std::vector<std::string> types(const std::vector<testing::WsFrame>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(f.type());
    return out;
}

TEST(RunSession, LongTimersFireAtTheirHashedOffsets) {
    testing::Sandbox sandbox;
    auto fake = std::make_shared<testing::FakeClock>();
    testing::FakeClock& clock = *fake;
    testing::WsServer server;
    AgentConfig config;
    config.server_url = server.url();  // device id "": telemetry after 78 s, inventory and patch scan after 21628 s
    std::filesystem::path path = sandbox.dir() / "agent.toml";
    Runner runner;
    SessionOptions options{fake, kQuick};
    auto done = runner.start(run_session(path, config, options));

    ASSERT_TRUE(server.wait_connections(1, 5s));
    auto peer = server.connection(0);
    ASSERT_TRUE(peer->wait_frames(4, 5s));
    ASSERT_TRUE(clock.wait_armed(1, 5s));  // the session waits for its next report deadline
    clock.advance(77s);  // heartbeat due (5 s), telemetry not yet (78 s)
    ASSERT_TRUE(peer->next_of_type("heartbeat", 5s));
    clock.advance(1s);
    ASSERT_TRUE(peer->next_of_type("telemetry", 5s));
    // Nothing came between the heartbeat and the telemetry: the telemetry was not sent at 77 s.
    EXPECT_EQ(types(peer->frames()), (std::vector<std::string>{"hello", "inventory", "os_users", "patch_scan",
                                                               "heartbeat", "telemetry"}));
    clock.advance(21628s - 78s);  // every timer due at once, served in a random order
    ASSERT_TRUE(peer->wait_frames(11, 5s));
    // A marker: the heartbeat of the next period. Frames leave in order, so once it is here every report the late
    // ticks produced is here too.
    clock.advance(10s);
    ASSERT_TRUE(peer->wait_frames(12, 5s));
    // Served late on the manual clock, each timer fired once, not once per missed period.
    auto all = types(peer->frames());
    EXPECT_EQ(std::count(all.begin(), all.end(), "telemetry"), 2);
    EXPECT_EQ(std::count(all.begin(), all.end(), "heartbeat"), 3);
    EXPECT_EQ(std::count(all.begin(), all.end(), "patch_scan"), 2);
    EXPECT_EQ(std::count(all.begin(), all.end(), "inventory"), 2);
    EXPECT_EQ(all.size(), 12u);
    EXPECT_EQ(all.back(), "heartbeat");

    peer->close();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(done.get().ok());  // a server close is a clean end
}

TEST(RunSession, ConnectFailureNamesTheConfiguredUrl) {
    AgentConfig config;
    config.server_url = "http://127.0.0.1:1/";
    Runner runner;
    SessionOptions options{std::make_shared<testing::FakeClock>(), kQuick};
    auto done = runner.start(run_session("x", config, options));
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    auto s = done.get();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().outermost(), "connecting to http://127.0.0.1:1/");
    // A scheme other than ws or wss fails at the connect step, not while the request is built.
    config.server_url = "ftp://host";
    auto bad = runner.start(run_session("x", config, options));
    ASSERT_EQ(bad.wait_for(5s), std::future_status::ready);
    auto scheme = bad.get();
    ASSERT_FALSE(scheme.ok());
    EXPECT_EQ(scheme.error().outermost(), "connecting to ftp://host");
    EXPECT_EQ(scheme.error().chain_text(), "connecting to ftp://host: URL scheme not supported");
    config.server_url = "";
    auto empty = runner.start(run_session("x", config, options));
    ASSERT_EQ(empty.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(empty.get().error().outermost(), "building WS request");
}

TEST(RunSession, AThrowingCollectorStillClosesTheConnection) {
    auto fake = std::make_shared<testing::FakeClock>();
    testing::FakeClock& clock = *fake;
    testing::WsServer server;
    AgentConfig config;
    config.server_url = server.url();  // device id "": telemetry after 78 s
    Collectors throwing = kQuick;
    throwing.telemetry = [](const std::string&) -> AgentMessage { throw std::runtime_error("collector broke"); };
    Runner runner;
    SessionOptions options{fake, throwing};
    auto done = runner.start(run_session("x", config, options));
    ASSERT_TRUE(server.wait_connections(1, 5s));
    auto peer = server.connection(0);
    ASSERT_TRUE(peer->wait_frames(4, 5s));
    ASSERT_TRUE(clock.wait_armed(1, 5s));
    clock.advance(78s);
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_THROW(done.get(), std::runtime_error);  // the run loop turns it into a failed session
    EXPECT_TRUE(peer->wait_ended(5s));             // and the old connection is gone before the next one
}

// A session made in a scope that ends before it runs: what it reads is its own, not the scope's.
asio::awaitable<Status> run_session_of_a_scope_gone(std::string url, std::shared_ptr<testing::FakeClock> clock) {
    std::optional<asio::awaitable<Status>> task;
    {
        AgentConfig config;
        config.server_url = url + "/" + std::string(200, '/');  // long enough to live on the heap
        std::filesystem::path path = "/nowhere/" + std::string(200, 'p');
        Collectors quick = kQuick;
        task.emplace(run_session(path, config, SessionOptions{clock, quick}));
        config.server_url.assign(config.server_url.size(), 'x');
    }
    co_return co_await std::move(*task);
}

TEST(RunSession, WhatItReadsOutlivesTheCallersScope) {
    testing::WsServer server;
    auto clock = std::make_shared<testing::FakeClock>();
    Runner runner;
    auto done = runner.start(run_session_of_a_scope_gone(server.url(), clock));
    clock.reset();  // the session holds its own share
    ASSERT_TRUE(server.wait_connections(1, 5s));
    auto peer = server.connection(0);
    ASSERT_TRUE(peer->wait_frames(4, 5s));
    peer->close();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(done.get().ok());
}

asio::awaitable<std::shared_ptr<ws::Connection>> open(const std::string& url) {
    auto request = ws::parse_request(url);
    auto conn = co_await ws::connect(*request);
    co_return conn.ok() ? std::move(conn).value() : nullptr;
}

TEST(OutboundPump, ClosedSessionDropsItsHelperEntryBeforeTheFrameIsWritten) {
    testing::WsServer server;
    Runner runner;
    auto strand = asio::make_strand(runner.executor());
    auto socket = asio::co_spawn(strand, open(agent_connect_url(server.url())), asio::use_future).get();
    ASSERT_TRUE(socket);
    auto helpers = std::make_shared<HelperTable>();
    helpers->map["s1"] = {};
    helpers->map["s1"].fate->close_queued = true;  // as its reader marks it before sending the close
    helpers->map["s2"] = {};
    // s3's entry is a newer helper that replaced the one whose close is on its way: it serves on.
    helpers->map["s3"] = {};
    auto [tx, rx] = bounded_queue::make<AgentMessage>(kOutboundCapacity);
    auto pump = asio::co_spawn(strand, outbound_pump(std::move(rx), socket, helpers), asio::use_future);

    for (const char* id : {"s1", "nope", "s3"}) {
        AgentMessage closed{AgentMessage::RemoteDesktopClosed{"dev", id, CloseReason::AgentClosed, {}, Envelope{}}};
        ASSERT_TRUE(tx.send_blocking(std::move(closed)).ok());
    }
    ASSERT_TRUE(server.wait_connections(1, 5s));
    auto peer = server.connection(0);
    ASSERT_TRUE(peer->wait_frames(3, 5s));
    EXPECT_EQ(types(peer->frames()),
              (std::vector<std::string>{"remote_desktop_closed", "remote_desktop_closed", "remote_desktop_closed"}));
    EXPECT_EQ(helpers->map.size(), 2u);
    EXPECT_EQ(helpers->map.count("s2"), 1u);
    EXPECT_EQ(helpers->map.count("s3"), 1u);

    // Every sender gone and the queue drained: the pump ends.
    tx.reset();
    EXPECT_EQ(pump.wait_for(5s), std::future_status::ready);
}

TEST(OutboundPump, AWriteFailureEndsThePumpAndLaterSendsFail) {
    testing::WsServer server;
    Runner runner;
    auto strand = asio::make_strand(runner.executor());
    auto socket = asio::co_spawn(strand, open(agent_connect_url(server.url())), asio::use_future).get();
    ASSERT_TRUE(socket);
    auto [tx, rx] = bounded_queue::make<AgentMessage>(kOutboundCapacity);
    auto pump = asio::co_spawn(strand, outbound_pump(std::move(rx), socket, std::make_shared<HelperTable>()),
                               asio::use_future);
    socket->close();  // the connection is gone under the pump
    ASSERT_TRUE(tx.send_blocking(quick("dev", "telemetry")).ok());
    EXPECT_EQ(pump.wait_for(5s), std::future_status::ready);
    auto later = tx.send_blocking(quick("dev", "telemetry"));
    EXPECT_FALSE(later.ok());
    EXPECT_TRUE(tx.is_closed());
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
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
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
        auto conn = asio::co_spawn(strand, connect_with(agent_connect_url(server.url()), limits), asio::use_future).get();
        ASSERT_TRUE(conn.conn) << conn.error;
        auto read = asio::co_spawn(strand, read_one(conn.conn), asio::use_future);
        ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
        auto outcome = read.get();
        EXPECT_EQ(outcome.kind, ws::ReadOutcome::Kind::error);
        EXPECT_EQ(outcome.error, "connection timed out: nothing received from the server for 400ms");
        // The ping went out at half the limit.
        ASSERT_TRUE(server.wait_connections(1, 1s));
        bool pinged = false;
        for (const auto& f : server.connection(0)->frames()) pinged = pinged || f.opcode == 9;
        EXPECT_TRUE(pinged);
    }
    {
        testing::WsServer server([](testing::WsPeer& peer) {
            std::this_thread::sleep_for(1200ms);  // three idle limits of silence, pings answered
            peer.send_text("still here");
        });
        auto strand = asio::make_strand(runner.executor());
        auto conn = asio::co_spawn(strand, connect_with(agent_connect_url(server.url()), limits), asio::use_future).get();
        ASSERT_TRUE(conn.conn) << conn.error;
        auto read = asio::co_spawn(strand, read_one(conn.conn), asio::use_future);
        ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
        auto outcome = read.get();
        ASSERT_EQ(outcome.kind, ws::ReadOutcome::Kind::message) << outcome.error;
        EXPECT_EQ(outcome.message.data, "still here");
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
        auto conn = asio::co_spawn(strand, connect_with(agent_connect_url(relay.url()), limits), asio::use_future).get();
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
        auto conn = asio::co_spawn(strand, connect_with(agent_connect_url(server.url()), limits), asio::use_future).get();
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
    }
}

}  // namespace
}  // namespace tarq::run
