// The GStreamer side of a WebRTC session: the pipeline appsrc -> payloader -> capssetter -> webrtcbin with its
// callbacks, and the way a session's coroutines reach the GLib loop thread. Only webrtc*.cpp use this.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/runtime.hpp"
#include "remote_desktop/webrtc_glib.hpp"
#include "remote_desktop/webrtc_peer.hpp"
#include "tarq/error.hpp"

namespace tarq::webrtc {

// What the waiter of a loop operation gets when GStreamer let its completion go unfired (a promise freed unanswered,
// a pipeline taken down in mid-negotiation).
inline constexpr std::string_view kDroppedCompletion = "GStreamer dropped the operation without completing it";

// Runs `start` on the GLib loop thread; it calls `done` once (from any thread) and the caller resumes on its own
// executor with the value. GStreamer may instead drop `done` unfired: the caller then resumes with an error.
template <class T>
boost::asio::awaitable<Result<T>> on_loop(std::function<void(std::function<void(T)>)> start) {
    std::optional<T> slot;
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [&slot, &start](auto handler) {
            // Holds the caller's io_context until the loop thread has posted and let go of its executor; the last
            // copy of `done` to go resumes the caller whether or not it was called.
            auto completion = std::make_shared<runtime::detail::HeldCompletion<decltype(handler)>>(std::move(handler));
            std::function<void(T)> done = [&slot, completion](T value) {
                slot.emplace(std::move(value));
                completion->fire();
            };
            glib_loop().invoke(
                [start = std::move(start), done = std::move(done)]() mutable { start(std::move(done)); });
        },
        boost::asio::use_awaitable);
    if (!slot) co_return Error(std::string(kDroppedCompletion));
    co_return std::move(*slot);
}

// The peer connection over a started pipeline, and the track its frames enter by.
struct BuiltPipeline {
    std::shared_ptr<PeerConnection> pc;
    std::shared_ptr<VideoTrack> track;
};

// Builds the pipeline on the loop thread (its caller runs there), with the offer's payload, the ICE servers and the
// secrets to scrub from the log while the connection lives, and starts it.
Result<BuiltPipeline> build_pipeline(const std::shared_ptr<PeerShared>& shared, const ParsedOffer& offer,
                                     VideoCodec codec, const WebrtcbinIceServers& ice, std::vector<std::string> secrets);

// Hands a peer state to the session's strand (and raises the key-frame flag on "Connected").
void deliver_state(const std::shared_ptr<PeerShared>& shared, PeerState state);

}  // namespace tarq::webrtc
