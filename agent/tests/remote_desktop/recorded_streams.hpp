// Remote desktop streams of the stand-in display, recorded in this process for the browser tests: what the
// WebCodecs stream and the relay send for one session.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "remote_desktop/relay.hpp"
#include "remote_desktop/wcstream.hpp"
#include "common/runtime.hpp"
#include "tarq/agent_message.hpp"
#include "testing/poll_until.hpp"

namespace tarq::testing {

using namespace std::chrono_literals;

// Reads the queue on its own thread until `enough` messages of kind K came, then sets the stop flag.
template <class K>
inline std::vector<AgentMessage> collect(bounded_queue::Receiver<AgentMessage>& rx, size_t enough,
                                  const std::shared_ptr<std::atomic<bool>>& stop) {
    std::vector<AgentMessage> got;
    testing::poll_until(
        [&] {
            while (got.size() < enough) {
                auto m = rx.try_receive();
                if (!m) return false;
                if (std::holds_alternative<K>(m->kind)) got.push_back(std::move(*m));
            }
            return true;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(2));
    stop->store(true);
    return got;
}

// At least 20 WebCodecs chunks of the stand-in display at 640 x 360, from the start of a stream.
inline std::vector<AgentMessage> webcodecs_chunks() {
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

// At least 5 relayed JPEG frames of the stand-in display at 640 x 360.
inline std::vector<AgentMessage> relayed_frames() {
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

}  // namespace tarq::testing
