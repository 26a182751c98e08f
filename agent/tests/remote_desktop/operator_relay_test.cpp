// The test server's operator side without a browser: a scripted operator page on the operator WebSocket and a
// scripted agent on the agent socket, with the hub relaying between them.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "tarq/agent_message.hpp"
#include "tarq/wire/json.hpp"
#include "hub_client.hpp"
#include "testing/operator_hub.hpp"
#include "ws_test_client.hpp"

namespace tarq {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
constexpr auto kRelayWait = 5s;

// A server message wrapped for the operator socket.

struct OperatorRelay : ::testing::Test {
    OperatorRelay() {
        testing::OperatorHub::Options options;
        options.log = [this](const std::string& direction, const std::string& text) {
            std::lock_guard lock(log_mutex);
            log.push_back(direction + " " + text);
        };
        hub = std::make_unique<testing::OperatorHub>(std::move(options));
    }
    std::string agent_url() const { return "ws" + hub->url().substr(4) + "/api/agents/connect"; }
    std::string page_url() const { return testing::operator_socket_url(hub->page_url()); }
    uint16_t port() const { return testing::port_of(hub->url()); }

    // A device enrolled at the hub.
    testing::Enrolled enrolled() {
        auto device = testing::enroll_at(port());
        EXPECT_TRUE(device);
        return device.value_or(testing::Enrolled{});
    }
    // A scripted agent of that device that said hello and got its welcome.
    std::unique_ptr<testing::WsTestClient> agent(const testing::Enrolled& device,
                                                 std::vector<std::string> transports = {"relay"}) {
        auto a = std::make_unique<testing::WsTestClient>(agent_url());
        EXPECT_TRUE(a->connected());
        a->send(testing::hello(device, std::move(transports)));
        EXPECT_TRUE(a->next_of_type("welcome"));
        return a;
    }
    size_t log_lines_with(const std::string& text) {
        std::lock_guard lock(log_mutex);
        return static_cast<size_t>(std::count_if(log.begin(), log.end(),
                                                 [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }

    std::mutex log_mutex;
    std::vector<std::string> log;
    std::unique_ptr<testing::OperatorHub> hub;
};

TEST_F(OperatorRelay, PageListsTheAgentsThatSaidHelloUntilTheyLeave) {
    testing::WsTestClient page(page_url());
    ASSERT_TRUE(page.connected());
    auto first = page.next_of_type("agents");
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->find("agents")->as_array().empty());

    const auto device = enrolled();
    auto a = agent(device, {"webrtc", "webcodecs", "relay"});
    auto listed = page.next_of_type("agents");
    ASSERT_TRUE(listed);
    const auto& agents = listed->find("agents")->as_array();
    ASSERT_EQ(agents.size(), 1u);
    EXPECT_EQ(testing::text_of(agents[0], "device_id"), device.device_id);
    EXPECT_EQ(testing::text_of(agents[0], "agent_version"), "9.9.9");
    ASSERT_EQ(agents[0].find("transports")->as_array().size(), 3u);
    EXPECT_EQ(agents[0].find("transports")->as_array()[1].as_string(), "webcodecs");
    ASSERT_TRUE(hub->wait_agents(1, kRelayWait));

    // A page that connects later gets the list at once.
    testing::WsTestClient late(page_url());
    auto seen = late.next_of_type("agents");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->find("agents")->as_array().size(), 1u);

    a.reset();
    auto gone = page.next_of_type("agents");
    ASSERT_TRUE(gone);
    EXPECT_TRUE(gone->find("agents")->as_array().empty());
}

TEST_F(OperatorRelay, OrdersReachTheAgentAndItsRepliesReachThePage) {
    testing::WsTestClient page(page_url());
    ASSERT_TRUE(page.next_of_type("agents"));
    const auto device_b = enrolled(), device_a = enrolled();
    const std::string dev_a = device_a.device_id;
    auto other = agent(device_b);
    auto a = agent(device_a);
    ASSERT_TRUE(hub->wait_agents(2, kRelayWait));

    // Sent on in the server's own spelling (defaults filled), to the agent named only.
    page.send(testing::send_frame(dev_a,
                                  R"({"type":"remote_desktop_relay_request","session_id":"op-1","target_width":640,)"
                                  R"("target_height":360,"target_fps":15})"));
    auto order = a->next_of_type("remote_desktop_relay_request");
    ASSERT_TRUE(order);
    EXPECT_EQ(testing::text_of(*order, "session_id"), "op-1");
    EXPECT_EQ(testing::text_of(*order, "linux_capture_backend"), "auto");
    EXPECT_EQ(order->find("target_width")->as_u64(), 640u);
    page.send(testing::send_frame(dev_a, R"({"type":"remote_desktop_input","session_id":"op-1","events":[)"
                                  R"({"kind":"pointer_move","x":16384,"y":32768},{"kind":"clipboard_set","text":"hi"}]})"));
    auto input = a->next_of_type("remote_desktop_input");
    ASSERT_TRUE(input);
    ASSERT_EQ(input->find("events")->as_array().size(), 2u);
    EXPECT_EQ(input->find("events")->as_array()[0].find("x")->as_u64(), 16384u);
    page.send(testing::send_frame(dev_a,
                                  R"({"type":"remote_desktop_close","session_id":"op-1","reason":"operator_closed"})"));
    ASSERT_TRUE(a->next_of_type("remote_desktop_close"));
    EXPECT_FALSE(other->next_of_type("remote_desktop_relay_request", 300ms));

    // Every agent message but the hello comes to the page, wrapped with the agent's device id.
    constexpr int kFrames = 40;
    for (int i = 0; i < kFrames; ++i) {
        AgentMessage::RemoteDesktopFrame f{dev_a, "op-1", 640, 360, "jpeg", "AAAA" + std::to_string(i), Envelope{}};
        a->send(AgentMessage{std::move(f)}.to_json());
    }
    a->send(AgentMessage{AgentMessage::RemoteDesktopClosed{dev_a, "op-1", CloseReason::OperatorClosed, {}, Envelope{}}}
                .to_json());
    int frames = 0;
    for (; frames < kFrames; ++frames) {
        auto relayed = page.next_of_type("agent_message");
        ASSERT_TRUE(relayed) << "after " << frames << " frames";
        EXPECT_EQ(testing::text_of(*relayed, "device_id"), dev_a);
        const auto* m = relayed->find("message");
        ASSERT_TRUE(m && m->is_object());
        ASSERT_EQ(testing::text_of(*m, "type"), "remote_desktop_frame");
        EXPECT_EQ(testing::text_of(*m, "data_base64"), "AAAA" + std::to_string(frames));
    }
    auto closed = page.next_of_type("agent_message");
    ASSERT_TRUE(closed);
    EXPECT_EQ(testing::text_of(*closed->find("message"), "type"), "remote_desktop_closed");

    // The pictures and the input are summed up in the log, not written one line each; the token never shows.
    EXPECT_LE(log_lines_with("remote_desktop_frame"), 2u);
    EXPECT_EQ(log_lines_with("remote_desktop_closed"), 1u);
    // An order is logged as the page sent it, without the members the agent's copy gains; a stream's count comes
    // at most every 10 s.
    EXPECT_EQ(log_lines_with(R"(operator -> {"type":"remote_desktop_relay_request","session_id":"op-1",)"
                             R"("target_width":640,"target_height":360,"target_fps":15})"),
              1u);
    EXPECT_EQ(log_lines_with("linux_capture_backend"), 0u);
    EXPECT_EQ(log_lines_with("agent -> remote_desktop_frame of session op-1: 1 (more are summed up every 10 s)"), 1u);
    EXPECT_EQ(log_lines_with(R"("type":"hello")"), 2u);
    EXPECT_EQ(log_lines_with(R"x({"type":"hello","device_token":"(not shown)")x"), 2u) << "each hello as JSON, its token left out";
    EXPECT_EQ(log_lines_with(device_a.device_token), 0u);
    EXPECT_EQ(log_lines_with(device_b.device_token), 0u);
}

TEST_F(OperatorRelay, HeartbeatsAreSummedUpAndOtherReportsShownEach) {
    const auto device = enrolled();
    auto a = agent(device);
    const std::string heartbeat = R"({"type":"heartbeat","device_id":")" + device.device_id + R"("})";
    const std::string users = R"({"type":"os_users","device_id":")" + device.device_id + R"(","users":[]})";
    for (int i = 0; i < 5; ++i) {
        a->send(heartbeat);
        a->send(users);
    }
    // The reports come in order: once the last is logged, so are the heartbeats before it.
    for (int i = 0; i < 100 && log_lines_with(R"("type":"os_users")") < 5; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(log_lines_with(R"("type":"os_users")"), 5u);
    EXPECT_EQ(log_lines_with(R"("type":"heartbeat")"), 0u);
    EXPECT_EQ(log_lines_with("agent -> heartbeat"), 1u);
    EXPECT_EQ(log_lines_with("agent -> heartbeat: 1 (more are summed up once a minute)"), 1u);
}

TEST_F(OperatorRelay, FramesThatCannotBeRelayedGetAnErrorAndReachNoAgent) {
    testing::WsTestClient page(page_url());
    ASSERT_TRUE(page.next_of_type("agents"));
    const auto device = enrolled();
    const std::string dev_a = device.device_id;
    auto a = agent(device);
    struct Case {
        std::string frame, error;
    } cases[] = {
        {"not json", "operator frames are"},
        {R"({"type":"hello"})", "operator frames are"},
        {testing::send_frame(dev_a, R"({"type":"reboot_everything"})"), "not a server message: unknown variant"},
        {testing::send_frame(dev_a, R"({"type":"remote_desktop_close","session_id":"s"})"),
         "not a server message: missing field `reason`"},
        {testing::send_frame("dev-Z", R"({"type":"remote_desktop_close","session_id":"s","reason":"operator_closed"})"),
         "no connected agent dev-Z"},
    };
    for (const auto& c : cases) {
        page.send(c.frame);
        auto error = page.next_of_type("error");
        ASSERT_TRUE(error) << c.frame;
        EXPECT_NE(testing::text_of(*error, "error").find(c.error), std::string::npos) << testing::text_of(*error, "error");
    }
    // The page's connection goes on: a good order still goes through, and nothing before it reached the agent.
    page.send(
        testing::send_frame(dev_a, R"({"type":"remote_desktop_close","session_id":"s","reason":"operator_closed"})"));
    ASSERT_TRUE(a->next_of_type("remote_desktop_close"));
    EXPECT_FALSE(a->next_of_type("reboot_everything", 200ms));
}

TEST_F(OperatorRelay, ServesThePageAndRefusesOperatorSocketsOfOtherOrigins) {
    std::string page = testing::raw_exchange(port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200")) << page.substr(0, 200);
    EXPECT_NE(page.find("Content-Type: text/html"), std::string::npos);
    EXPECT_NE(page.find("new WebSocket("), std::string::npos);
    EXPECT_NE(page.find("function tarqVideoDecoder"), std::string::npos);

    const auto device = enrolled();
    auto a = agent(device);
    // With the key of the page's address: only the origin decides.
    const std::string target = page_url().substr(page_url().find("/operator"));
    auto upgrade = [&](const std::string& origin) {
        return testing::raw_exchange(port(), testing::upgrade_request(port(), target, origin), 1s);
    };
    std::string foreign = upgrade("http://evil.example");
    EXPECT_TRUE(foreign.starts_with("HTTP/1.1 403")) << foreign;
    EXPECT_EQ(foreign.find(device.device_id), std::string::npos) << foreign;
    std::string own = upgrade("http://127.0.0.1:" + std::to_string(port()));
    EXPECT_NE(own.find("\"device_id\":\"" + device.device_id + "\""), std::string::npos) << own;
    EXPECT_EQ(log_lines_with("operator connection refused: origin \"http://evil.example\""), 1u);
}

}  // namespace
}  // namespace tarq
