// End to end in a real browser: headless Chromium loads a small viewer page from 127.0.0.1, decodes the WebCodecs
// chunks of a stand-in display stream with VideoDecoder and the relayed JPEGs with createImageBitmap, and posts
// what it decoded back. Where the test may make a network namespace it runs inside one that holds only loopback.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "remote_desktop/relay.hpp"
#include "remote_desktop/wcstream.hpp"
#include "startup/runtime.hpp"
#include "testing/headless_chromium.hpp"
#include "testing/http_server.hpp"
#include "testing/operator_page.hpp"
#include "testing/sandbox.hpp"

namespace tarq {
namespace {

using namespace std::chrono_literals;

constexpr auto kBrowserDeadline = 45s;

// Decodes what /chunks and /frames give with the shared decoding script and posts the counts and sizes to /result.
constexpr const char* kViewerScript = R"js(
const report = (r) => fetch('/result', {method: 'POST', body: JSON.stringify(r)});
(async () => {
  const r = {video_frames: 0, video_width: 0, video_height: 0, jpeg_frames: 0, jpeg_width: 0, jpeg_height: 0};
  try {
    const chunks = await (await fetch('/chunks')).json();
    const decoder = tarqVideoDecoder(
      (frame) => { r.video_frames++; r.video_width = frame.displayWidth; r.video_height = frame.displayHeight; frame.close(); },
      (e) => { r.error = 'decoder: ' + e.message; });
    chunks.forEach((c) => decoder.decode(c));
    await decoder.flush();
    const frames = await (await fetch('/frames')).json();
    for (const f of frames) {
      const bitmap = await tarqJpeg(f);
      r.jpeg_frames++; r.jpeg_width = bitmap.width; r.jpeg_height = bitmap.height; bitmap.close();
    }
  } catch (e) { r.error = String(e); }
  await report(r);
})();
)js";

std::string viewer_page() {
    return "<!doctype html>\n<html><body><script>" + std::string(testing::kDecodeScript) + kViewerScript +
           "</script></body></html>";
}

std::string json_array(const std::vector<AgentMessage>& messages) {
    std::string out = "[";
    for (const auto& m : messages) {
        if (out.size() > 1) out += ",";
        out += m.to_json();
    }
    return out + "]";
}

// Reads the queue on its own thread until `enough` messages of kind K came, then sets the stop flag.
template <class K>
std::vector<AgentMessage> collect(bounded_queue::Receiver<AgentMessage>& rx, size_t enough,
                                  const std::shared_ptr<std::atomic<bool>>& stop) {
    std::vector<AgentMessage> got;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (got.size() < enough && std::chrono::steady_clock::now() < deadline) {
        if (auto m = rx.try_receive()) {
            if (std::holds_alternative<K>(m->kind)) got.push_back(std::move(*m));
        } else {
            std::this_thread::sleep_for(2ms);
        }
    }
    stop->store(true);
    return got;
}

std::vector<AgentMessage> webcodecs_chunks() {
    auto rt = std::move(runtime::Runtime::build(2).value());
    auto [tx, rx] = bounded_queue::make<AgentMessage>(64);
    wcstream::WebCodecsInputs in;
    in.device_id = "dev-1";
    in.session_id = "wc-1";
    in.outbound = std::move(tx);
    in.stop = std::make_shared<std::atomic<bool>>(false);
    in.target_width = 640;
    in.target_height = 360;
    std::vector<AgentMessage> chunks;
    std::thread reader([&, stop = in.stop] { chunks = collect<AgentMessage::RemoteDesktopVideoChunk>(rx, 20, stop); });
    auto status = rt->block_on([&]() -> boost::asio::awaitable<Status> {
        auto streaming = wcstream::run_webcodecs_stream(std::move(in));
        co_return co_await std::move(streaming);
    }());
    reader.join();
    EXPECT_TRUE(status.ok()) << status.error().chain_text();
    return chunks;
}

std::vector<AgentMessage> relayed_frames() {
    auto [tx, rx] = bounded_queue::make<AgentMessage>(64);
    relay::RelayInputs in;
    in.device_id = "dev-1";
    in.session_id = "rs-1";
    in.target_width = 640;
    in.target_height = 360;
    in.target_fps = 30;
    in.outbound = std::move(tx);
    in.stop = std::make_shared<std::atomic<bool>>(false);
    std::vector<AgentMessage> frames;
    std::thread reader([&, stop = in.stop] { frames = collect<AgentMessage::RemoteDesktopFrame>(rx, 5, stop); });
    auto status = relay::relay_capture_loop(in);
    reader.join();
    EXPECT_TRUE(status.ok()) << status.error().chain_text();
    return frames;
}

struct BrowserResult {
    std::mutex mutex;
    std::condition_variable posted;
    std::optional<std::string> body;
};

TEST(BrowserDecode, ChromiumDecodesBothStreams) {
    if (auto why = testing::browser_test_skip_reason()) GTEST_SKIP() << *why;
    if (auto rc = testing::rerun_in_loopback_namespace("BrowserDecode.ChromiumDecodesBothStreams")) {
        ASSERT_EQ(*rc, 0) << "the browser test failed inside its network namespace";
        return;
    }

    testing::Sandbox box;
    box.fake_tool("sw_vers", "echo 14.4");
    auto chunks = webcodecs_chunks();
    auto frames = relayed_frames();
    ASSERT_GE(chunks.size(), 20u);
    ASSERT_GE(frames.size(), 5u);

    BrowserResult result;
    const std::string chunk_json = json_array(chunks);
    const std::string frame_json = json_array(frames);
    testing::HttpServer server([&](const testing::HttpRequest& req) {
        if (req.target == "/") {
            testing::HttpReply page;
            page.content_type = "text/html";
            page.body = viewer_page();
            return page;
        }
        if (req.target == "/chunks") return testing::HttpReply::json(chunk_json);
        if (req.target == "/frames") return testing::HttpReply::json(frame_json);
        if (req.target == "/result") {
            std::lock_guard lock(result.mutex);
            result.body = req.body;
            result.posted.notify_all();
            return testing::HttpReply::json("{}");
        }
        return testing::HttpReply::json("{}", 404, "Not Found");
    });

    std::optional<std::string> body;
    {
        testing::HeadlessChromium browser(server.url() + "/", box.dir() / "chromium-profile");
        ASSERT_TRUE(browser.started());
        std::unique_lock lock(result.mutex);
        result.posted.wait_for(lock, kBrowserDeadline, [&] { return result.body.has_value(); });
        body = result.body;
    }

    ASSERT_TRUE(body) << "the page reported nothing within the deadline";
    EXPECT_EQ(body->find("\"error\""), std::string::npos) << *body;
    EXPECT_NE(body->find("\"video_frames\":" + std::to_string(chunks.size())), std::string::npos) << *body;
    EXPECT_NE(body->find("\"video_width\":640,\"video_height\":360"), std::string::npos) << *body;
    EXPECT_NE(body->find("\"jpeg_frames\":" + std::to_string(frames.size())), std::string::npos) << *body;
    EXPECT_NE(body->find("\"jpeg_width\":640,\"jpeg_height\":360"), std::string::npos) << *body;
}

}  // namespace
}  // namespace tarq
