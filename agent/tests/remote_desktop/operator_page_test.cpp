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
#include <regex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "hub_client.hpp"
#include "operator_driver.hpp"
#include "recorded_streams.hpp"
#include "testing/headless_chromium.hpp"
#include "testing/http_server.hpp"
#include "testing/operator_hub.hpp"
#include "testing/poll_until.hpp"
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
            testing::poll_until(
                [&] {
                    {
                        std::lock_guard lock(seen_mutex);
                        got = seen[session];
                    }
                    return !got.empty() && got.back() == "remote_desktop_close";
                },
                5s, 20ms);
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
    agents_text: document.getElementById('agents').textContent,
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
    // Not "no agent connected": the page says it was refused and what to open instead.
    EXPECT_NE(testing::text_of(*r, "agents_text").find("refused this page"), std::string::npos) << body;
    // Named by what the user ran, which printed the address.
    EXPECT_NE(testing::text_of(*r, "agents_text").find("the operator page address `make run`"), std::string::npos)
        << body;
    EXPECT_TRUE(r->find("start_disabled")->as_bool()) << body;
    EXPECT_FALSE(r->find("scrolls_sideways")->as_bool()) << body;
    EXPECT_TRUE(r->find("wraps")->as_bool()) << body;
}

std::string base64(const std::string& text) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < text.size(); i += 3) {
        uint32_t n = static_cast<uint32_t>(static_cast<uint8_t>(text[i])) << 16;
        if (i + 1 < text.size()) n |= static_cast<uint32_t>(static_cast<uint8_t>(text[i + 1])) << 8;
        if (i + 2 < text.size()) n |= static_cast<uint8_t>(text[i + 2]);
        out += kAlphabet[n >> 18 & 63];
        out += kAlphabet[n >> 12 & 63];
        out += i + 1 < text.size() ? kAlphabet[n >> 6 & 63] : '=';
        out += i + 2 < text.size() ? kAlphabet[n & 63] : '=';
    }
    return out;
}

// A relayed picture whose bytes are the text "frame-I", and a video chunk whose bytes are "chunk-I", a key chunk
// every 15 as the encoder makes them.
std::string relay_frame(const std::string& device, const std::string& session, size_t i) {
    return AgentMessage{AgentMessage::RemoteDesktopFrame{device, session, 8, 8, "jpeg",
                                                         base64("frame-" + std::to_string(i)), Envelope{}}}
        .to_json();
}
std::string video_chunk(const std::string& device, const std::string& session, size_t i) {
    return R"({"type":"remote_desktop_video_chunk","device_id":")" + device + R"(","session_id":")" + session +
           R"(","width":8,"height":8,"codec":"h264_software","is_keyframe":)" + (i % 15 == 0 ? "true" : "false") +
           R"(,"data_base64":")" + base64("chunk-" + std::to_string(i)) + R"("})";
}

// A scripted agent greeted at the hub, on a thread of its own: for each order that starts a session it sends the
// first picture of that transport, and then the next for each input of the session (the page's acknowledgement, so
// that nothing piles up on the way and the page is sent every one), at most `chunks` video chunks; a clipboard
// read is answered with the text last set.
class LockstepAgent {
public:
    LockstepAgent(const testing::OperatorHub& hub, size_t chunks) : chunks_(chunks) {
        auto device = testing::enroll_at(testing::port_of(hub.url()));
        EXPECT_TRUE(device);
        const auto enrolled = device.value_or(testing::Enrolled{});
        device_ = enrolled.device_id;
        client_ = std::make_unique<testing::WsTestClient>("ws" + hub.url().substr(4) + "/api/agents/connect");
        client_->send(testing::hello(enrolled, {"relay", "webcodecs"}));
        EXPECT_TRUE(client_->next_of_type("welcome"));
        thread_ = std::thread([this] { run(); });
    }
    ~LockstepAgent() {
        stop_ = true;
        thread_.join();
    }
    // The clipboard texts set, in order.
    std::vector<std::string> clipboard_sets() {
        std::lock_guard lock(mutex_);
        return clipboard_sets_;
    }

private:
    void run() {
        std::string session, transport;
        size_t next = 0;
        auto send_next = [&] {
            if (transport == "relay") client_->send(relay_frame(device_, session, next++));
            else if (transport == "webcodecs" && next < chunks_) client_->send(video_chunk(device_, session, next++));
        };
        while (!stop_) {
            auto m = client_->next_of_type("", 100ms);
            if (!m) continue;
            const std::string type = testing::text_of(*m, "type");
            if (type == "remote_desktop_relay_request" || type == "remote_desktop_web_codecs_request") {
                session = testing::text_of(*m, "session_id");
                transport = type == "remote_desktop_relay_request" ? "relay" : "webcodecs";
                next = 0;
                send_next();
            } else if (type == "remote_desktop_input") {
                bool clipboard = false;
                for (const auto& e : m->find("events")->as_array()) {
                    if (testing::text_of(e, "kind") != "clipboard_set") continue;
                    clipboard = true;
                    std::lock_guard lock(mutex_);
                    clipboard_sets_.push_back(testing::text_of(e, "text"));
                }
                if (!clipboard) send_next();
            } else if (type == "get_remote_clipboard") {
                std::string text;
                {
                    std::lock_guard lock(mutex_);
                    if (!clipboard_sets_.empty()) text = clipboard_sets_.back();
                }
                client_->send(AgentMessage{AgentMessage::RemoteClipboard{device_, testing::text_of(*m, "session_id"),
                                                                          text, Envelope{}}}
                                  .to_json());
            }
        }
    }

    size_t chunks_;
    std::string device_;
    std::unique_ptr<testing::WsTestClient> client_;
    std::mutex mutex_;
    std::vector<std::string> clipboard_sets_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

const std::string kPageHelpers = R"js(
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (cond, ms) => {
  const end = Date.now() + ms;
  while (!cond()) { if (Date.now() > end) return false; await sleep(20); }
  return true;
};
const ack = () => operator.input([{kind: 'pointer_move', x: 1, y: 1}]);
// The agent messages of the session on this page's socket, as they come, counted by kind.
const seen = {};
socket.addEventListener('message', (e) => {
  const m = JSON.parse(e.data);
  if (m.type === 'agent_message' && operator.session && m.message.session_id === operator.session.id)
    seen[m.message.type] = (seen[m.message.type] || 0) + 1;
});
const ready = async () => {
  await operator.ready;
  return until(() => operator.agents.length > 0, 20000);
};
)js";

TEST(OperatorPageViewer, AViewerThatFallsBehindShowsTheCurrentScreen) {
    if (auto why = testing::browser_test_skip_reason()) GTEST_SKIP() << *why;
    if (auto rc =
            testing::rerun_in_loopback_namespace("OperatorPageViewer.AViewerThatFallsBehindShowsTheCurrentScreen")) {
        ASSERT_EQ(*rc, 0) << "the browser test failed inside its network namespace";
        return;
    }
    constexpr size_t kChunks = 45;
    const std::string script = kPageHelpers + R"js(
(async () => {
  const r = {transport: 'behind'};
  try {
    if (!await ready()) throw new Error('no agent listed');
    // Relayed pictures: the first one's decoding is held while 19 more come; which ones are decoded is noted.
    const create = window.createImageBitmap.bind(window);
    let release;
    const held = new Promise((ok) => { release = ok; });
    r.decoded = [];
    window.createImageBitmap = async (blob) => {
      r.decoded.push(await blob.text());
      await held;
      return create(new ImageData(8, 8));
    };
    await operator.start('relay');
    const relayed = () => seen.remote_desktop_frame || 0;
    for (let n = 1; n < 20; n++) {
      if (!await until(() => relayed() >= n, 10000)) throw new Error('picture ' + n + ' never came');
      ack();
    }
    if (!await until(() => relayed() >= 20, 10000)) throw new Error('picture 20 never came');
    release();
    if (!await until(() => operator.frames >= 2, 10000)) throw new Error('nothing drawn after the release');
    ack();  // one more, the screen as it is now
    if (!await until(() => r.decoded.includes('frame-20'), 10000)) throw new Error('the last picture never drawn');
    if (!await until(() => operator.frames >= 3 || r.decoded.length > 3, 10000)) throw new Error('stalled');
    r.relay_frames = operator.frames;

    // WebCodecs: a decoder that never finishes a chunk; which chunks it is given is noted.
    r.chunks = []; r.resets = 0;
    window.VideoDecoder = class {
      constructor() { this.state = 'unconfigured'; this.decodeQueueSize = 0; }
      configure() { this.state = 'configured'; }
      decode(chunk) {
        const bytes = new Uint8Array(chunk.byteLength);
        chunk.copyTo(bytes);
        r.chunks.push(Number(String.fromCharCode(...bytes).split('-')[1]));
        this.decodeQueueSize++;
      }
      reset() { this.state = 'unconfigured'; this.decodeQueueSize = 0; r.resets++; }
      flush() { return Promise.resolve(); }
      close() { this.state = 'closed'; }
    };
    await operator.start('webcodecs');
    const chunks = () => seen.remote_desktop_video_chunk || 0;
    for (let n = 1; n <= )js" + std::to_string(kChunks) + R"js(; n++) {
      if (!await until(() => chunks() >= n, 10000)) throw new Error('chunk ' + n + ' never came');
      ack();
    }
    r.skipped = operator.session.decoder.skipped;
  } catch (e) { r.error = String(e && e.stack || e); }
  operator.close();
  await fetch('/result', {method: 'POST', body: JSON.stringify(r)});
})();
)js";
    std::unique_ptr<LockstepAgent> agent;
    std::string body;
    auto r = page_outcome({}, script, "behind", [](const testing::OperatorHub& hub) { return hub.page_url(); }, body,
                          [&](testing::OperatorHub& hub) { agent = std::make_unique<LockstepAgent>(hub, kChunks); });
    agent.reset();
    ASSERT_TRUE(r) << body;
    ASSERT_EQ(r->find("error"), nullptr) << body;
    // The picture being decoded, then the newest of the 19 that came meanwhile, then the one after: none between.
    std::vector<std::string> decoded;
    for (const auto& d : r->find("decoded")->as_array()) decoded.push_back(d.as_string());
    EXPECT_EQ(decoded, (std::vector<std::string>{"frame-0", "frame-19", "frame-20"})) << body;
    // Three chunks may wait in the decoder; then it skips to the next key chunk (every 15th) and starts afresh.
    std::vector<int64_t> chunks;
    for (const auto& c : r->find("chunks")->as_array())
        chunks.push_back(c.kind() == wire::Value::Kind::u64 ? int64_t(c.as_u64()) : c.as_i64());
    EXPECT_EQ(chunks, (std::vector<int64_t>{0, 1, 2, 15, 16, 17, 30, 31, 32})) << body;
    EXPECT_EQ(testing::number(*r, "resets"), 2) << body;
    EXPECT_EQ(testing::number(*r, "skipped"), static_cast<int64_t>(kChunks - 9)) << body;
}

TEST(OperatorPageInput, ThePictureHasTheKeyboardWhenASessionStartsAndTheClipboardIsReadBack) {
    if (auto why = testing::browser_test_skip_reason()) GTEST_SKIP() << *why;
    if (auto rc = testing::rerun_in_loopback_namespace(
            "OperatorPageInput.ThePictureHasTheKeyboardWhenASessionStartsAndTheClipboardIsReadBack")) {
        ASSERT_EQ(*rc, 0) << "the browser test failed inside its network namespace";
        return;
    }
    const std::string script = kPageHelpers + R"js(
(async () => {
  const r = {transport: 'keyboard'};
  try {
    if (!await ready()) throw new Error('no agent listed');
    document.querySelector('input[value=relay]').click();
    document.getElementById('start').click();
    if (!await until(() => operator.session, 10000)) throw new Error('no session');
    r.focused = document.activeElement === document.getElementById('screen');
    document.getElementById('text').value = 'copied there';
    document.getElementById('clipboard').click();
    const read = document.getElementById('clipboard-read');
    await until(() => read.textContent.includes('copied there'), 10000);
    r.read_back = read.textContent;
  } catch (e) { r.error = String(e && e.stack || e); }
  await fetch('/result', {method: 'POST', body: JSON.stringify(r)});
})();
)js";
    std::unique_ptr<LockstepAgent> agent;
    std::string body;
    auto r = page_outcome({}, script, "keyboard", [](const testing::OperatorHub& hub) { return hub.page_url(); }, body,
                          [&](testing::OperatorHub& hub) { agent = std::make_unique<LockstepAgent>(hub, 0); });
    ASSERT_TRUE(r) << body;
    ASSERT_EQ(r->find("error"), nullptr) << body;
    EXPECT_TRUE(r->find("focused")->as_bool()) << "typed keys reach the picture without a click on it first";
    EXPECT_EQ(testing::text_of(*r, "read_back"), R"(clipboard there: "copied there")") << body;
    EXPECT_EQ(agent->clipboard_sets(), std::vector<std::string>{"copied there"});
}

TEST(OperatorPageInput, AServerThatGoesEndsTheSessionOnThePage) {
    if (auto why = testing::browser_test_skip_reason()) GTEST_SKIP() << *why;
    if (auto rc = testing::rerun_in_loopback_namespace("OperatorPageInput.AServerThatGoesEndsTheSessionOnThePage")) {
        ASSERT_EQ(*rc, 0) << "the browser test failed inside its network namespace";
        return;
    }
    // The page reports to a server of its own: the one it came from is gone by then.
    testing::DriverResults results;
    auto handler = results.handler();
    testing::HttpServer reports([&](const testing::HttpRequest& req) { return handler(req); });
    const std::string post = "(r) => fetch('" + reports.url() +
                             "/result', {method: 'POST', mode: 'no-cors', body: JSON.stringify(r)})";
    const std::string script = kPageHelpers + "const report = " + post + ";\n" + R"js(
(async () => {
  const r = {transport: 'gone'};
  try {
    if (!await ready()) throw new Error('no agent listed');
    await operator.start('relay');
    r.close_enabled_before = !document.getElementById('close').disabled;
    await report({transport: 'streaming'});
    if (!await until(() => socket.readyState === WebSocket.CLOSED, 20000)) throw new Error('the socket stayed open');
    await sleep(0);
    r.close_enabled = !document.getElementById('close').disabled;
    r.session = operator.session !== null;
    r.status = document.getElementById('status').textContent;
    r.agents = document.getElementById('agents').textContent;
  } catch (e) { r.error = String(e && e.stack || e); }
  await report(r);
})();
)js";
    testing::Sandbox box;
    auto hub = std::make_unique<testing::OperatorHub>(testing::OperatorHub::Options{.page_script = script});
    auto agent = std::make_unique<LockstepAgent>(*hub, 0);
    testing::HeadlessChromium browser(hub->page_url(), box.dir() / "chromium-profile");
    ASSERT_TRUE(browser.started());
    std::string body;
    ASSERT_TRUE(results.wait("streaming", kPageDeadline, body)) << "the page never started its session";
    agent.reset();
    hub.reset();  // as when `make run` ends
    auto r = results.wait("gone", kPageDeadline, body);
    ASSERT_TRUE(r) << body;
    ASSERT_EQ(r->find("error"), nullptr) << body;
    EXPECT_TRUE(r->find("close_enabled_before")->as_bool()) << body;
    EXPECT_FALSE(r->find("close_enabled")->as_bool()) << body;
    EXPECT_FALSE(r->find("session")->as_bool()) << body;
    EXPECT_NE(testing::text_of(*r, "status").find("the test server is gone"), std::string::npos) << body;
    EXPECT_EQ(testing::text_of(*r, "agents"), "the test server is gone") << body;
}

// A scripted agent greeted at the hub as `version`, answering each order it is sent with `answer`, on a thread of its
// own.
class AnsweringAgent {
public:
    using Answer = std::function<void(testing::WsTestClient& agent, const std::string& device, const wire::Value& order)>;
    AnsweringAgent(const testing::OperatorHub& hub, Answer answer, const std::string& version = "9.9.9")
        : answer_(std::move(answer)) {
        auto device = testing::enroll_at(testing::port_of(hub.url()));
        EXPECT_TRUE(device);
        device_ = device.value_or(testing::Enrolled{}).device_id;
        client_ = std::make_unique<testing::WsTestClient>("ws" + hub.url().substr(4) + "/api/agents/connect");
        AgentMessage::Hello hello;
        hello.device_id = device_;
        hello.device_token = device.value_or(testing::Enrolled{}).device_token;
        hello.agent_version = version;
        hello.capabilities.supported_transports = {"webrtc", "webcodecs", "relay"};
        client_->send(AgentMessage{std::move(hello)}.to_json());
        EXPECT_TRUE(client_->next_of_type("welcome"));
        thread_ = std::thread([this] {
            while (!stop_)
                if (auto m = client_->next_of_type("", 100ms)) answer_(*client_, device_, *m);
        });
    }
    ~AnsweringAgent() {
        stop_ = true;
        thread_.join();
    }
    const std::string& device() const { return device_; }
    testing::WsTestClient& client() { return *client_; }

private:
    Answer answer_;
    std::string device_;
    std::unique_ptr<testing::WsTestClient> client_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Text from the managed machine (a clipboard, the reason of a close, the agent's version) can hold terminal escapes
// and the controls that reverse what follows them: the page shows them escaped, as the terminal does, so that they
// rearrange nothing the operator reads.
TEST(OperatorPageText, TextFromTheManagedMachineIsShownEscaped) {
    if (auto why = testing::browser_test_skip_reason()) GTEST_SKIP() << *why;
    if (auto rc = testing::rerun_in_loopback_namespace("OperatorPageText.TextFromTheManagedMachineIsShownEscaped")) {
        ASSERT_EQ(*rc, 0) << "the browser test failed inside its network namespace";
        return;
    }
    const std::string hostile = "A\x1b[31mRED\u202eXYZ\x07" "bell";
    const std::string script = kPageHelpers + R"js(
(async () => {
  const r = {transport: 'text'};
  const raw = /[\x00-\x09\x0b-\x1f\x7f-\x9f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/;
  try {
    if (!await ready()) throw new Error('no agent listed');
    await operator.start('relay');
    operator.setClipboard('asked for');
    const read = document.getElementById('clipboard-read');
    if (!await until(() => read.textContent !== '', 10000)) throw new Error('nothing read back');
    if (!await until(() => operator.session === null, 10000)) throw new Error('the agent did not close the session');
    r.clipboard = read.textContent;
    r.status = document.getElementById('status').textContent;
    r.agent = document.getElementById('agent').options[0].textContent;
    const log = document.getElementById('log').textContent;
    r.log_tail = log.slice(-3000);
    r.raw = [read.textContent, r.status, r.agent, log.replace(/\n/g, '')].some((t) => raw.test(t));
  } catch (e) { r.error = String(e && e.stack || e); }
  await fetch('/result', {method: 'POST', body: JSON.stringify(r)});
})();
)js";
    std::unique_ptr<AnsweringAgent> agent;
    std::string body;
    auto r = page_outcome({}, script, "text", [](const testing::OperatorHub& hub) { return hub.page_url(); }, body,
                          [&](testing::OperatorHub& hub) {
        agent = std::make_unique<AnsweringAgent>(
            hub,
            [&](testing::WsTestClient& a, const std::string& device, const wire::Value& order) {
                if (testing::text_of(order, "type") != "get_remote_clipboard") return;
                const std::string session = testing::text_of(order, "session_id");
                a.send(AgentMessage{AgentMessage::RemoteClipboard{device, session, hostile, Envelope{}}}.to_json());
                a.send(AgentMessage{AgentMessage::RemoteDesktopClosed{device, session, CloseReason::AgentClosed,
                                                                      hostile, Envelope{}}}
                           .to_json());
            },
            "1.0\u202e-evil\x1b[2J");
    });
    agent.reset();
    ASSERT_TRUE(r) << body;
    ASSERT_EQ(r->find("error"), nullptr) << body;
    EXPECT_FALSE(r->find("raw")->as_bool()) << body;
    EXPECT_EQ(testing::text_of(*r, "clipboard"), R"(clipboard there: "A\u001b[31mRED\xe2\x80\xaeXYZ\u0007bell")")
        << body;
    EXPECT_TRUE(testing::text_of(*r, "status").ends_with(
        R"(: closed by the agent (agent_closed: A\x1b[31mRED\xe2\x80\xaeXYZ\x07bell))"))
        << body;
    EXPECT_TRUE(testing::text_of(*r, "agent").ends_with(R"( (agent 1.0\xe2\x80\xae-evil\x1b[2J))")) << body;
    EXPECT_NE(testing::text_of(*r, "log_tail").find(R"(RED\xe2\x80\xaeXYZ)"), std::string::npos) << body;
}

// Text from the managed machine of any length (a clipboard of a megabyte, a long reason of a close, a long version)
// wraps within the page and is cut with a note of its whole length: the page stays as wide as its window.
TEST(OperatorPageText, LongTextFromTheManagedMachineWrapsAndIsCutWithItsLength) {
    if (auto why = testing::browser_test_skip_reason()) GTEST_SKIP() << *why;
    if (auto rc = testing::rerun_in_loopback_namespace("OperatorPageText.LongTextFromTheManagedMachineWrapsAndIsCutWithItsLength")) {
        ASSERT_EQ(*rc, 0) << "the browser test failed inside its network namespace";
        return;
    }
    // Of more than one UTF-16 unit a character, so that the length said is the characters'.
    std::string clipboard;
    for (int i = 0; i < 1 << 20; ++i) clipboard += i % 2 == 0 ? "x" : "\xf0\x9f\x98\x80";
    const std::string reason(100000, 'r'), version(5000, 'v');
    const std::string script = kPageHelpers + R"js(
(async () => {
  const r = {transport: 'text'};
  try {
    if (!await ready()) throw new Error('no agent listed');
    await operator.start('relay');
    operator.setClipboard('asked for');
    const read = document.getElementById('clipboard-read');
    if (!await until(() => read.textContent !== '', 20000)) throw new Error('nothing read back');
    if (!await until(() => operator.session === null, 20000)) throw new Error('the agent did not close the session');
    r.clipboard = read.textContent;
    r.status = document.getElementById('status').textContent;
    r.agent = document.getElementById('agent').options[0].textContent;
    const page = document.documentElement;
    r.page_width = page.scrollWidth;
    r.window_width = page.clientWidth;
    r.widest = Math.ceil(Math.max(...[...document.querySelectorAll('body *')].map((e) => e.getBoundingClientRect().right)));
  } catch (e) { r.error = String(e && e.stack || e); }
  await fetch('/result', {method: 'POST', body: JSON.stringify(r)});
})();
)js";
    std::unique_ptr<AnsweringAgent> agent;
    std::string body;
    auto r = page_outcome({}, script, "text", [](const testing::OperatorHub& hub) { return hub.page_url(); }, body,
                          [&](testing::OperatorHub& hub) {
        agent = std::make_unique<AnsweringAgent>(
            hub,
            [&](testing::WsTestClient& a, const std::string& device, const wire::Value& order) {
                if (testing::text_of(order, "type") != "get_remote_clipboard") return;
                const std::string session = testing::text_of(order, "session_id");
                a.send(AgentMessage{AgentMessage::RemoteClipboard{device, session, clipboard, Envelope{}}}.to_json());
                a.send(AgentMessage{AgentMessage::RemoteDesktopClosed{device, session, CloseReason::AgentClosed,
                                                                      reason, Envelope{}}}
                           .to_json());
            },
            version);
    });
    const std::string device = agent ? agent->device() : "";
    agent.reset();
    ASSERT_TRUE(r) << body.substr(0, 2000);
    ASSERT_EQ(r->find("error"), nullptr) << body.substr(0, 2000);
    struct Case {
        const char* what;
        std::string shown, starts, ends;
    };
    const Case cases[] = {
        {"clipboard", testing::text_of(*r, "clipboard"), "clipboard there: \"x\xf0\x9f\x98\x80x",
         "\xf0\x9f\x98\x80\" [cut at 2000 of 1048576 characters]"},
        {"close", testing::text_of(*r, "status"), "relay ", "rrr [cut at 2000 of 100014 characters])"},
        {"version", testing::text_of(*r, "agent"), device + " (agent vvv",
         "vvv [cut at 200 of " + std::to_string(device.size() + 8 + version.size() + 1) + " characters]"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(c.shown.starts_with(c.starts)) << c.what << ": " << c.shown.substr(0, 200);
        EXPECT_TRUE(c.shown.ends_with(c.ends)) << c.what << ": ..." << c.shown.substr(c.shown.size() > 200 ? c.shown.size() - 200 : 0);
        EXPECT_LT(c.shown.size(), 10000u) << c.what;
    }
    const uint64_t window_width = r->find("window_width")->as_u64();
    EXPECT_LE(r->find("page_width")->as_u64(), window_width) << "the page widened";
    EXPECT_LE(r->find("widest")->as_u64(), window_width) << "an element reaches past the window";
}

// A session is its device's: the page acts on a message of the session only from the device it ordered it from
// (the server relays no other, and the page does not rely on that), its id is random, and its end is said on its
// last picture, which no longer shows the screen.
TEST(OperatorPageSession, ASessionIsItsDevicesAloneItsIdIsRandomAndItsEndIsShownOnItsPicture) {
    if (auto why = testing::browser_test_skip_reason()) GTEST_SKIP() << *why;
    if (auto rc = testing::rerun_in_loopback_namespace("OperatorPageSession.ASessionIsItsDevicesAloneItsIdIsRandomAndItsEndIsShownOnItsPicture")) {
        ASSERT_EQ(*rc, 0) << "the browser test failed inside its network namespace";
        return;
    }
    testing::Sandbox box;
    box.fake_tool("sw_vers", "echo 14.4");  // the stand-in display the pictures are recorded from
    const auto frames = testing::relayed_frames();
    ASSERT_FALSE(frames.empty());
    const std::string script = kPageHelpers + R"js(
(async () => {
  const r = {transport: 'own'};
  // The mean brightness of the picture's top quarter, where no text is written over it.
  const brightness = () => {
    const d = ctx.getImageData(0, 0, canvas.width, Math.floor(canvas.height / 4)).data;
    let sum = 0;
    for (let i = 0; i < d.length; i += 4) sum += d[i] + d[i + 1] + d[i + 2];
    return sum / (d.length / 4) / 3;
  };
  try {
    if (!await ready()) throw new Error('no agent listed');
    r.ids = [await operator.start('relay')];
    if (!await until(() => operator.frames >= 3, 20000)) throw new Error('no pictures');
    // The session's messages as another enrolled device sends them, had the server relayed them.
    const forged = (message) => socket.dispatchEvent(new MessageEvent('message', {data: JSON.stringify(
      {type: 'agent_message', device_id: 'test-device-99', message: {session_id: r.ids[0], ...message}})}));
    forged({type: 'remote_clipboard', text: 'FORGED'});
    forged({type: 'remote_desktop_closed', reason: 'agent_closed'});
    r.open_after_forged = operator.session !== null && operator.session.id === r.ids[0];
    r.clipboard_after_forged = document.getElementById('clipboard-read').textContent;
    r.before = brightness();
    await fetch('/result', {method: 'POST', body: JSON.stringify({transport: 'streaming'})});
    if (!await until(() => operator.session === null, 20000)) throw new Error('the agent\'s close ended nothing');
    await sleep(300);  // a picture decoded meanwhile is not drawn over the sign
    r.after = brightness();
    r.status = document.getElementById('status').textContent;
    r.ids.push(await operator.start('relay'));
    operator.close();
  } catch (e) { r.error = String(e && e.stack || e); }
  await fetch('/result', {method: 'POST', body: JSON.stringify(r)});
})();
)js";
    testing::DriverResults results;
    testing::OperatorHub::Options options;
    options.page_script = script;
    options.http = results.handler();
    testing::OperatorHub hub(std::move(options));
    std::atomic<bool> stop{false};
    std::unique_ptr<std::thread> streaming;
    std::string session;
    std::mutex mutex;
    AnsweringAgent agent(hub, [&](testing::WsTestClient& a, const std::string&, const wire::Value& order) {
        if (testing::text_of(order, "type") != "remote_desktop_relay_request") return;
        std::lock_guard lock(mutex);
        if (streaming) return;  // only the first session streams
        session = testing::text_of(order, "session_id");
        streaming = std::make_unique<std::thread>([&, id = session] { stream(a, frames, id, stop); });
    });
    testing::HeadlessChromium browser(hub.page_url(), box.dir() / "chromium-profile");
    ASSERT_TRUE(browser.started());
    std::string body;
    const bool streamed = results.wait("streaming", kPageDeadline, body).has_value();
    stop = true;
    {
        std::lock_guard lock(mutex);
        if (streaming) streaming->join();
    }
    ASSERT_TRUE(streamed) << "the page never reported its pictures";
    agent.client().send(AgentMessage{AgentMessage::RemoteDesktopClosed{agent.device(), session, CloseReason::AgentClosed,
                                                                       "the display went to sleep", Envelope{}}}
                            .to_json());
    auto r = results.wait("own", kPageDeadline, body);
    ASSERT_TRUE(r) << body;
    ASSERT_EQ(r->find("error"), nullptr) << body;
    EXPECT_TRUE(r->find("open_after_forged")->as_bool()) << body;
    EXPECT_EQ(testing::text_of(*r, "clipboard_after_forged"), "") << body;
    EXPECT_TRUE(testing::text_of(*r, "status").ends_with(": closed by the agent (agent_closed: the display went to sleep)"))
        << body;
    // The last picture darkened under the sign: 40 % of its light left where no text is.
    const auto share = [&](std::string_view key) {
        const auto* v = r->find(key);
        return v && v->kind() == wire::Value::Kind::f64 ? v->as_f64() : double(testing::number(*r, key));
    };
    ASSERT_GT(share("before"), 20.0) << body;
    EXPECT_NEAR(share("after") / share("before"), 0.4, 0.05) << body;
    std::vector<std::string> ids;
    for (const auto& id : r->find("ids")->as_array()) ids.push_back(id.as_string());
    ASSERT_EQ(ids.size(), 2u) << body;
    EXPECT_NE(ids[0], ids[1]);
    for (const auto& id : ids) EXPECT_TRUE(std::regex_match(id, std::regex("op-[0-9a-f]{32}"))) << id;
}

// The answer of an agent whose only candidate nobody answers on (127.0.0.1, as `make run` offers, seen from another
// machine): the offer's first H.264 payload, sent only, the track named as the agent names it.
std::string unreachable_answer(const std::string& offer, std::string& mid) {
    std::smatch m;
    mid = std::regex_search(offer, m, std::regex(R"(a=mid:(\S+))")) ? m[1].str() : "0";
    const std::string pt = std::regex_search(offer, m, std::regex(R"(a=rtpmap:(\d+) H264/90000)")) ? m[1].str() : "96";
    std::string fmtp;
    if (std::regex_search(offer, m, std::regex("a=fmtp:" + pt + R"( ([^\r\n]+))"))) fmtp = "a=fmtp:" + pt + " " + m[1].str() + "\r\n";
    std::string fingerprint;
    for (int i = 0; i < 32; ++i) fingerprint += (i ? ":" : "") + fmt::format("{:02X}", i * 7 % 256);
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE " + mid +
           "\r\na=msid-semantic: WMS tarq-remote-desktop\r\nm=video 9 UDP/TLS/RTP/SAVPF " + pt +
           "\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\na=ice-ufrag:tarq\r\na=ice-pwd:tarqtarqtarqtarqtarqtarq\r\n"
           "a=ice-options:trickle\r\na=fingerprint:sha-256 " + fingerprint + "\r\na=setup:active\r\na=mid:" + mid +
           "\r\na=sendonly\r\na=msid:tarq-remote-desktop video\r\na=rtcp-mux\r\na=rtpmap:" + pt + " H264/90000\r\n" +
           fmtp + "a=ssrc:1 cname:tarq\r\n";
}

// From another machine, through one forwarded TCP port, a WebRTC session cannot connect: the agent's candidates are
// on 127.0.0.1 of its own machine. The page says so, beside the buttons and on the picture, and ends the agent's side,
// rather than waiting on a black picture.
TEST(OperatorPageWebRtc, ASessionWhoseCandidatesNobodyAnswersSaysItCannotConnect) {
    if (auto why = testing::browser_test_skip_reason()) GTEST_SKIP() << *why;
    if (auto rc = testing::rerun_in_loopback_namespace("OperatorPageWebRtc.ASessionWhoseCandidatesNobodyAnswersSaysItCannotConnect")) {
        ASSERT_EQ(*rc, 0) << "the browser test failed inside its network namespace";
        return;
    }
    // A port that takes the browser's checks and never answers them.
    int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const uint16_t port = ntohs(addr.sin_port);
    const std::string script = kPageHelpers + R"js(
(async () => {
  const r = {transport: 'ice'};
  try {
    if (!await ready()) throw new Error('no agent listed');
    r.session_id = await operator.start('webrtc');
    const status = document.getElementById('status');
    if (!await until(() => status.textContent.includes('could not connect'), 90000))
      throw new Error('no failure shown: ' + status.textContent);
    r.status = status.textContent;
    r.session = operator.session !== null;
    // The sign's white text on the (black) picture.
    const d = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
    r.lit = 0;
    for (let i = 0; i < d.length; i += 4) if (d[i] > 200 && d[i + 1] > 200 && d[i + 2] > 200) r.lit++;
  } catch (e) { r.error = String(e && e.stack || e); }
  r.page_log = document.getElementById('log').textContent.slice(-3000);
  await fetch('/result', {method: 'POST', body: JSON.stringify(r)});
})();
)js";
    std::mutex mutex;
    std::vector<std::string> orders;  // kind and session
    testing::DriverResults results;
    testing::OperatorHub::Options options;
    options.page_script = script;
    options.http = results.handler();
    testing::OperatorHub hub(std::move(options));
    AnsweringAgent agent(hub, [&](testing::WsTestClient& a, const std::string& device, const wire::Value& order) {
        const std::string type = testing::text_of(order, "type"), session = testing::text_of(order, "session_id");
        {
            std::lock_guard lock(mutex);
            orders.push_back(type + " " + session);
        }
        if (type != "remote_desktop_request") return;
        std::string mid;
        a.send(AgentMessage{AgentMessage::RemoteDesktopAnswer{
                                device, session, unreachable_answer(testing::text_of(order, "sdp"), mid), Envelope{}}}
                   .to_json());
        a.send(AgentMessage{AgentMessage::RemoteDesktopIce{
                                device, session,
                                "candidate:1 1 udp 2122260223 127.0.0.1 " + std::to_string(port) + " typ host", mid,
                                0, Envelope{}}}
                   .to_json());
    });
    testing::Sandbox box;
    testing::HeadlessChromium browser(hub.page_url(), box.dir() / "chromium-profile");
    ASSERT_TRUE(browser.started());
    std::string body;
    auto r = results.wait("ice", 120s, body);
    ::close(silent);
    ASSERT_TRUE(r) << body;
    ASSERT_EQ(r->find("error"), nullptr) << body;
    EXPECT_NE(testing::text_of(*r, "status").find(": could not connect: ICE failed (WebRTC reaches the agent only "
                                                    "from a browser on its machine; through a forwarded port use "
                                                    "WebCodecs or Relay)"),
              std::string::npos)
        << body;
    EXPECT_FALSE(r->find("session")->as_bool()) << body;
    EXPECT_GT(testing::number(*r, "lit"), 50) << "the picture says it too\n" << body;
    const std::string session = testing::text_of(*r, "session_id");
    testing::poll_until(
        [&] {
            std::lock_guard lock(mutex);
            return std::find(orders.begin(), orders.end(), "remote_desktop_close " + session) != orders.end();
        },
        5s, 50ms);
    std::lock_guard lock(mutex);
    EXPECT_NE(std::find(orders.begin(), orders.end(), "remote_desktop_close " + session), orders.end())
        << "the agent's side is ended: " << ::testing::PrintToString(orders);
}

}  // namespace
}  // namespace tarq
