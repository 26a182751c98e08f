// The helper's file service: single-message uploads, streamed downloads, listings and folder creation, run as the
// console user with the shared file code, each request a task of its own that answers it. Downloads and listings
// keep their turn until the outbound queue's budget lets their last message go: the memory they hold stays within
// their turns however many are ordered.

#include "common/runtime.hpp"
#include "helpers/in_helper/remote_helper_state.hpp"
#include "logging/logging.hpp"
#include "operations/file_transfer.hpp"

namespace tarq::in_helper {
namespace {

namespace asio = boost::asio;
namespace transfer_text = agent_messages::file_transfer_text;
using logging::display;

asio::awaitable<void> helper_file_transfer_task(std::string device_id, SM::FileTransferRequest request,
                                                OutboundSender outbound) {
    auto saving = request.remote_dest_dir
                      ? file_transfer::save_upload_to_dir(*request.remote_dest_dir, request.name,
                                                          std::move(request.data_base64))
                      : file_transfer::save_upload_default(request.name, std::move(request.data_base64));
    Result<std::string> saved = co_await std::move(saving);
    const bool success = saved.ok();
    std::string message = success ? transfer_text::saved_to(*saved) : saved.error().chain_text();
    TARQ_INFO(kTarget, "helper file transfer result", {"session_id", display(request.session_id)},
              {"name", request.name}, {"success", success}, {"message", message});
    AgentMessage result{AgentMessage::FileTransferResult{std::move(device_id), std::move(request.session_id),
                                                         std::nullopt, std::move(request.name), success,
                                                         std::move(message), Envelope{}}};
    auto sending = send_out(outbound, std::move(result));
    co_await std::move(sending);
}

// A download goes as the daemon's own do: its start, chunks of 49,152 bytes, its end, and the one-message result
// that carries the file whole only up to 4 MiB; a regular file is streamed from its descriptor. The daemon passes
// each on, so no one message of a download holds the server's link for long.
asio::awaitable<void> helper_file_download_task(std::string device_id, SM::FileDownloadRequest request,
                                                OutboundSender outbound) {
    auto downloading =
        file_transfer::download_file_task(std::move(device_id), std::move(request.session_id),
                                          file_transfer::new_uuid_v4(), std::move(request.remote_path),
                                          request.as_archive, std::move(outbound));
    co_await std::move(downloading);
}

asio::awaitable<void> helper_fs_list_task(std::string device_id, SM::RemoteFsList request, OutboundSender outbound) {
    auto listing = file_transfer::list_directory(request.path);
    Result<std::vector<RemoteFsEntry>> listed = co_await std::move(listing);
    const bool success = listed.ok();
    std::vector<RemoteFsEntry> entries;
    std::string message;
    if (success) {
        entries = std::move(listed).value();
    } else {
        message = listed.error().chain_text();
    }
    AgentMessage result{AgentMessage::RemoteFsListResult{std::move(device_id), std::move(request.session_id),
                                                         std::move(request.path), std::move(entries), success,
                                                         std::move(message), Envelope{}}};
    auto sending = send_out(outbound, std::move(result));
    co_await std::move(sending);
}

asio::awaitable<void> helper_fs_mkdir_task(std::string device_id, SM::RemoteFsMkdir request, OutboundSender outbound) {
    auto making = file_transfer::make_directory(request.path);
    Status made = co_await std::move(making);
    std::string message =
        made.ok() ? AgentMessage::RemoteFsMkdirResult::created_message(request.path) : made.error().chain_text();
    AgentMessage result{AgentMessage::RemoteFsMkdirResult{std::move(device_id), std::move(request.session_id),
                                                          std::move(request.path), made.ok(), std::move(message),
                                                          Envelope{}}};
    auto sending = send_out(outbound, std::move(result));
    co_await std::move(sending);
}

}  // namespace

void start_file_task(RemoteHelperState& s, SM::FileTransferRequest request) {
    runtime::spawn_detached(s.tasks, "helper upload", helper_file_transfer_task(s.device_id, std::move(request), s.outbound));
}
void start_file_task(RemoteHelperState& s, SM::FileDownloadRequest request) {
    // A folder's archive is held whole while it is sent; a file is streamed.
    const bool whole = request.as_archive;
    runtime::spawn_detached(s.tasks, "helper download",
                            file_transfer::in_turn(s.file_jobs, whole,
                                                   helper_file_download_task(s.device_id, std::move(request), s.outbound)));
}
void start_file_task(RemoteHelperState& s, SM::RemoteFsList request) {
    runtime::spawn_detached(s.tasks, "helper listing",
                            file_transfer::in_turn(s.file_jobs, false,
                                                   helper_fs_list_task(s.device_id, std::move(request), s.outbound)));
}
void start_file_task(RemoteHelperState& s, SM::RemoteFsMkdir request) {
    runtime::spawn_detached(s.tasks, "helper mkdir", helper_fs_mkdir_task(s.device_id, std::move(request), s.outbound));
}

// g++ 12 takes Asio's coroutine frame pair (aligned_alloc behind its operator new, free behind its sized
// operator delete) for a mismatch once it inlines the allocation into this coroutine (GCC PR 109224).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> serve_file_roots(RemoteHelperState& s, SM::RemoteFilesRequest request) {
    TARQ_INFO(kTarget, "helper serving remote file browser session", {"session_id", display(request.session_id)});
    AgentMessage roots{AgentMessage::RemoteFsRootsResult{s.device_id, std::move(request.session_id),
                                                         file_transfer::remote_fs_roots(), Envelope{}}};
    auto sending = send_out(s.outbound, std::move(roots));
    co_await std::move(sending);
}
#pragma GCC diagnostic pop

}  // namespace tarq::in_helper
