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

// The one answer of a loop operation, handed to the loop thread and on to GStreamer: move-only, called at most once
// (from any thread). It shares with its waiter the slot its value goes into, and holds the waiter's resumption: let
// go uncalled, it still resumes the waiter, which finds the slot empty.
template <class T>
class LoopCompletion {
public:
    LoopCompletion(std::shared_ptr<std::optional<T>> slot, std::shared_ptr<void> resumption)
        : slot_(std::move(slot)), resumption_(std::move(resumption)) {}
    LoopCompletion(LoopCompletion&&) noexcept = default;
    LoopCompletion& operator=(LoopCompletion&&) noexcept = default;
    LoopCompletion(const LoopCompletion&) = delete;
    LoopCompletion& operator=(const LoopCompletion&) = delete;
    ~LoopCompletion() = default;

    // Not yet called: a callback a library may call again tells its repeat from this.
    explicit operator bool() const { return resumption_ != nullptr; }

    // Delivers `value` and resumes the waiter.
    void operator()(T value) && {
        TARQ_CHECK(resumption_ != nullptr, "a loop operation's completion was called twice");
        slot_->emplace(std::move(value));
        slot_.reset();
        resumption_.reset();  // its end posts the resumption
    }

private:
    std::shared_ptr<std::optional<T>> slot_;
    std::shared_ptr<void> resumption_;  // the waiter's HeldCompletion, owned here alone
};

// Runs `start` on the GLib loop thread with the operation's completion, and resumes the caller on its own executor
// with the value; a completion GStreamer drops unfired resumes it with an error.
template <class T>
boost::asio::awaitable<Result<T>> on_loop(std::function<void(LoopCompletion<T>)> start) {
    auto slot = std::make_shared<std::optional<T>>();
    auto initiate = [slot, &start](auto handler) {
        // Holds the caller's io_context until the loop thread has posted and let go of its executor.
        auto resumption =
            std::make_shared<runtime::detail::HeldCompletion<decltype(handler)>>(std::move(handler));
        // The loop takes copyable work: the move-only completion waits beside `start` until it runs once.
        struct Operation {
            std::function<void(LoopCompletion<T>)> start;
            LoopCompletion<T> done;
        };
        auto op = std::make_shared<Operation>(
            Operation{std::move(start), LoopCompletion<T>(slot, std::move(resumption))});
        glib_loop().invoke([op] { op->start(std::move(op->done)); });
    };
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(initiate,
                                                                                      boost::asio::use_awaitable);
    if (!*slot) co_return Error(std::string(kDroppedCompletion));
    co_return std::move(**slot);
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
