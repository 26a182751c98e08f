// End to end in a real browser: headless Chromium loads a small viewer page from 127.0.0.1, decodes the WebCodecs
// chunks of a stand-in display stream with VideoDecoder and the relayed JPEGs with createImageBitmap, and posts
// what it decoded back. Where the test may make a network namespace it runs inside one that holds only loopback.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "testing/headless_chromium.hpp"
#include "testing/http_server.hpp"
#include "testing/operator_page.hpp"
#include "testing/sandbox.hpp"
#include "recorded_streams.hpp"

namespace tarq {
namespace {

using namespace std::chrono_literals;

// The test serves a page and two recorded message lists over HTTP, lets the browser decode them,
// and compares the counts and sizes it posts back with what was served. The page fetches /chunks,
// flushes the decoder, then fetches /frames and posts to /result once, even after an error. That
// post is handed from the server's handler to the waiting test through BrowserResult.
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

// The shared decoding script has to come first, because the viewer script calls its
// tarqVideoDecoder and tarqJpeg.
std::string viewer_page() {
    return "<!doctype html>\n<html><body><script>" + std::string(testing::kDecodeScript) + kViewerScript +
           "</script></body></html>";
}

// A length above 1 means that something already follows the bracket, so no comma leads the list
// and an empty one gives "[]".
std::string json_array(const std::vector<AgentMessage>& messages) {
    std::string out = "[";
    for (const auto& m : messages) {
        if (out.size() > 1) out += ",";
        out += m.to_json();
    }
    return out + "]";
}

// The mutex guards the body, which stays empty until the page has reported.
struct BrowserResult {
    std::mutex mutex;
    std::condition_variable posted;
    std::optional<std::string> body;
};

TEST(BrowserDecode, ChromiumDecodesBothStreams) {
    if (auto why = testing::browser_test_skip_reason()) GTEST_SKIP() << *why;
    // A value here is the exit code of a run already made inside the namespace, so this process
    // only checks it and returns.
    if (auto rc = testing::rerun_in_loopback_namespace("BrowserDecode.ChromiumDecodesBothStreams")) {
        ASSERT_EQ(*rc, 0) << "the browser test failed inside its network namespace";
        return;
    }

    testing::Sandbox box;
    box.fake_tool("sw_vers", "echo 14.4");
    auto chunks = testing::webcodecs_chunks();
    auto frames = testing::relayed_frames();
    // Without these lower bounds, empty recordings would let the count checks below pass with zero
    // frames.
    ASSERT_GE(chunks.size(), 20u);
    ASSERT_GE(frames.size(), 5u);

    BrowserResult result;
    const std::string chunk_json = json_array(chunks);
    const std::string frame_json = json_array(frames);
    // The handler refers to locals by reference, so they are declared before the server and
    // outlive it.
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
        // Declared after the browser, the lock is released before the browser is shut down.
        std::unique_lock lock(result.mutex);
        // The predicate also covers a report that arrived before the wait began. On a timeout the
        // body stays empty and the assertion below fails.
        result.posted.wait_for(lock, kBrowserDeadline, [&] { return result.body.has_value(); });
        body = result.body;
    }

    ASSERT_TRUE(body) << "the page reported nothing within the deadline";
    // The page's result object starts without an error key and gains one only when something
    // failed.
    EXPECT_EQ(body->find("\"error\""), std::string::npos) << *body;
    EXPECT_NE(body->find("\"video_frames\":" + std::to_string(chunks.size())), std::string::npos) << *body;
    // Both sizes can be matched as one piece because JSON.stringify writes the keys in the order
    // the page created them.
    EXPECT_NE(body->find("\"video_width\":640,\"video_height\":360"), std::string::npos) << *body;
    EXPECT_NE(body->find("\"jpeg_frames\":" + std::to_string(frames.size())), std::string::npos) << *body;
    EXPECT_NE(body->find("\"jpeg_width\":640,\"jpeg_height\":360"), std::string::npos) << *body;
}

}  // namespace
}  // namespace tarq
