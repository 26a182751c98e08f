// What the remote helper's service loop, its session tasks, its file tasks and its in-loop handlers share: the
// per-process state, the table of live WebRTC sessions, and the entry points each concern's source provides.
// Not part of the helper's interface.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/async_semaphore.hpp"
#include "common/bounded_queue.hpp"
#include "operations/file_transfer.hpp"
#include "platform/input.hpp"
#include "platform/macos.hpp"
#include "remote_desktop/remote_desktop.hpp"
#include "remote_desktop/webrtc.hpp"
#include "tarq/agent_message.hpp"
#include "tarq/error.hpp"
#include "tarq/latest_value.hpp"
#include "tarq/remote_desktop.hpp"
#include "tarq/server_message.hpp"

namespace tarq::in_helper {

inline constexpr std::string_view kTarget = "tarq_agent::remote_helper";

using OutboundSender = bounded_queue::Sender<AgentMessage>;
using DisplayRect = platform::macos::DisplayRect;
using DisplaySelect = LatestValue<uint32_t>;
using SM = ServerMessage;

// What the service loop waits for: the daemon's next line (or the end of its stream, or a read error), or the end
// of a session task.
struct LineRead {
    Result<std::optional<std::string>> line;
};
// How a session task ended: the loop reports it as the session's `remote_desktop_closed` (with `detail`, none for a
// clean end) when the task is still its current one, and exits.
struct SessionDone {
    uint64_t task_id = 0;
    std::string session_id;
    std::optional<std::string> detail;
};
using ServiceEvent = std::variant<LineRead, SessionDone>;
using SessionDoneSender = bounded_queue::Sender<ServiceEvent>;

// As many early candidates, and as many of their bytes, as the daemon holds for a helper that is not registered yet.
inline constexpr size_t kMaxEarlyIcePerSession = 64;
inline constexpr size_t kMaxEarlyIceBytesPerSession = 64 * 1024;

// A session that registered a WebRTC peer connection.
struct HelperSessionEntry {
    std::shared_ptr<webrtc::PeerConnection> peer;
    std::shared_ptr<webrtc::AdaptiveBitrateState> bitrate;
    // Held by whoever hands candidates to `peer`, so the held ones and later ones reach it in arrival order.
    std::shared_ptr<AsyncSemaphore> ice_order = std::make_shared<AsyncSemaphore>(1);
};
// Every use of the table is a few synchronous steps under `mutex`, never across an await.
struct HelperSessionTable {
    std::mutex mutex;
    std::map<std::string, HelperSessionEntry> map;
    // Remote candidates that came while their session's peer connection was still being built (a browser trickles
    // them right after its offer), in arrival order; the session task applies them once it registers.
    std::map<std::string, std::vector<SM::RemoteDesktopIce>> early_ice;
};

// The loop's hold on a started session task. The task runs on by itself; cancelling it tells it that the loop is
// ending the session itself, so the task reports nothing more, and the loop disregards an end it still reports.
struct SessionTask {
    uint64_t id = 0;
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
    void cancel() const { cancelled->store(true, std::memory_order_release); }
};

struct RemoteHelperState {
    std::string device_id;
    boost::asio::any_io_executor tasks;  // where session and file tasks run (beside the loop's strand)
    std::optional<platform::macos::AppNapActivity> app_nap_activity;
    OutboundSender outbound;
    std::shared_ptr<HelperSessionTable> sessions = std::make_shared<HelperSessionTable>();
    // Downloads and listings that run at once; a folder's archive is held whole, so one of them at a time.
    std::shared_ptr<file_transfer::FileJobSlots> file_jobs = std::make_shared<file_transfer::FileJobSlots>();
    SessionDoneSender session_done;
    std::optional<SessionTask> session_task;
    uint64_t last_task_id = 0;
    std::shared_ptr<std::atomic<bool>> stop_flag;
    // The current relayed session's live settings: the slot its capture loop reads, and the value last handed over.
    std::shared_ptr<RelayControlSlot> relay_control;
    RelayControl relay_current;
    std::shared_ptr<DisplaySelect> display_select;
    std::optional<DisplayRect> active_display_rect;
    // One input sink and one memory of input failures for the helper's session, so that a failure met at every
    // event is warned about once.
    std::shared_ptr<platform::macos::SendInputSink> input_sink = std::make_shared<platform::macos::SendInputSink>();
    std::shared_ptr<remote_desktop::InputFailures> input_failures = std::make_shared<remote_desktop::InputFailures>();
    // The WebRTC session started last: candidates for it that come before its peer connection exists are held.
    std::optional<std::string> webrtc_session_id;
};

// True while someone besides the holder of `slot` still reads it (the session task's receiving side).
template <class T>
bool has_receiver(const std::shared_ptr<T>& slot) {
    return slot && slot.use_count() > 1;
}

// The sending rule: wait for room; a writer that has ended drops the message silently. A result too large for the
// queue's budget holds its sender until the line writer has written it, so a file job keeps its turn until then and
// finished results never pile up in the queue however many are ordered.
boost::asio::awaitable<void> send_out(OutboundSender& outbound, AgentMessage message);

// Session start of each transport (desktop sessions).
void start_session(RemoteHelperState& state, SM::RemoteDesktopRequest request);
void start_session(RemoteHelperState& state, SM::RemoteDesktopRelayRequest request);
void start_session(RemoteHelperState& state, SM::RemoteDesktopWebCodecsRequest request);

// File service: each starts its task detached on `state.tasks`; the roots reply is awaited in the loop.
void start_file_task(RemoteHelperState& state, SM::FileTransferRequest request);
void start_file_task(RemoteHelperState& state, SM::FileDownloadRequest request);
void start_file_task(RemoteHelperState& state, SM::RemoteFsList request);
void start_file_task(RemoteHelperState& state, SM::RemoteFsMkdir request);
boost::asio::awaitable<void> serve_file_roots(RemoteHelperState& state, SM::RemoteFilesRequest request);

// Hands one remote candidate to `peer`; a refusal is logged, never returned.
boost::asio::awaitable<void> apply_remote_ice(webrtc::PeerConnection& peer, SM::RemoteDesktopIce candidate);

// In-loop handlers: input, display selection, stream control, remote ICE and the clipboard.
boost::asio::awaitable<void> handle_request(RemoteHelperState& state, SM::Input request);
boost::asio::awaitable<void> handle_request(RemoteHelperState& state, SM::RemoteDesktopInput request);
boost::asio::awaitable<void> handle_request(RemoteHelperState& state, SM::RemoteDesktopSelectDisplay request);
boost::asio::awaitable<void> handle_request(RemoteHelperState& state, SM::RemoteDesktopControl request);
boost::asio::awaitable<void> handle_request(RemoteHelperState& state, SM::RemoteDesktopIce request);
boost::asio::awaitable<void> handle_request(RemoteHelperState& state, SM::GetRemoteClipboard request);

}  // namespace tarq::in_helper
