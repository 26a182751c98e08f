// A capture back-end that plays a script of frames, for the stream tests.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "remote_desktop/codec.hpp"
#include "tarq/agent_message.hpp"
#include "common/bounded_queue.hpp"

namespace tarq::testing_rd {

inline codec::CapturedFrame solid_frame(uint32_t w, uint32_t h, uint8_t shade) {
    codec::CapturedFrame f;
    f.width = w;
    f.height = h;
    f.rgba.assign(size_t{w} * h * 4, shade);
    for (size_t i = 3; i < f.rgba.size(); i += 4) f.rgba[i] = 255;
    f.captured_at = std::chrono::system_clock::now();
    return f;
}

inline DisplayInfo display(uint32_t id, uint32_t w, uint32_t h) {
    return DisplayInfo{id, "Display " + std::to_string(id), w, h, 0, 0, id == 1};
}

class ScriptedBackend final : public codec::CaptureBackend {
public:
    using Step = Result<std::optional<codec::CapturedFrame>>;

    std::vector<DisplayInfo> list;
    std::optional<std::string> reason;
    std::deque<Step> script;
    // Once the script is played: the frame handed out on every further call, if any.
    std::optional<codec::CapturedFrame> repeat;
    // Set when the script runs out (with no repeat frame): ends the loop under test.
    std::shared_ptr<std::atomic<bool>> stop_when_done;
    std::function<Result<bool>(uint32_t)> on_select = [](uint32_t) -> Result<bool> { return false; };
    // Called with the number of the frame request (1 for the first) before it is answered.
    std::function<void(int)> on_next_frame;
    std::atomic<int> frames_asked{0};
    std::vector<uint32_t> selects;

    const std::vector<DisplayInfo>& displays() const override { return list; }
    std::optional<uint32_t> current_display() const override {
        return list.empty() ? std::nullopt : std::optional<uint32_t>(current);
    }
    const std::optional<std::string>& unavailable_reason() const override { return reason; }
    Result<bool> select_display(uint32_t id) override {
        selects.push_back(id);
        auto r = on_select(id);
        if (r.ok() && *r) current = id;
        return r;
    }
    Result<std::optional<codec::CapturedFrame>> next_frame() override {
        int n = ++frames_asked;
        if (on_next_frame) on_next_frame(n);
        if (!script.empty()) {
            Step s = std::move(script.front());
            script.pop_front();
            return s;
        }
        if (repeat) return std::optional<codec::CapturedFrame>(*repeat);
        if (stop_when_done) stop_when_done->store(true, std::memory_order_release);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return std::optional<codec::CapturedFrame>();
    }

    uint32_t current = 1;
};

// Every message queued so far.
inline std::vector<AgentMessage> drain(bounded_queue::Receiver<AgentMessage>& rx) {
    std::vector<AgentMessage> out;
    while (auto m = rx.try_receive()) out.push_back(std::move(*m));
    return out;
}

template <class K>
std::vector<K> of_kind(const std::vector<AgentMessage>& messages) {
    std::vector<K> out;
    for (const auto& m : messages)
        if (auto* k = std::get_if<K>(&m.kind)) out.push_back(*k);
    return out;
}

}  // namespace tarq::testing_rd
