// The operator page in headless Chromium against a scripted agent: the page orders a relay and a WebCodecs session,
// decodes the recorded pictures the agent streams back, and its pointer move and close reach the agent as the wire
// says. The page alone, apart from any helper: a fault here is the page's or the relay's.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "hub_client.hpp"
#include "operator_driver.hpp"
#include "recorded_streams.hpp"
#include "testing/headless_chromium.hpp"
#include "testing/operator_hub.hpp"
#include "testing/sandbox.hpp"
#include "ws_test_client.hpp"

namespace tarq {
namespace {

using namespace std::chrono_literals;
constexpr auto kPageDeadline = 30s;

// Streams `messages` (their session id replaced) over and over, ~30 a second, until stopped.
void stream(testing::WsTestClient& agent, const std::vector<AgentMessage>& messages, const std::string& session,
            const std::atomic<bool>& stop) {
    for (size_t i = 0; !stop; ++i) {
        AgentMessage m = messages[i % messages.size()];
        std::visit([&](auto& k) {
            if constexpr (requires { k.session_id; }) k.session_id = session;
        }, m.kind);
        agent.send(m.to_json());
        std::this_thread::sleep_for(33ms);
    }
}

TEST(OperatorPage, DecodesTheStreamsItOrdersAndSendsPointerAndClose) {
    if (auto why = testing::browser_test_skip_reason()) GTEST_SKIP() << *why;
    if (auto rc = testing::rerun_in_loopback_namespace("OperatorPage.*")) {
        ASSERT_EQ(*rc, 0) << "the browser test failed inside its network namespace";
        return;
    }
    testing::Sandbox box;
    box.fake_tool("sw_vers", "echo 14.4");
    const auto chunks = testing::webcodecs_chunks();
    const auto frames = testing::relayed_frames();
    ASSERT_FALSE(chunks.empty());
    ASSERT_FALSE(frames.empty());

    const std::vector<std::string> transports = {"relay", "webcodecs"};
    testing::DriverResults results;
    testing::OperatorHub::Options options;
    options.page_script = testing::driver_script(transports, 0);  // a scripted agent draws no marker
    options.http = results.handler();
    testing::OperatorHub hub(std::move(options));

    auto device = testing::enroll_at(testing::port_of(hub.url()));
    ASSERT_TRUE(device);
    testing::WsTestClient agent("ws" + hub.url().substr(4) + "/api/agents/connect");
    ASSERT_TRUE(agent.connected());
    agent.send(testing::hello(*device, {}));
    ASSERT_TRUE(agent.next_of_type("welcome"));

    std::atomic<bool> stop_agent{false};
    std::mutex seen_mutex;
    std::map<std::string, std::vector<std::string>> seen;  // by session: the kinds ordered, the inputs as sent
    std::thread script([&] {
        std::unique_ptr<std::thread> streaming;
        std::atomic<bool> stop_stream{false};
        auto end_stream = [&] {
            stop_stream = true;
            if (streaming) streaming->join();
            streaming.reset();
            stop_stream = false;
        };
        while (!stop_agent) {
            auto m = agent.next_of_type("", 100ms);
            if (!m) continue;
            const std::string type = testing::text_of(*m, "type"), session = testing::text_of(*m, "session_id");
            std::string entry = type;
            if (type == "remote_desktop_input")
                for (const auto& e : m->find("events")->as_array())
                    entry += " " + testing::text_of(e, "kind") + " " + std::to_string(testing::number(e, "x")) + "," +
                             std::to_string(testing::number(e, "y"));
            {
                std::lock_guard lock(seen_mutex);
                seen[session].push_back(entry);
            }
            if (type == "remote_desktop_relay_request" || type == "remote_desktop_web_codecs_request") {
                end_stream();
                const auto& recorded = type == "remote_desktop_relay_request" ? frames : chunks;
                streaming = std::make_unique<std::thread>([&, session] { stream(agent, recorded, session, stop_stream); });
            } else if (type == "remote_desktop_close") {
                end_stream();
            }
        }
        end_stream();
    });

    {
        testing::HeadlessChromium browser(hub.page_url(), box.dir() / "chromium-profile");
        ASSERT_TRUE(browser.started());
        for (const auto& transport : transports) {
            SCOPED_TRACE(transport);
            std::string body;
            auto r = results.wait(transport, kPageDeadline, body);
            ASSERT_TRUE(r) << "the page reported nothing";
            EXPECT_EQ(r->find("error"), nullptr) << body;
            EXPECT_GE(testing::number(*r, "frames"), 3) << body;
            EXPECT_EQ(testing::number(*r, "width"), 640) << body;
            EXPECT_EQ(testing::number(*r, "height"), 360) << body;
            const std::string session = testing::text_of(*r, "session_id");
            ASSERT_FALSE(session.empty()) << body;
            // The order first, the pointer as the wire spells it, then the close (after which nothing streams).
            std::vector<std::string> got;
            for (int i = 0; i < 100; ++i) {
                {
                    std::lock_guard lock(seen_mutex);
                    got = seen[session];
                }
                if (!got.empty() && got.back() == "remote_desktop_close") break;
                std::this_thread::sleep_for(20ms);
            }
            ASSERT_GE(got.size(), 3u) << body;
            EXPECT_EQ(got.front(), transport == "relay" ? "remote_desktop_relay_request"
                                                        : "remote_desktop_web_codecs_request");
            EXPECT_EQ(got[1], "remote_desktop_input pointer_move 16384,32768");
            EXPECT_EQ(got.back(), "remote_desktop_close");
        }
    }
    stop_agent = true;
    script.join();
}

}  // namespace
}  // namespace tarq
