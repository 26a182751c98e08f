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
#include "testing/scoped_env.hpp"
#include "operator_driver.hpp"
#include "ws_test_client.hpp"

namespace tarq {
namespace {

using namespace std::chrono_literals;
constexpr auto kSessionDeadline = 60s;  // a helper's start, its first pictures and the pointer's marker
constexpr auto kHelperEndDeadline = 15s;

// The transports the test orders, in this order.
const std::vector<std::string> kTransports = {"relay", "webcodecs", "webrtc"};

// The process ids of the remote helpers launched so far, in launch order.
std::vector<pid_t> remote_helper_pids(const std::filesystem::path& file) {
    std::vector<pid_t> out;
    std::istringstream in(testing::read_file(file));
    long pid = 0;
    for (std::string role; in >> pid >> role;)
        if (role == "remote-helper") out.push_back(static_cast<pid_t>(pid));
    return out;
}

class OperatorBrowser : public testing::DaemonFixture {
protected:
    // The stand-in tools and settings `make run` uses, the helpers' pids noted in `pids_file`.
    void set_up_tools() {
        sandbox.fake_tool("sw_vers", "echo 14.4.1");
        std::filesystem::create_directories(sandbox.rooted("/tmp"));  // where the helpers' sockets and log go
        const std::string tools_script = std::string(TARQ_SOURCE_DIR) + "/scripts/console-user-tools";
        ASSERT_EQ(std::system(("bash '" + tools_script + "' '" + sandbox.tools().string() + "'").c_str()), 0);
        tarq::testing::set_env("TARQ_HELPER_PIDS", pids_file.c_str());
        tarq::testing::set_env(std::string(platform::macos::kStandInDisplaySizeEnv).c_str(), "640x360");
        // As `make run` has it: WebRTC on loopback only, with no STUN server for an empty list.
        tarq::testing::set_env("TARQ_WEBRTC_STUN_HOST", "none");
        tarq::testing::set_env("TARQ_WEBRTC_ICE_ADDRESSES", "127.0.0.1");
    }
    // The built agent enrolled at the hub and running as the daemon, listed there.
    void start_agent(const testing::OperatorHub& hub) {
        {
            testing::AgentProcess enroll(testing::agent_binary(),
                                         {"enroll", "--server", hub.url(), "--code", "OPERATOR-CODE", "--config",
                                          config_path().string()},
                                         sandbox.dir() / "enroll.out");
            ASSERT_EQ(enroll.wait_exit(30s), 0) << enroll.output();
        }
        agent = testing::start_run(config_path(), sandbox.dir() / "agent.out");
        ASSERT_TRUE(hub.wait_agents(1, 20s)) << agent->output();
    }
    std::string helper_log() { return testing::read_file(sandbox.rooted(paths::kHelperLog)); }

    const std::filesystem::path pids_file = sandbox.dir() / "helper-pids";
};

TEST_F(OperatorBrowser, SessionsOverEveryTransportRunInDaemonStartedHelpers) {
    if (auto why = testing::browser_test_skip_reason()) GTEST_SKIP() << *why;
    if (auto rc =
            testing::rerun_in_loopback_namespace("OperatorBrowser.SessionsOverEveryTransportRunInDaemonStartedHelpers")) {
        ASSERT_EQ(*rc, 0) << "the browser test failed inside its network namespace";
        return;
    }
    ASSERT_NO_FATAL_FAILURE(set_up_tools());
    testing::DriverResults results;
    testing::OperatorHub::Options options;
    options.page_script = testing::driver_script(kTransports, 20000);
    options.http = results.handler();
    testing::OperatorHub hub(std::move(options));
    ASSERT_NO_FATAL_FAILURE(start_agent(hub));

    testing::HeadlessChromium browser(hub.page_url(), sandbox.dir() / "chromium-profile");
    ASSERT_TRUE(browser.started());

    for (size_t i = 0; i < kTransports.size(); ++i) {
        const auto& transport = kTransports[i];
        SCOPED_TRACE(transport);
        std::string body;
        auto r = results.wait(transport, kSessionDeadline, body);
        ASSERT_TRUE(r) << "the page reported nothing\n" << body << agent->output() << helper_log();
        EXPECT_EQ(r->find("error"), nullptr) << body << "\n" << agent->output() << helper_log();
        EXPECT_GE(testing::number(*r, "frames"), 3) << body;
        EXPECT_EQ(testing::number(*r, "width"), 640) << body;
        EXPECT_EQ(testing::number(*r, "height"), 360) << body;
        // No marker before the page pointed (each session's helper is a fresh stand-in desktop), then one there.
        EXPECT_EQ(testing::number(*r, "marker_before"), 0) << body;
        EXPECT_GE(testing::number(*r, "marker"), testing::kMarkerPixels) << body;

        // Closing from the page ended the session's helper, one started by the daemon per session.
        auto pids = remote_helper_pids(pids_file);
        ASSERT_EQ(pids.size(), i + 1) << agent->output() << helper_log();
        EXPECT_TRUE(testing::wait_process_gone(pids[i], kHelperEndDeadline)) << agent->output() << helper_log();
    }
    // Each helper ended by itself on the close, a WebRTC one too, rather than by the daemon's kill 5 s later.
    const std::string log = helper_log();
    size_t clean_exits = 0;
    for (auto at = log.find("remote-helper process exiting cleanly"); at != std::string::npos;
         at = log.find("remote-helper process exiting cleanly", at + 1))
        ++clean_exits;
    EXPECT_EQ(clean_exits, kTransports.size()) << log;
    EXPECT_TRUE(agent->running()) << agent->output();
    // Healthy sessions warn of nothing: the keyboard's layout is noted once per helper, the encoder's statistics
    // and GStreamer's own reports stay out.
    EXPECT_EQ(testing::count_of(log, "  WARN "), 0u) << log;
    EXPECT_EQ(testing::count_of(log, " ERROR "), 0u) << log;
    EXPECT_EQ(testing::count_of(log, "  INFO macOS key injection uses a fixed US-layout CGKeyCode table"),
              kTransports.size())
        << log;
    EXPECT_EQ(testing::count_of(log, "[libx264 @"), 0u) << log;
    EXPECT_EQ(testing::count_of(agent->output(), "  WARN "), 0u) << agent->output();
}

// A page reloaded mid-stream, over each transport in turn: the server ends the session the page had started, and so
// its helper ends, rather than capturing for nobody (a WebRTC one too, without waiting for ICE to give up).
TEST_F(OperatorBrowser, AReloadedPageEndsTheSessionsItHadStarted) {
    if (auto why = testing::browser_test_skip_reason()) GTEST_SKIP() << *why;
    if (auto rc = testing::rerun_in_loopback_namespace("OperatorBrowser.AReloadedPageEndsTheSessionsItHadStarted")) {
        ASSERT_EQ(*rc, 0) << "the browser test failed inside its network namespace";
        return;
    }
    ASSERT_NO_FATAL_FAILURE(set_up_tools());
    testing::DriverResults results;
    testing::OperatorHub::Options options;
    // Each load starts a session over the next transport, reports its pictures and reloads; the last load after
    // them does nothing.
    options.page_script = R"js(
(async () => {
  if (sessionStorage.getItem('reloaded')) return;
  const transport = sessionStorage.getItem('next') || 'relay';
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  await operator.ready;
  for (let end = Date.now() + 20000; !operator.agents.length && Date.now() < end;) await sleep(50);
  operator.target = {width: 640, height: 360, fps: 15};
  await operator.start(transport);
  for (let end = Date.now() + 30000; operator.frames < 3 && Date.now() < end;) await sleep(50);
  await fetch('/result', {method: 'POST', body: JSON.stringify({transport, frames: operator.frames})});
  const next = {relay: 'webcodecs', webcodecs: 'webrtc'}[transport];
  if (next) sessionStorage.setItem('next', next); else sessionStorage.setItem('reloaded', '1');
  location.reload();
})();
)js";
    options.http = results.handler();
    testing::OperatorHub hub(std::move(options));
    ASSERT_NO_FATAL_FAILURE(start_agent(hub));
    testing::HeadlessChromium browser(hub.page_url(), sandbox.dir() / "chromium-profile");
    ASSERT_TRUE(browser.started());

    for (size_t i = 0; i < kTransports.size(); ++i) {
        SCOPED_TRACE(kTransports[i]);
        std::string body;
        auto r = results.wait(kTransports[i], kSessionDeadline, body);
        ASSERT_TRUE(r) << "the page reported nothing\n" << agent->output() << helper_log();
        EXPECT_GE(testing::number(*r, "frames"), 3) << body;
        auto pids = remote_helper_pids(pids_file);
        ASSERT_EQ(pids.size(), i + 1) << agent->output() << helper_log();
        EXPECT_TRUE(testing::wait_process_gone(pids[i], kHelperEndDeadline))
            << "the session's helper outlived its page\n" << agent->output() << helper_log();
    }
    EXPECT_TRUE(agent->running()) << agent->output();
}

// "Set clipboard" as `make run` has it: the helper's pbcopy and pbpaste are the run's stand-ins, the stand-in
// display shows the clipboard's text on its third row, and the page reads the clipboard back.
TEST_F(OperatorBrowser, TheClipboardSetOnThePageIsShownOnTheDisplayAndReadBack) {
    if (auto why = testing::browser_test_skip_reason()) GTEST_SKIP() << *why;
    if (auto rc = testing::rerun_in_loopback_namespace(
            "OperatorBrowser.TheClipboardSetOnThePageIsShownOnTheDisplayAndReadBack")) {
        ASSERT_EQ(*rc, 0) << "the browser test failed inside its network namespace";
        return;
    }
    ASSERT_NO_FATAL_FAILURE(set_up_tools());
    const std::string mac_tools = std::string(TARQ_SOURCE_DIR) + "/scripts/mac-tools";
    ASSERT_EQ(std::system(("bash '" + mac_tools + "' '" + sandbox.tools().string() + "'").c_str()), 0);
    const auto home = sandbox.dir() / "console-home";
    std::filesystem::create_directories(home);
    testing::ScopedEnv home_env("HOME", home.string());

    testing::DriverResults results;
    testing::OperatorHub::Options options;
    // The share of dark pixels in the clipboard's row (below the typed text's), past the end of its text: the
    // stand-in lays a dark bar under a text it shows. Before the clipboard is set, and once it is read back.
    options.page_script = R"js(
(async () => {
  const r = {transport: 'clipboard'};
  const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));
  const until = async (cond, ms) => {
    for (const end = Date.now() + ms; !cond(); await sleep(50)) if (Date.now() > end) return false;
    return true;
  };
  const picture = document.getElementById('screen').getContext('2d', {willReadFrequently: true});
  const dark = () => {
    const px = picture.getImageData(460, 92, 140, 14).data;
    let n = 0;
    for (let i = 0; i < px.length; i += 4) if (px[i] < 40 && px[i + 1] < 40 && px[i + 2] < 40) n++;
    return n / (px.length / 4);
  };
  try {
    await operator.ready;
    if (!await until(() => operator.agents.length > 0, 20000)) throw new Error('no agent listed');
    operator.target = {width: 640, height: 360, fps: 15};
    await operator.start('relay');
    if (!await until(() => operator.frames >= 3, 30000)) throw new Error('no pictures');
    r.dark_before = dark();
    document.getElementById('text').value = 'COPIED THERE';
    document.getElementById('clipboard').click();
    const read = document.getElementById('clipboard-read');
    if (!await until(() => read.textContent !== '', 20000)) throw new Error('nothing read back');
    r.read_back = read.textContent;
    const shown = operator.frames;
    await until(() => operator.frames >= shown + 3 && dark() > 0.9, 10000);
    r.dark_after = dark();
  } catch (e) { r.error = String(e && e.stack || e); }
  r.page_log = document.getElementById('log').textContent.slice(-2000);
  operator.close();
  await fetch('/result', {method: 'POST', body: JSON.stringify(r)});
})();
)js";
    options.http = results.handler();
    testing::OperatorHub hub(std::move(options));
    ASSERT_NO_FATAL_FAILURE(start_agent(hub));
    testing::HeadlessChromium browser(hub.page_url(), sandbox.dir() / "chromium-profile");
    ASSERT_TRUE(browser.started());

    std::string body;
    auto r = results.wait("clipboard", kSessionDeadline, body);
    ASSERT_TRUE(r) << "the page reported nothing\n" << agent->output() << helper_log();
    ASSERT_EQ(r->find("error"), nullptr) << body << "\n" << agent->output() << helper_log();
    EXPECT_EQ(testing::text_of(*r, "read_back"), R"(clipboard there: "COPIED THERE")") << body << helper_log();
    EXPECT_EQ(testing::read_file(home / ".tarq-standin-clipboard"), "COPIED THERE");
    const auto share = [&](std::string_view key) {
        const auto* v = r->find(key);
        return v && v->kind() == wire::Value::Kind::f64 ? v->as_f64() : v ? double(testing::number(*r, key)) : -1.0;
    };
    EXPECT_LT(share("dark_before"), 0.2) << body;
    EXPECT_GT(share("dark_after"), 0.9) << "the stand-in display shows the clipboard\n" << body;
}

}  // namespace
}  // namespace tarq
