// The operator page in headless Chromium against a scripted agent: the page orders a relay and a WebCodecs session,
// decodes the recorded pictures the agent streams back, and its pointer move and close reach the agent as the wire
// says. The page alone, apart from any helper: a fault here is the page's or the relay's.
#include <gtest/gtest.h>

#include <atomic>
#include <fmt/format.h>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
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
                    entry += fmt::format(" {} {},{}", testing::text_of(e, "kind"), testing::number(e, "x"),
                                         testing::number(e, "y"));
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

namespace tarq {
namespace {

// Runs `script` in the operator page at `page_url` in headless Chromium: its outcome, the object it posts to
// /result with `transport` set to `name`.
std::optional<wire::Value> page_outcome(testing::OperatorHub::Options options, const std::string& script,
                                        const std::string& name, const std::function<std::string(const testing::OperatorHub&)>& url,
                                        std::string& body, const std::function<void(testing::OperatorHub&)>& meanwhile = {}) {
    testing::Sandbox box;
    testing::DriverResults results;
    options.page_script = script;
    options.http = results.handler();
    testing::OperatorHub hub(std::move(options));
    testing::HeadlessChromium browser(url(hub), box.dir() / "chromium-profile");
    if (!browser.started()) return std::nullopt;
    if (meanwhile) meanwhile(hub);
    return results.wait(name, kPageDeadline, body);
}

TEST(OperatorPageInput, TypeTextGoesAsAKeyPressAndReleasePerCharacter) {
    if (auto why = testing::browser_test_skip_reason()) GTEST_SKIP() << *why;
    if (auto rc = testing::rerun_in_loopback_namespace("OperatorPageInput.TypeTextGoesAsAKeyPressAndReleasePerCharacter")) {
        ASSERT_EQ(*rc, 0) << "the browser test failed inside its network namespace";
        return;
    }
    const std::string script = R"js(
(async () => {
  const r = {transport: 'typed', start_disabled_before: document.getElementById('start').disabled};
  await operator.ready;
  r.start_disabled = document.getElementById('start').disabled;
  const end = Date.now() + 20000;
  while (!operator.agents.length && Date.now() < end) await new Promise((ok) => setTimeout(ok, 50));
  await operator.start('relay');
  document.getElementById('text').value = 'Hé!';
  document.getElementById('type').click();
  await fetch('/result', {method: 'POST', body: JSON.stringify(r)});
})();
)js";
    std::vector<std::string> typed;
    std::string body;
    auto r = page_outcome({}, script, "typed", [](const testing::OperatorHub& hub) { return hub.page_url(); }, body,
                          [&](testing::OperatorHub& hub) {
        auto device = testing::enroll_at(testing::port_of(hub.url()));
        ASSERT_TRUE(device);
        testing::WsTestClient agent("ws" + hub.url().substr(4) + "/api/agents/connect");
        agent.send(testing::hello(*device));
        ASSERT_TRUE(agent.next_of_type("welcome"));
        auto input = agent.next_of_type("remote_desktop_input", kPageDeadline);
        ASSERT_TRUE(input) << "the page typed nothing";
        for (const auto& e : input->find("events")->as_array())
            typed.push_back(testing::text_of(e, "kind") + " " + testing::text_of(e, "code") + " " +
                            (e.find("down")->as_bool() ? "down " : "up ") + testing::text_of(e, "text"));
    });
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(r->find("start_disabled_before")->as_bool(), true) << body;
    EXPECT_EQ(r->find("start_disabled")->as_bool(), false) << "Start waits for the operator socket, then is there";
    // What a viewer's keyboard sends: the agent's input sink takes no text of its own.
    EXPECT_EQ(typed, (std::vector<std::string>{"key printable down H", "key printable up H", "key printable down é",
                                               "key printable up é", "key printable down !", "key printable up !"}));
}

TEST(OperatorPageInput, ARefusedKeyLeavesStartDisabledAndLongLinesWrapInTheLog) {
    if (auto why = testing::browser_test_skip_reason()) GTEST_SKIP() << *why;
    if (auto rc = testing::rerun_in_loopback_namespace(
            "OperatorPageInput.ARefusedKeyLeavesStartDisabledAndLongLinesWrapInTheLog")) {
        ASSERT_EQ(*rc, 0) << "the browser test failed inside its network namespace";
        return;
    }
    const std::string script = R"js(
(async () => {
  const end = Date.now() + 20000;
  while (socket.readyState !== WebSocket.CLOSED && Date.now() < end) await new Promise((ok) => setTimeout(ok, 50));
  const l = document.getElementById('log');
  log('x'.repeat(3000));
  log(JSON.stringify({type: 'inventory', data: 'y'.repeat(3000)}));
  await fetch('/result', {method: 'POST', body: JSON.stringify({
    transport: 'refused', closed: socket.readyState === WebSocket.CLOSED,
    start_disabled: document.getElementById('start').disabled,
    refusal_shown: l.textContent.includes('operator connection refused'),
    scrolls_sideways: l.scrollWidth > l.clientWidth, wraps: l.scrollHeight > l.clientHeight})});
})();
)js";
    std::string body;
    auto r = page_outcome({}, script, "refused",
                          [](const testing::OperatorHub& hub) { return hub.url() + "/#key=" + std::string(64, '0'); },
                          body);
    ASSERT_TRUE(r) << body;
    EXPECT_TRUE(r->find("closed")->as_bool()) << body;
    EXPECT_TRUE(r->find("refusal_shown")->as_bool()) << body;
    EXPECT_TRUE(r->find("start_disabled")->as_bool()) << body;
    EXPECT_FALSE(r->find("scrolls_sideways")->as_bool()) << body;
    EXPECT_TRUE(r->find("wraps")->as_bool()) << body;
}

}  // namespace
}  // namespace tarq
