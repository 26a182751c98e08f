// One session in-process against a loopback WebSocket server, with a manual clock for the hours-long timers, and
// the outbound pump on a real connection.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "session/outbound.hpp"
#include "session/session.hpp"
#include "testing/fake_clock.hpp"
#include "testing/runner.hpp"
#include "testing/sandbox.hpp"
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
    EXPECT_THROW((void)done.get(), std::runtime_error);  // the run loop turns it into a failed session
    EXPECT_TRUE(peer->wait_ended(5s));                   // and the old connection is gone before the next one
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

asio::awaitable<std::shared_ptr<ws::Connection>> open(std::string url) {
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
    auto helpers = std::make_shared<HelperRegistry>();
    std::shared_ptr<remote_helper::HelperFate> s1_fate;
    for (const char* id : {"s1", "s2", "s3"}) {
        remote_helper::HelperHandle handle;
        if (std::string_view(id) == "s1") s1_fate = handle.fate;
        ASSERT_EQ(helpers->finish_start(std::move(handle), id, helpers->begin_start(id).turn).outcome,
                  HelperRegistry::Finished::Outcome::registered);
    }
    s1_fate->close_queued = true;  // as its reader marks it before sending the close
    // s3's entry is a newer helper that replaced the one whose close is on its way: it serves on.
    auto [tx, rx] = make_outbound_queue();
    auto pump = asio::co_spawn(
        strand, outbound_pump(std::move(rx), socket, helpers, std::make_shared<Undelivered>(nullptr)), asio::use_future);

    for (const char* id : {"s1", "nope", "s3"}) {
        AgentMessage closed{AgentMessage::RemoteDesktopClosed{"dev", id, CloseReason::AgentClosed, {}, Envelope{}}};
        ASSERT_TRUE(tx.send_blocking(std::move(closed)).ok());
    }
    ASSERT_TRUE(server.wait_connections(1, 5s));
    auto peer = server.connection(0);
    ASSERT_TRUE(peer->wait_frames(3, 5s));
    EXPECT_EQ(types(peer->frames()),
              (std::vector<std::string>{"remote_desktop_closed", "remote_desktop_closed", "remote_desktop_closed"}));
    EXPECT_FALSE(helpers->hosts("s1"));
    EXPECT_TRUE(helpers->hosts("s2"));
    EXPECT_TRUE(helpers->hosts("s3"));

    // Every sender gone and the queue drained: the pump ends.
    tx.reset();
    EXPECT_EQ(pump.wait_for(5s), std::future_status::ready);
}

// What of a link the server may not have is handed on once the link is over, each message once: the results
// written and not acknowledged first, in the order they were written, then what never left.
TEST(Undelivered, HandsOnWhatTheServerMayNotHaveOnce) {
    struct Step {
        enum Kind { written, delivered, never_left, settle } kind;
        uint64_t ticket = 0;
        std::string label;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> handed_on;
    };
    const std::vector<Case> cases = {
        {"what the server acknowledged is forgotten",
         {{Step::written, 1, "a"}, {Step::written, 2, "b"}, {Step::written, 3, "c"}, {Step::delivered, 1, ""},
          {Step::settle, 2, ""}},
         {"c"}},
        {"the unacknowledged come before what never left, whenever it came",
         {{Step::never_left, 0, "x"}, {Step::written, 1, "a"}, {Step::never_left, 0, "y"}, {Step::written, 2, "b"},
          {Step::settle, 0, ""}},
         {"a", "b", "x", "y"}},
        {"once settled, what comes goes straight on, and a second settling hands on nothing",
         {{Step::written, 1, "a"}, {Step::settle, 0, ""}, {Step::never_left, 0, "z"}, {Step::settle, 0, ""}},
         {"a", "z"}},
        {"an earlier ticket acknowledged again changes nothing",
         {{Step::written, 1, "a"}, {Step::written, 2, "b"}, {Step::delivered, 2, ""}, {Step::delivered, 1, ""},
          {Step::settle, 1, ""}},
         {}},
        {"never settled (the link went unseen): all of it, as not delivered",
         {{Step::written, 1, "a"}, {Step::never_left, 0, "x"}, {Step::delivered, 0, ""}},
         {"a", "x"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> handed_on;
        {
            Undelivered undelivered([&](AgentMessage m) {
                handed_on.push_back(m.get<AgentMessage::Telemetry>()->device_id);
            });
            for (const auto& step : c.steps) {
                switch (step.kind) {
                    case Step::written: undelivered.written(step.ticket, quick(step.label, "telemetry")); break;
                    case Step::delivered: undelivered.delivered(step.ticket); break;
                    case Step::never_left: undelivered.never_left(quick(step.label, "telemetry")); break;
                    case Step::settle: undelivered.settle(step.ticket); break;
                }
            }
        }
        EXPECT_EQ(handed_on, c.handed_on) << c.name;
    }
}

TEST(OutboundPump, AWriteFailureEndsThePumpAndLaterSendsFail) {
    testing::WsServer server;
    Runner runner;
    auto strand = asio::make_strand(runner.executor());
    auto socket = asio::co_spawn(strand, open(agent_connect_url(server.url())), asio::use_future).get();
    ASSERT_TRUE(socket);
    auto [tx, rx] = make_outbound_queue();
    auto pump = asio::co_spawn(strand, outbound_pump(std::move(rx), socket, std::make_shared<HelperRegistry>(),
                                                           std::make_shared<Undelivered>(nullptr)),
                               asio::use_future);
    socket->close();  // the connection is gone under the pump
    ASSERT_TRUE(tx.send_blocking(quick("dev", "telemetry")).ok());
    EXPECT_EQ(pump.wait_for(5s), std::future_status::ready);
    auto later = tx.send_blocking(quick("dev", "telemetry"));
    EXPECT_FALSE(later.ok());
    EXPECT_TRUE(tx.is_closed());
}

}  // namespace
}  // namespace tarq::run
