// End to end in a real browser: headless Chromium makes the WebRTC offer a viewer page makes, the agent's session
// answers it and streams the stand-in display at 1280 × 720, and the page counts the frames its <video> decodes.
// Signalling travels through a small HTTP server on 127.0.0.1; where the test may make a network namespace it runs
// inside one that holds only loopback. The log reports the speed figures: offer to first decoded frame, the frame
// rate over the measuring window (TARQ_BROWSER_WEBRTC_SECONDS, 3 s unless set) and the agent's CPU per frame.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "remote_desktop/webrtc.hpp"
#include "remote_desktop/webrtc_peer.hpp"
#include "common/runtime.hpp"
#include "testing/headless_chromium.hpp"
#include "testing/http_server.hpp"
#include "testing/sandbox.hpp"
#include "testing/scoped_env.hpp"

// The test plays both ends of a WebRTC call: the page posts its offer and candidates over HTTP,
// and the handler passes them to the agent's session as coroutines on a runtime, blocking until
// each has finished. The answer goes back as the reply, while the agent's own candidates wait in a
// queue until the page polls for them. Session and candidates are shared between requests under
// one mutex. At the end the browser goes first, then the peer connection, then the encode loop,
// and only after that are the page's figures judged.
extern char** environ;

// GLib and GStreamer keep process-lifetime allocations (type system, registry) that are never freed by design.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer calls this hook by name and ignores leaks whose stack passes through one of
    // the listed libraries.
    return "leak:libglib-2.0.so\nleak:libgstreamer-1.0.so\nleak:libgobject-2.0.so\n";
}

namespace tarq {
namespace {

using namespace std::chrono_literals;

// This one wait covers browser start, negotiation and the whole measuring window, so a longer
// window set through the environment has to fit inside it.
constexpr auto kBrowserDeadline = 60s;

// The candidate and track handlers are installed before setLocalDescription, which starts the
// gathering of candidates. The first decoded frame opens the measuring window and is left out of
// window_frames, as is the frame that finds the window over and ends the run. With 3 seconds,
// window_ms therefore comes out at 3000 or slightly more.
constexpr const char* kViewerPage = R"html(<!doctype html>
<html><body><video id="v" muted autoplay playsinline></video><script>
const seconds = __SECONDS__;
const r = {frames: 0, window_frames: 0, width: 0, height: 0, first_frame_ms: -1, window_ms: 0};
const report = () => fetch('/result', {method: 'POST', body: JSON.stringify(r)});
(async () => {
  try {
    const pc = new RTCPeerConnection({iceServers: []});
    pc.addTransceiver('video', {direction: 'recvonly'});
    pc.onicecandidate = (e) => {
      if (e.candidate && e.candidate.candidate)
        fetch('/candidate', {method: 'POST', body: e.candidate.sdpMLineIndex + '\n' + e.candidate.candidate});
    };
    const video = document.getElementById('v');
    let t0 = 0, windowStart = 0, windowFrames = 0;
    const done = new Promise((resolve) => {
      pc.ontrack = (e) => {
        if (!e.streams[0]) { r.error = 'the track came without its stream'; resolve(); return; }
        r.stream_id = e.streams[0].id;
        video.srcObject = e.streams[0];
        video.play().catch(() => {});
        const onFrame = (now, meta) => {
          r.frames++;
          r.width = meta.width; r.height = meta.height;
          if (r.first_frame_ms < 0) { r.first_frame_ms = performance.now() - t0; windowStart = performance.now(); }
          else if (performance.now() - windowStart < seconds * 1000) windowFrames++;
          else { r.window_frames = windowFrames; r.window_ms = performance.now() - windowStart; resolve(); return; }
          video.requestVideoFrameCallback(onFrame);
        };
        video.requestVideoFrameCallback(onFrame);
      };
    });
    await pc.setLocalDescription(await pc.createOffer());
    t0 = performance.now();
    const answer = await (await fetch('/offer', {method: 'POST', body: pc.localDescription.sdp})).text();
    if (!answer.startsWith('v=0')) throw new Error('no answer: ' + answer);
    await pc.setRemoteDescription({type: 'answer', sdp: answer});
    const poll = setInterval(async () => {
      for (const c of await (await fetch('/candidates')).json())
        await pc.addIceCandidate({candidate: c.candidate, sdpMLineIndex: c.index});
    }, 50);
    await done;
    clearInterval(poll);
    pc.close();
  } catch (e) { r.error = String(e); }
  await report();
})();
</script></body></html>)html";

struct BrowserResult {
    std::mutex mutex;
    std::condition_variable posted;
    std::optional<std::string> body;
};

// User and system time of all threads in this process, which includes the HTTP server but not the
// browser's processes. For example, 1 s 600000 µs of user time and 0 s 700000 µs of system time
// give 1 + 1.3 = 2.3.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Only quotes and backslashes are escaped, so the text must hold no control characters. A
// candidate is a single line and meets that.
std::string json_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// The opening quote in the search keeps "frames" from matching inside "window_frames". The 3 skips
// two quotes and the colon, and strtol stops at a decimal point, so 812.4 reads as 812. A missing
// field gives -1.
long field(const std::string& body, const std::string& name) {
    auto at = body.find("\"" + name + "\":");
    if (at == std::string::npos) return -1;
    return std::strtol(body.c_str() + at + name.size() + 3, nullptr, 10);
}

TEST(BrowserWebRtc, ChromiumDecodesTheAgentsTrack) {
    if (auto why = testing::browser_test_skip_reason()) GTEST_SKIP() << *why;
    // When the test has already run inside the namespace, its exit code arrives here and the rest
    // must not run a second time.
    if (auto rc = testing::rerun_in_loopback_namespace("BrowserWebRtc.ChromiumDecodesTheAgentsTrack")) {
        ASSERT_EQ(*rc, 0) << "the browser test failed inside its network namespace";
        return;
    }

    testing::Sandbox box;
    box.fake_tool("sw_vers", "echo 14.4");
    // These settings have to be in place before an offer creates the session. The display size
    // matches the 1280 × 720 of the codec negotiated below.
    tarq::testing::set_env("TARQ_WEBRTC_STUN_HOST", "none");
    tarq::testing::set_env("TARQ_WEBRTC_ICE_ADDRESSES", "127.0.0.1");
    tarq::testing::set_env("TARQ_STANDIN_DISPLAY_SIZE", "1280x720");
    const char* seconds_env = std::getenv("TARQ_BROWSER_WEBRTC_SECONDS");
    // Text that is no number reads as 0 and is raised to 1; an unset variable gives 3.
    const int seconds = seconds_env != nullptr ? std::max(1, std::atoi(seconds_env)) : 3;

    auto rt = std::move(runtime::Runtime::build(2).value());
    auto [tx, rx] = bounded_queue::make<AgentMessage>(256);
    // Guards the session and the candidate list, which different requests touch.
    std::mutex mutex;
    std::optional<webrtc::WebRtcSession> session;
    std::promise<Status> loop_end;
    auto loop_ended = loop_end.get_future();
    std::vector<std::string> agent_candidates;  // JSON objects not yet fetched
    std::vector<AgentMessage> messages;
    // The caller must hold the mutex. The candidate is copied into JSON before the message is
    // moved away, because ice points into that message. A candidate without a line index is given
    // 0.
    auto drain = [&] {
        while (auto m = rx.try_receive()) {
            if (auto* ice = std::get_if<AgentMessage::RemoteDesktopIce>(&m->kind))
                agent_candidates.push_back("{\"candidate\":\"" + json_escape(ice->candidate) + "\",\"index\":" +
                                           std::to_string(ice->sdp_m_line_index.value_or(0)) + "}");
            messages.push_back(std::move(*m));
        }
    };
    double cpu_at_first_frame = 0;

    BrowserResult result;
    std::string page = kViewerPage;
    // The placeholder is 11 characters long, and it is filled in before the server can hand out
    // the page.
    page.replace(page.find("__SECONDS__"), 11, std::to_string(seconds));
    testing::HttpServer server([&](const testing::HttpRequest& req) {
        if (req.target == "/") {
            testing::HttpReply reply;
            reply.content_type = "text/html";
            reply.body = page;
            return reply;
        }
        if (req.target == "/offer") {
            // The promise is shared with the coroutine, so it stays alive while set_value is
            // finishing even if this handler has already moved on.
            auto made = std::make_shared<std::promise<Result<webrtc::CreatedSession>>>();
            auto answered = made->get_future();
            boost::asio::co_spawn(
                rt->executor(),
                [made, offer = req.body, tx = tx]() mutable -> boost::asio::awaitable<void> {
                    auto creating = webrtc::create_webrtc_session(
                        offer, NegotiatedCodec{VideoCodec::H264Software, 1280, 720, 30}, {}, "dev-1", "rtc-b", tx);
                    made->set_value(co_await std::move(creating));
                },
                boost::asio::detached);
            // The wait happens before the mutex is taken, so other requests are not held up by the
            // negotiation.
            auto created = answered.get();
            // The page accepts only a reply that starts with "v=0", so this error text ends up in
            // the error it reports.
            if (!created.ok()) return testing::HttpReply::json(created.error().chain_text(), 500, "Failed");
            std::lock_guard lock(mutex);
            session = created->session;
            // Sampled once the session exists and before its encode loop starts, so the cost of
            // negotiating stays out of the CPU figure.
            cpu_at_first_frame = cpu_seconds();
            // The loop runs until the peer connection is closed; its final status reaches the test
            // through loop_end.
            boost::asio::co_spawn(
                rt->executor(),
                [s = created->session, tx = tx, &loop_end]() mutable -> boost::asio::awaitable<void> {
                    auto looping = webrtc::webrtc_encode_loop("dev-1", "rtc-b", s, tx,
                                                              std::make_shared<LatestValue<uint32_t>>());
                    loop_end.set_value(co_await std::move(looping));
                },
                boost::asio::detached);
            testing::HttpReply reply;
            reply.content_type = "application/sdp";
            reply.body = created->answer_sdp;
            return reply;
        }
        if (req.target == "/candidates") {
            std::lock_guard lock(mutex);
            drain();
            std::string out = "[";
            for (size_t i = 0; i < agent_candidates.size(); ++i) out += (i ? "," : "") + agent_candidates[i];
            // Each candidate is handed out once, so the page's next poll brings only new ones.
            agent_candidates.clear();
            return testing::HttpReply::json(out + "]");
        }
        if (req.target == "/candidate") {
            std::optional<webrtc::WebRtcSession> s;
            {
                // The session is copied out so that the mutex is free during the wait for the
                // candidate to be added.
                std::lock_guard lock(mutex);
                s = session;
            }
            // There is no session until an offer has been answered.
            if (!s) return testing::HttpReply::json("{}", 409, "Conflict");
            auto nl = req.body.find('\n');
            // The body is the line index, a newline and the candidate. The conversion stops at the
            // newline, so "0\ncandidate:..." gives index 0 and everything after the newline as the
            // candidate.
            uint32_t index = static_cast<uint32_t>(std::strtoul(req.body.c_str(), nullptr, 10));
            auto added = std::make_shared<std::promise<Status>>();
            auto done = added->get_future();
            boost::asio::co_spawn(
                rt->executor(),
                [added, pc = s->peer_connection, c = req.body.substr(nl + 1), index]() -> boost::asio::awaitable<void> {
                    auto adding = webrtc::add_remote_ice_candidate(*pc, c, std::nullopt, index);
                    added->set_value(co_await std::move(adding));
                },
                boost::asio::detached);
            // Waiting here lets the reply's status tell whether the candidate was accepted.
            Status st = done.get();
            return testing::HttpReply::json("{}", st.ok() ? 200 : 400, st.ok() ? "OK" : "Bad Request");
        }
        if (req.target == "/result") {
            std::lock_guard lock(result.mutex);
            result.body = req.body;
            result.posted.notify_all();
            return testing::HttpReply::json("{}");
        }
        return testing::HttpReply::json("{}", 404, "Not Found");
    });

    // Held in an optional so that the browser can be ended before the session is closed.
    std::optional<testing::HeadlessChromium> browser;
    browser.emplace(server.url() + "/", box.dir() / "chromium-profile");
    ASSERT_TRUE(browser->started());

    std::optional<std::string> body;
    {
        std::unique_lock lock(result.mutex);
        result.posted.wait_for(lock, kBrowserDeadline, [&] { return result.body.has_value(); });
        body = result.body;
    }
    // Taken before the shutdown, so that closing the browser and the session adds nothing to the
    // figure.
    const double cpu_used = cpu_seconds() - cpu_at_first_frame;
    browser.reset();

    // The browser closed its side; the helper's close of the session ends the encode loop.
    std::optional<webrtc::WebRtcSession> s;
    {
        std::lock_guard lock(mutex);
        s = session;
    }
    // Without an answered offer there is nothing to close, and the checks on the page's report say
    // what went wrong.
    if (s) {
        std::promise<void> closed;
        auto closed_f = closed.get_future();
        boost::asio::co_spawn(
            rt->executor(),
            [pc = s->peer_connection, &closed]() -> boost::asio::awaitable<void> {
                auto closing = webrtc::close_peer_connection(*pc);
                co_await std::move(closing);
                closed.set_value();
            },
            boost::asio::detached);
        // The coroutine refers to a local promise, so this scope must not end before it has been
        // fulfilled.
        closed_f.wait();
        // A bounded wait turns an encode loop that ignores the close into a failure instead of a
        // hang.
        ASSERT_EQ(loop_ended.wait_for(10s), std::future_status::ready);
        Status ended = loop_ended.get();
        EXPECT_TRUE(ended.ok()) << ended.error().chain_text();
    }

    // The report is judged only after the teardown, so a bad one still leaves the session closed
    // and the loop ended.
    ASSERT_TRUE(body) << "the page reported nothing within the deadline";
    EXPECT_EQ(body->find("\"error\""), std::string::npos) << *body;
    EXPECT_NE(body->find("\"width\":1280,\"height\":720"), std::string::npos) << *body;
    EXPECT_NE(body->find("\"stream_id\":\"tarq-remote-desktop\""), std::string::npos) << *body;
    const long frames = field(*body, "frames");
    const long window_frames = field(*body, "window_frames");
    const long window_ms = field(*body, "window_ms");
    const long first_ms = field(*body, "first_frame_ms");
    EXPECT_GE(frames, 10) << *body;
    // The division below needs a window that has really been measured; 90 frames in 3000 ms would
    // give 30 a second.
    ASSERT_GT(window_ms, 0) << *body;
    const double fps = 1000.0 * static_cast<double>(window_frames) / static_cast<double>(window_ms);
    // Frames keep arriving through the measuring window: a stall fails, a slow loaded machine does not. The frame
    // rate itself is the benchmarks' business.
    EXPECT_GE(window_frames, 5) << *body;
    // Without a session or samples this is 0, and the CPU figure is then printed as 0.0 instead of
    // being divided by zero.
    const uint64_t written = s ? s->video_track->samples_written() : 0;
    std::printf("webrtc browser figures: offer_to_first_frame_ms=%ld fps=%.1f over %ld ms, frames=%ld, "
                "samples=%llu, agent_cpu_ms_per_frame=%.2f\n",
                first_ms, fps, window_ms, frames, static_cast<unsigned long long>(written),
                written ? 1000.0 * cpu_used / static_cast<double>(written) : 0.0);
}

}  // namespace
}  // namespace tarq
