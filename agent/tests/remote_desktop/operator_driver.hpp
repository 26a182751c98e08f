// A driver of the operator page for the browser tests, injected with the hub's `page_script`, and the outcomes it
// posts back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarq/wire/json.hpp"
#include "testing/http_server.hpp"

namespace tarq::testing {

inline constexpr int kMarkerPixels = 12;  // of the 13 x 13 pixels around the point; the marker's square alone has 49

// Drives the operator page through its `window.operator`: per transport a session at 640 x 360, its pictures, a
// pointer move to a quarter across and half down (160, 180), the stand-in's magenta marker looked for there, a press
// and release of Shift, the close; each outcome posted to /result. The marker is waited for up to `marker_wait_ms` (the pointer move is sent
// again each second meanwhile).
inline std::string driver_script(const std::vector<std::string>& transports, int marker_wait_ms) {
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
      }, )js" + std::to_string(marker_wait_ms) + R"js();
      r.marker = markerAt(160, 180);
      // A named key, as a viewer's Shift sends it.
      operator.input([true, false].map((down) => ({kind: 'key', code: 'shift_left', down, text: ''})));
      r.frames = operator.frames; r.width = operator.width; r.height = operator.height;
    } catch (e) { r.error = String(e && e.stack || e); }
    if (r.error) r.page_log = document.getElementById('log').textContent.slice(-4000);
    operator.close();
    await fetch('/result', {method: 'POST', body: JSON.stringify(r)});
    await sleep(300);
  }
})();
)js";
}

// What the driver posts, by transport.
class DriverResults {
public:
    // The handler of the hub's other requests that takes the driver's posts.
    std::function<HttpReply(const HttpRequest&)> handler() {
        return [this](const HttpRequest& req) {
            if (req.method != "POST" || req.target != "/result") return HttpReply::json("{}", 404, "Not Found");
            auto v = wire::parse(req.body);
            std::lock_guard lock(mutex_);
            if (v.ok() && v->is_object() && v->find("transport") && v->find("transport")->is_string())
                by_transport_[v->find("transport")->as_string()] = req.body;
            posted_.notify_all();
            return HttpReply::json("{}");
        };
    }
    // The outcome of `transport`, read; none within the deadline.
    std::optional<wire::Value> wait(const std::string& transport, std::chrono::milliseconds timeout, std::string& text) {
        std::unique_lock lock(mutex_);
        posted_.wait_for(lock, timeout, [&] { return by_transport_.count(transport) > 0; });
        if (!by_transport_.count(transport)) return std::nullopt;
        text = by_transport_[transport];
        auto v = wire::parse(text);
        if (!v.ok()) return std::nullopt;
        return std::move(v).value();
    }

private:
    std::mutex mutex_;
    std::condition_variable posted_;
    std::map<std::string, std::string> by_transport_;
};

inline int64_t number(const wire::Value& v, std::string_view key) {
    const auto* m = v.find(key);
    if (!m) return -1;
    if (m->kind() == wire::Value::Kind::u64) return static_cast<int64_t>(m->as_u64());
    if (m->kind() == wire::Value::Kind::i64) return m->as_i64();
    return -1;
}

}  // namespace tarq::testing
