// The whole road as an operator sees it: the built agent enrolls against the loopback test server and runs as the
// daemon; headless Chromium drives the server's operator page, which orders a remote desktop session over each
// transport in turn. Each session runs in a helper the daemon starts "in the console user's session" (through the
// same stand-in tools `make run` uses); the page decodes its pictures, moves the pointer and sees the stand-in
// display's marker land where it pointed, and closes the session, which ends the helper.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>

#include "../operations/daemon_fixture.hpp"
#include "common/paths.hpp"
#include "platform/standin_desktop.hpp"
#include "tarq/wire/json.hpp"
#include "testing/headless_chromium.hpp"
#include "testing/operator_hub.hpp"

namespace tarq {
namespace {

using namespace std::chrono_literals;
constexpr auto kSessionDeadline = 60s;  // a helper's start, its first pictures and the pointer's marker
constexpr auto kHelperEndDeadline = 15s;
constexpr int kMarkerPixels = 12;  // of the 13 x 13 pixels around the point; the marker's square alone has 49

// The transports the test orders, in this order.
const std::vector<std::string> kTransports = {"relay", "webcodecs", "webrtc"};

// Drives the operator page through its `window.operator`: per transport a session at 640 x 360, its pictures, a
// pointer move to a quarter across and half down (160, 180), the stand-in's magenta marker looked for there, the
// close; each outcome posted to /result.
std::string driver_script(const std::vector<std::string>& transports) {
    std::string list = "[";
    for (const auto& t : transports) list += (list.size() > 1 ? ",'" : "'") + t + "'";
    list += "]";
    return "const TRANSPORTS = " + list + ";\n" + R"js(
(async () => {
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (cond, ms) => {
    const end = Date.now() + ms;
    while (!cond()) { if (Date.now() > end) return false; await sleep(50); }
    return true;
  };
  const picture = document.getElementById('screen').getContext('2d', {willReadFrequently: true});
  const markerAt = (x, y) => {
    const px = picture.getImageData(x - 6, y - 6, 13, 13).data;
    let n = 0;
    for (let i = 0; i < px.length; i += 4) if (px[i] > 170 && px[i + 1] < 100 && px[i + 2] > 170) n++;
    return n;
  };
  await operator.ready;
  operator.target = {width: 640, height: 360, fps: 15};
  for (const transport of TRANSPORTS) {
    const r = {transport, frames: 0, width: 0, height: 0, marker_before: -1, marker: 0};
    try {
      if (!await until(() => operator.agents.length > 0, 20000)) throw new Error('no agent listed');
      r.session_id = await operator.start(transport);
      if (!await until(() => operator.frames >= 3, 30000)) throw new Error('no pictures');
      r.marker_before = markerAt(160, 180);
      let sent = 0;
      await until(() => {
        if (Date.now() - sent > 1000) { operator.input([{kind: 'pointer_move', x: 16384, y: 32768}]); sent = Date.now(); }
        return markerAt(160, 180) >= )js" + std::to_string(kMarkerPixels) + R"js(;
      }, 20000);
      r.marker = markerAt(160, 180);
      r.frames = operator.frames; r.width = operator.width; r.height = operator.height;
    } catch (e) { r.error = String(e && e.stack || e); }
    operator.close();
    await fetch('/result', {method: 'POST', body: JSON.stringify(r)});
    await sleep(300);
  }
})();
)js";
}

struct Results {
    std::mutex mutex;
    std::condition_variable posted;
    std::map<std::string, std::string> by_transport;
};

std::vector<pid_t> helper_pids(const std::filesystem::path& file) {
    std::vector<pid_t> out;
    std::istringstream in(testing::read_file(file));
    for (long pid; in >> pid;) out.push_back(static_cast<pid_t>(pid));
    return out;
}

int64_t number(const wire::Value& v, std::string_view key) {
    const auto* m = v.find(key);
    if (!m) return -1;
    if (m->kind() == wire::Value::Kind::u64) return static_cast<int64_t>(m->as_u64());
    if (m->kind() == wire::Value::Kind::i64) return m->as_i64();
    return -1;
}

class OperatorBrowser : public testing::DaemonFixture {};

TEST_F(OperatorBrowser, SessionsOverEveryTransportRunInDaemonStartedHelpers) {
    if (auto why = testing::browser_test_skip_reason()) GTEST_SKIP() << *why;
    if (auto rc = testing::rerun_in_loopback_namespace("OperatorBrowser.*")) {
        ASSERT_EQ(*rc, 0) << "the browser test failed inside its network namespace";
        return;
    }

    sandbox.fake_tool("sw_vers", "echo 14.4.1");
    ASSERT_EQ(std::system(("bash '" TARQ_SOURCE_DIR "/scripts/console-user-tools' '" + sandbox.tools().string() + "'")
                              .c_str()),
              0);
    const auto pids_file = sandbox.dir() / "helper-pids";
    ::setenv("TARQ_HELPER_PIDS", pids_file.c_str(), 1);
    ::setenv(std::string(platform::macos::kStandInDisplaySizeEnv).c_str(), "640x360", 1);

    Results results;
    testing::OperatorHub::Options options;
    options.page_script = driver_script(kTransports);
    options.http = [&](const testing::HttpRequest& req) {
        if (req.method != "POST" || req.target != "/result") return testing::HttpReply::json("{}", 404, "Not Found");
        auto v = wire::parse(req.body);
        std::lock_guard lock(results.mutex);
        if (v.ok() && v->is_object() && v->find("transport") && v->find("transport")->is_string())
            results.by_transport[v->find("transport")->as_string()] = req.body;
        results.posted.notify_all();
        return testing::HttpReply::json("{}");
    };
    testing::OperatorHub hub(std::move(options));

    const auto agent_bin = std::filesystem::path(TARQ_BIN_DIR) / "tarq-agent";
    {
        testing::AgentProcess enroll(agent_bin,
                                     {"enroll", "--server", hub.url(), "--code", "OPERATOR-CODE", "--config",
                                      config_path().string()},
                                     sandbox.dir() / "enroll.out");
        ASSERT_EQ(enroll.wait_exit(30s), 0) << enroll.output();
    }
    agent = std::make_unique<testing::AgentProcess>(
        agent_bin, std::vector<std::string>{"run", "--config", config_path().string()}, sandbox.dir() / "agent.out");
    ASSERT_TRUE(hub.wait_agents(1, 20s)) << agent->output();

    testing::HeadlessChromium browser(hub.page_url(), sandbox.dir() / "chromium-profile");
    ASSERT_TRUE(browser.started());
    auto helper_log = [&] { return testing::read_file(sandbox.rooted(paths::kHelperLog)); };

    for (size_t i = 0; i < kTransports.size(); ++i) {
        const auto& transport = kTransports[i];
        SCOPED_TRACE(transport);
        std::string body;
        {
            std::unique_lock lock(results.mutex);
            results.posted.wait_for(lock, kSessionDeadline, [&] { return results.by_transport.count(transport) > 0; });
            if (results.by_transport.count(transport)) body = results.by_transport[transport];
        }
        ASSERT_FALSE(body.empty()) << "the page reported nothing\n" << agent->output() << helper_log();
        auto r = wire::parse(body);
        ASSERT_TRUE(r.ok()) << body;
        EXPECT_EQ(r->find("error"), nullptr) << body << "\n" << agent->output() << helper_log();
        EXPECT_GE(number(*r, "frames"), 3) << body;
        EXPECT_EQ(number(*r, "width"), 640) << body;
        EXPECT_EQ(number(*r, "height"), 360) << body;
        // No marker before the page pointed (each session's helper is a fresh stand-in desktop), then one there.
        EXPECT_EQ(number(*r, "marker_before"), 0) << body;
        EXPECT_GE(number(*r, "marker"), kMarkerPixels) << body;

        // Closing from the page ended the session's helper, one started by the daemon per session.
        auto pids = helper_pids(pids_file);
        ASSERT_EQ(pids.size(), i + 1) << agent->output() << helper_log();
        EXPECT_TRUE(testing::wait_process_gone(pids[i], kHelperEndDeadline)) << agent->output() << helper_log();
    }
    EXPECT_TRUE(agent->running()) << agent->output();
}

}  // namespace
}  // namespace tarq
