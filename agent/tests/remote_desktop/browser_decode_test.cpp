// End to end in a real browser: headless Chromium loads a small viewer page from 127.0.0.1, decodes the WebCodecs
// chunks of a stand-in display stream with VideoDecoder and the relayed JPEGs with createImageBitmap, and posts
// what it decoded back. Where the test may make a network namespace it runs inside one that holds only loopback.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "testing/http_server.hpp"
#include "testing/sandbox.hpp"

extern char** environ;

namespace tarq {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kInNamespace = "TARQ_BROWSER_TEST_IN_NETNS";
constexpr auto kBrowserDeadline = 45s;

constexpr const char* kViewerPage = R"html(<!doctype html>
<html><body><script>
const report = (r) => fetch('/result', {method: 'POST', body: JSON.stringify(r)});
const bytes = (b64) => Uint8Array.from(atob(b64), c => c.charCodeAt(0));
(async () => {
  const r = {video_frames: 0, video_width: 0, video_height: 0, jpeg_frames: 0, jpeg_width: 0, jpeg_height: 0};
  try {
    const chunks = await (await fetch('/chunks')).json();
    const decoder = new VideoDecoder({
      output: (frame) => { r.video_frames++; r.video_width = frame.displayWidth; r.video_height = frame.displayHeight; frame.close(); },
      error: (e) => { r.error = 'decoder: ' + e.message; },
    });
    decoder.configure({codec: 'avc1.42E01F', optimizeForLatency: true});
    chunks.forEach((c, i) => decoder.decode(new EncodedVideoChunk({
      type: c.is_keyframe ? 'key' : 'delta', timestamp: i * 33333, data: bytes(c.data_base64)})));
    await decoder.flush();
    const frames = await (await fetch('/frames')).json();
    for (const f of frames) {
      const bitmap = await createImageBitmap(new Blob([bytes(f.data_base64)], {type: 'image/' + f.format}));
      r.jpeg_frames++; r.jpeg_width = bitmap.width; r.jpeg_height = bitmap.height; bitmap.close();
    }
  } catch (e) { r.error = String(e); }
  await report(r);
})();
</script></body></html>)html";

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
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "runs once per CI run, in the plain build";
#endif
    if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
    if (std::getenv(kInNamespace) == nullptr && geteuid() == 0 && std::system("unshare -n true") == 0) {
        // Run this test again inside a network namespace that holds only loopback.
        std::string self = std::filesystem::read_symlink("/proc/self/exe");
        std::string ip = std::filesystem::exists("/usr/sbin/ip") ? "/usr/sbin/ip" : "ip";
        std::string script = ip + " link set lo up && exec env " + kInNamespace + "=1 '" + self +
                             "' --gtest_filter=BrowserDecode.ChromiumDecodesBothStreams";
        int rc = std::system(("unshare -n sh -c \"" + script + "\"").c_str());
        ASSERT_EQ(rc, 0) << "the browser test failed inside its network namespace";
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
            page.body = kViewerPage;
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

    auto profile = box.dir() / "chromium-profile";
    std::filesystem::create_directories(profile);
    std::vector<std::string> args = {kChromium,
                                     "--headless=new",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--disable-dev-shm-usage",
                                     "--disable-background-networking",
                                     "--user-data-dir=" + profile.string(),
                                     server.url() + "/"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group: the browser's helpers end with it
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, kChromium, &actions, &attr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);

    std::optional<std::string> body;
    {
        std::unique_lock lock(result.mutex);
        result.posted.wait_for(lock, kBrowserDeadline, [&] { return result.body.has_value(); });
        body = result.body;
    }
    kill(-pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);

    ASSERT_TRUE(body) << "the page reported nothing within the deadline";
    EXPECT_EQ(body->find("\"error\""), std::string::npos) << *body;
    EXPECT_NE(body->find("\"video_frames\":" + std::to_string(chunks.size())), std::string::npos) << *body;
    EXPECT_NE(body->find("\"video_width\":640,\"video_height\":360"), std::string::npos) << *body;
    EXPECT_NE(body->find("\"jpeg_frames\":" + std::to_string(frames.size())), std::string::npos) << *body;
    EXPECT_NE(body->find("\"jpeg_width\":640,\"jpeg_height\":360"), std::string::npos) << *body;
}

}  // namespace
}  // namespace tarq
