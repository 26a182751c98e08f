// The test server's operator side without a browser: a scripted operator page on the operator WebSocket and a
// scripted agent on the agent socket, with the hub relaying between them.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <condition_variable>
#include <set>
#include <utility>
#include <deque>
#include <mutex>
#include <thread>

#include "tarq/agent_message.hpp"
#include "tarq/wire/json.hpp"
#include "hub_client.hpp"
#include "testing/operator_hub.hpp"
#include "testing/poll_until.hpp"
#include "ws_test_client.hpp"

namespace tarq {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
constexpr auto kRelayWait = 5s;

// An order of `type` that starts session `session` (with the members each kind needs).
std::string session_order(const std::string& type, const std::string& session) {
    std::string out = R"({"type":")" + type + R"(","session_id":")" + session + R"(","target_width":640,)" +
                      R"("target_height":360,"target_fps":15)";
    const std::string codec = R"("codec":{"codec":"h264_software","target_width":640,"target_height":360,"target_fps":15})";
    if (type == "remote_desktop_web_codecs_request") out += "," + codec;
    if (type == "remote_desktop_request") out += R"(,"sdp":"v=0\r\n",)" + codec;
    return out + "}";
}
std::string close_order(const std::string& session) {
    return R"({"type":"remote_desktop_close","session_id":")" + session + R"(","reason":"operator_closed"})";
}

// An operator page on a plain socket that reads only when told to, with a small receive buffer: a viewer on a busy
// machine that falls behind.
class SlowPage {
public:
    explicit SlowPage(const std::string& socket_url) {
        const auto port = testing::port_of(socket_url);
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 16 * 1024;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        const std::string target = socket_url.substr(socket_url.find("/operator"));
        const std::string request = testing::upgrade_request(port, target);
        if (::write(fd_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return;
        while (bytes_.find("\r\n\r\n") == std::string::npos)
            if (!fill()) return;
        upgraded_ = bytes_.starts_with("HTTP/1.1 101");
        bytes_.erase(0, bytes_.find("\r\n\r\n") + 4);
    }
    ~SlowPage() { ::close(fd_); }
    bool upgraded() const { return upgraded_; }

    // One masked text frame, as a browser sends it.
    void send(const std::string& text) {
        std::string frame = "\x81";
        if (text.size() < 126) {
            frame += static_cast<char>(0x80 | text.size());
        } else {
            frame += static_cast<char>(0x80 | 126);
            frame += static_cast<char>(text.size() >> 8);
            frame += static_cast<char>(text.size() & 0xff);
        }
        const char mask[4] = {0x12, 0x34, 0x56, 0x78};
        frame.append(mask, 4);
        for (size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
        EXPECT_EQ(::write(fd_, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    }

    // The next text frame's payload; none when the connection ended or nothing came within 10 s.
    std::optional<std::string> next() {
        for (;;) {
            if (bytes_.size() >= 2) {
                uint64_t len = static_cast<uint8_t>(bytes_[1]) & 0x7f;
                size_t pos = 2;
                if (len == 126 && bytes_.size() >= 4) {
                    len = (uint64_t{static_cast<uint8_t>(bytes_[2])} << 8) | static_cast<uint8_t>(bytes_[3]);
                    pos = 4;
                } else if (len == 127 && bytes_.size() >= 10) {
                    len = 0;
                    for (size_t i = 2; i < 10; ++i) len = (len << 8) | static_cast<uint8_t>(bytes_[i]);
                    pos = 10;
                }
                if ((len < 126 || pos > 2) && bytes_.size() >= pos + len) {
                    // A message may come in fragments: a text frame, then continuations, the last with FIN.
                    const auto opcode = static_cast<uint8_t>(bytes_[0]) & 0x0f;
                    const bool fin = static_cast<uint8_t>(bytes_[0]) & 0x80;
                    if (opcode == 1 || opcode == 0) message_ += bytes_.substr(pos, len);
                    bytes_.erase(0, pos + len);
                    if ((opcode == 1 || opcode == 0) && fin) return std::exchange(message_, {});
                    continue;
                }
            }
            if (!fill()) return std::nullopt;
        }
    }

private:
    bool fill() {
        char buf[65536];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) return false;
        bytes_.append(buf, static_cast<size_t>(n));
        return true;
    }
    int fd_ = -1;
    bool upgraded_ = false;
    std::string bytes_, message_;
};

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
    testing::poll_until([&] { return log_lines_with(R"("type":"os_users")") >= 5; }, 5s, 50ms);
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

TEST_F(OperatorRelay, APageThatGoesClosesTheSessionsItStarted) {
    const auto device = enrolled();
    auto a = agent(device, {"webrtc", "webcodecs", "relay"});
    testing::WsTestClient other(page_url());
    ASSERT_TRUE(other.next_of_type("agents"));
    other.send(testing::send_frame(device.device_id, session_order("remote_desktop_relay_request", "others")));
    ASSERT_TRUE(a->next_of_type("remote_desktop_relay_request"));

    const std::vector<std::string> kinds = {"remote_desktop_request", "remote_desktop_web_codecs_request",
                                            "remote_desktop_relay_request"};
    std::set<std::string> started;
    {
        testing::WsTestClient page(page_url());
        ASSERT_TRUE(page.next_of_type("agents"));
        for (const auto& kind : kinds) {
            page.send(testing::send_frame(device.device_id, session_order(kind, "of-" + kind)));
            auto order = a->next_of_type(kind);
            ASSERT_TRUE(order) << kind;
            started.insert(testing::text_of(*order, "session_id"));
        }
        // One it closed itself is not closed again.
        page.send(testing::send_frame(device.device_id, session_order("remote_desktop_relay_request", "closed-before")));
        page.send(testing::send_frame(device.device_id, close_order("closed-before")));
        auto own_close = a->next_of_type("remote_desktop_close");
        ASSERT_TRUE(own_close);
        EXPECT_EQ(testing::text_of(*own_close, "session_id"), "closed-before");
    }
    // The page went without a close (a reload, a closed tab): each session it had open is closed, and no other.
    std::set<std::string> closed;
    while (closed.size() < started.size()) {
        auto close = a->next_of_type("remote_desktop_close");
        ASSERT_TRUE(close) << "closed so far: " << closed.size();
        EXPECT_EQ(testing::text_of(*close, "reason"), "operator_closed");
        closed.insert(testing::text_of(*close, "session_id"));
    }
    EXPECT_EQ(closed, started);
    EXPECT_FALSE(a->next_of_type("remote_desktop_close", 300ms)) << "the other page's session and the one closed before";
}

TEST_F(OperatorRelay, ASessionsMessagesGoToThePageThatStartedItAndOnlyItSteersIt) {
    const auto device = enrolled();
    const std::string dev = device.device_id;
    auto a = agent(device);
    testing::WsTestClient page_a(page_url()), page_b(page_url());
    ASSERT_TRUE(page_a.next_of_type("agents"));
    ASSERT_TRUE(page_b.next_of_type("agents"));
    page_a.send(testing::send_frame(dev, session_order("remote_desktop_relay_request", "sa")));
    page_b.send(testing::send_frame(dev, session_order("remote_desktop_relay_request", "sb")));
    ASSERT_TRUE(a->next_of_type("remote_desktop_relay_request"));
    ASSERT_TRUE(a->next_of_type("remote_desktop_relay_request"));

    // Another page's session is not this page's to steer or to take over.
    const std::string taken[] = {close_order("sa"), session_order("remote_desktop_relay_request", "sa"),
                                 R"({"type":"remote_desktop_input","session_id":"sa","events":[]})",
                                 R"({"type":"get_remote_clipboard","session_id":"sa"})"};
    for (const auto& order : taken) {
        page_b.send(testing::send_frame(dev, order));
        auto error = page_b.next_of_type("error");
        ASSERT_TRUE(error) << order;
        EXPECT_EQ(testing::text_of(*error, "error"), "session sa is another operator page's");
    }

    auto frame = [&](const std::string& session) {
        return AgentMessage{AgentMessage::RemoteDesktopFrame{dev, session, 8, 8, "jpeg", "AAAA", Envelope{}}}.to_json();
    };
    a->send(frame("sb"));
    a->send(frame("sa"));
    a->send(frame("nobody's"));  // a session no page started: every page's
    a->send(R"({"type":"os_users","device_id":")" + dev + R"(","users":[]})");
    auto seen_by = [](testing::WsTestClient& page) {
        std::vector<std::string> seen;
        while (seen.empty() || seen.back() != "os_users") {
            auto m = page.next_of_type("agent_message");
            if (!m) return seen;
            const auto* message = m->find("message");
            seen.push_back(testing::text_of(*message, "type") == "os_users" ? "os_users"
                                                                             : testing::text_of(*message, "session_id"));
        }
        return seen;
    };
    EXPECT_EQ(seen_by(page_a), (std::vector<std::string>{"sa", "nobody's", "os_users"}));
    EXPECT_EQ(seen_by(page_b), (std::vector<std::string>{"sb", "nobody's", "os_users"}));
    EXPECT_FALSE(a->next_of_type("remote_desktop_close", 300ms)) << "no refused order reached the agent";
}

// Any local account may enroll a device of its own: what that device sends under another device's session id never
// reaches the session's page, nor ends the session there.
TEST_F(OperatorRelay, ASessionsMessagesReachItsPageOnlyFromTheDeviceItWasStartedOn) {
    const auto owner = enrolled(), other = enrolled();
    auto a = agent(owner), b = agent(other);
    testing::WsTestClient page(page_url());
    ASSERT_TRUE(page.next_of_type("agents"));
    page.send(testing::send_frame(owner.device_id, session_order("remote_desktop_relay_request", "of-a")));
    page.send(testing::send_frame(other.device_id, session_order("remote_desktop_relay_request", "of-b")));
    ASSERT_TRUE(a->next_of_type("remote_desktop_relay_request"));
    ASSERT_TRUE(b->next_of_type("remote_desktop_relay_request"));

    // Each device sends, under the other's session, what the owner of that session would.
    auto as_of = [](const std::string& device, const std::string& session) {
        return std::vector<std::string>{
            AgentMessage{AgentMessage::RemoteDesktopFrame{device, session, 8, 8, "jpeg", "FORGED", Envelope{}}}.to_json(),
            AgentMessage{AgentMessage::RemoteClipboard{device, session, "forged clipboard", Envelope{}}}.to_json(),
            AgentMessage{AgentMessage::RemoteDesktopAnswer{device, session, "v=0\r\n", Envelope{}}}.to_json(),
            AgentMessage{AgentMessage::RemoteDesktopIce{device, session, "candidate:1 1 udp 1 127.0.0.1 9 typ host",
                                                        "0", 0, Envelope{}}}.to_json(),
            R"({"type":"remote_desktop_video_chunk","device_id":")" + device + R"(","session_id":")" + session +
                R"(","width":8,"height":8,"codec":"h264_software","is_keyframe":true,"data_base64":"FORGED"})",
            AgentMessage{AgentMessage::RemoteDesktopClosed{device, session, CloseReason::AgentClosed, "forged", Envelope{}}}
                .to_json(),
        };
    };
    const std::string users_of_b = R"({"type":"os_users","device_id":")" + other.device_id + R"(","users":[]})";
    for (const auto& m : as_of(other.device_id, "of-a")) b->send(m);
    b->send(users_of_b);  // after the forged ones on the same connection: once it is relayed, they were dealt with
    for (const auto& m : as_of(owner.device_id, "of-b")) a->send(m);
    a->send(R"({"type":"os_users","device_id":")" + owner.device_id + R"(","users":[]})");
    std::vector<std::string> seen;  // device and kind
    for (size_t markers = 0; markers < 2;) {
        auto m = page.next_of_type("agent_message");
        ASSERT_TRUE(m) << ::testing::PrintToString(seen);
        const std::string kind = testing::text_of(*m->find("message"), "type");
        seen.push_back(testing::text_of(*m, "device_id") + " " + kind);
        markers += kind == "os_users";
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{owner.device_id + " os_users", other.device_id + " os_users"}));
    EXPECT_GE(log_lines_with("-- messages of " + other.device_id + " for a session of another device (not relayed)"), 1u);

    // Both sessions are still open, each speaking through its own device.
    a->send(AgentMessage{AgentMessage::RemoteDesktopFrame{owner.device_id, "of-a", 8, 8, "jpeg", "OWN-A", Envelope{}}}
                .to_json());
    auto own = page.next_of_type("agent_message");
    ASSERT_TRUE(own);
    EXPECT_EQ(testing::text_of(*own, "device_id"), owner.device_id);
    EXPECT_EQ(testing::text_of(*own->find("message"), "data_base64"), "OWN-A");
    b->send(AgentMessage{AgentMessage::RemoteClipboard{other.device_id, "of-b", "own b", Envelope{}}}.to_json());
    own = page.next_of_type("agent_message");
    ASSERT_TRUE(own);
    EXPECT_EQ(testing::text_of(*own->find("message"), "text"), "own b");
    EXPECT_EQ(log_lines_with("remote_desktop_closed"), 0u) << "no forged close was taken for the session's end";
}

// A session's pictures and input are counted in all when it ends, however short it was: by the agent's close, or
// with the agent's connection.
TEST_F(OperatorRelay, EverySessionIsCountedInAllWhenItEnds) {
    const auto device = enrolled();
    const std::string dev = device.device_id;
    auto a = agent(device);
    testing::WsTestClient page(page_url());
    ASSERT_TRUE(page.next_of_type("agents"));
    auto frame = [&](const std::string& session) {
        return AgentMessage{AgentMessage::RemoteDesktopFrame{dev, session, 8, 8, "jpeg", "AAAA", Envelope{}}}.to_json();
    };
    const std::string users = R"({"type":"os_users","device_id":")" + dev + R"(","users":[]})";
    // Until the page has what the agent sent last: by then the hub logged all of it.
    auto relayed_until = [&](const std::string& kind) {
        for (auto m = page.next_of_type("agent_message"); m; m = page.next_of_type("agent_message"))
            if (testing::text_of(*m->find("message"), "type") == kind) return true;
        return false;
    };

    page.send(testing::send_frame(dev, session_order("remote_desktop_relay_request", "short")));
    ASSERT_TRUE(a->next_of_type("remote_desktop_relay_request"));
    for (int i = 0; i < 3; ++i) {
        page.send(testing::send_frame(dev, R"({"type":"remote_desktop_input","session_id":"short","events":[]})"));
        ASSERT_TRUE(a->next_of_type("remote_desktop_input"));
    }
    for (int i = 0; i < 5; ++i) a->send(frame("short"));
    a->send(AgentMessage{AgentMessage::RemoteDesktopClosed{dev, "short", CloseReason::AgentClosed, {}, Envelope{}}}
                .to_json());
    a->send(frame("short"));  // one that was on its way: counted, but no line of its own
    a->send(users);
    ASSERT_TRUE(relayed_until("os_users"));
    EXPECT_EQ(log_lines_with("agent -> remote_desktop_frame of session short: 5 in all; the session has ended"), 1u);
    EXPECT_EQ(log_lines_with("operator -> remote_desktop_input of session short: 3 in all; the session has ended"), 1u);
    EXPECT_EQ(log_lines_with("of session short: 1 (more are summed up every 10 s)"), 2u)
        << "the first of each kind, and none for the picture after the end";

    // A session that ends with the agent's connection.
    page.send(testing::send_frame(dev, session_order("remote_desktop_relay_request", "cut")));
    ASSERT_TRUE(a->next_of_type("remote_desktop_relay_request"));
    for (int i = 0; i < 2; ++i) a->send(frame("cut"));
    a->send(users);
    ASSERT_TRUE(relayed_until("os_users"));
    a.reset();
    ASSERT_TRUE(page.next_of_type("agents"));
    testing::poll_until([&] { return log_lines_with("of session cut: 2 in all") != 0; }, 5s, 50ms);
    EXPECT_EQ(log_lines_with("agent -> remote_desktop_frame of session cut: 2 in all; the session has ended"), 1u);
}

TEST_F(OperatorRelay, APageThatReadsSlowlyIsSentTheCurrentPicturesNotABacklog) {
    struct Case {
        std::string kind;
        size_t count, bytes;
    } cases[] = {{"remote_desktop_frame", 600, 64 * 1024}, {"remote_desktop_video_chunk", 600, 64 * 1024}};
    const auto device = enrolled();
    const std::string dev = device.device_id;
    auto a = agent(device);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        SlowPage page(page_url());
        ASSERT_TRUE(page.upgraded());
        const std::string session = "slow-" + c.kind;
        page.send(testing::send_frame(dev, session_order("remote_desktop_relay_request", session)));
        ASSERT_TRUE(a->next_of_type("remote_desktop_relay_request"));
        // Far more than the socket's buffers hold, while the page reads nothing; numbered in their data.
        for (size_t i = 0; i < c.count; ++i) {
            std::string data = std::to_string(i) + "-" + std::string(c.bytes, 'A');
            if (c.kind == "remote_desktop_frame")
                a->send(AgentMessage{AgentMessage::RemoteDesktopFrame{dev, session, 640, 360, "jpeg", data, Envelope{}}}
                            .to_json());
            else
                a->send(R"({"type":"remote_desktop_video_chunk","device_id":")" + dev + R"(","session_id":")" + session +
                        R"(","width":640,"height":360,"codec":"h264_software","is_keyframe":)" +
                        (i % 15 == 0 ? "true" : "false") + R"(,"data_base64":")" + data + R"("})");
        }
        a->send(AgentMessage{AgentMessage::RemoteDesktopClosed{dev, session, CloseReason::AgentClosed, {}, Envelope{}}}
                    .to_json());
        // Then it reads all there is: a few pictures, and the session's end, which is never left out.
        std::vector<size_t> got;
        bool closed = false;
        while (!closed) {
            auto text = page.next();
            ASSERT_TRUE(text) << "the session's end never came; " << got.size() << " pictures";
            auto v = wire::parse(*text);
            ASSERT_TRUE(v.ok());
            const auto* m = v->find("message");
            if (!m) continue;
            const std::string type = testing::text_of(*m, "type");
            closed = type == "remote_desktop_closed";
            if (type == c.kind) got.push_back(std::stoul(testing::text_of(*m, "data_base64")));
        }
        EXPECT_LT(got.size(), c.count / 4) << "what the socket holds and a few more, not every picture";
        ASSERT_FALSE(got.empty());
        if (c.kind == "remote_desktop_video_chunk") {
            // A chunk left out is never followed by a delta chunk: decoding resumes at a key chunk.
            EXPECT_EQ(got[0] % 15, 0u);
            for (size_t i = 1; i < got.size(); ++i)
                EXPECT_TRUE(got[i] == got[i - 1] + 1 || got[i] % 15 == 0) << got[i - 1] << " then " << got[i];
        }
    }
}

}  // namespace
}  // namespace tarq
