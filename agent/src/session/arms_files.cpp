// The file transfer and remote file arms. Chunked uploads are handled inline, one chunk per message, in the
// session's FileTransferTable; the other kinds go to the helper hosting the session, or run as tasks of their own.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/allocator.hpp"
#include "logging/logging.hpp"
#include "operations/file_transfer.hpp"
#include "session/arms.hpp"
#include "session/log_target.hpp"

namespace tarq::run {
namespace {

namespace asio = boost::asio;
namespace transfer_text = agent_messages::file_transfer_text;
// Open chunked uploads per connection, whatever their session ids.
constexpr size_t kMaxOpenUploads = 4;

// Tasks run beside the session rather than on its strand, so a long encode never holds up its message loop.
asio::awaitable<asio::any_io_executor> task_executor() {
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    if (auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) co_return strand->get_inner_executor();
    co_return ex;
}

// Hands the request to the helper hosting its session; false (and `m` untouched) when no helper hosts it. The sender
// is taken under the table lock and used after it is released, so a helper whose channel is full stalls no other
// user of the table while this waits for room. A failed hand-over is dropped.
template <class M>
asio::awaitable<bool> hand_over_to_helper(SessionContext& ctx, M& m) {
    std::optional<bounded_queue::Sender<ServerMessage>> sender;
    {
        auto guard = co_await ctx.tables.helpers->mutex.lock();
        auto it = ctx.tables.helpers->map.find(m.session_id);
        if (it == ctx.tables.helpers->map.end()) co_return false;
        sender = it->second.sender;
    }
    ServerMessage message{std::move(m)};
    auto sending = sender->send(std::move(message));
    (void)co_await std::move(sending);
    co_return true;
}

asio::awaitable<bool> hosted_by_helper(SessionContext& ctx, const std::string& session_id) {
    auto guard = co_await ctx.tables.helpers->mutex.lock();
    co_return ctx.tables.helpers->map.contains(session_id);
}

asio::awaitable<void> reply(SessionContext& ctx, std::string session_id, std::string transfer_id, std::string name,
                            bool success, std::string message) {
    AgentMessage result{AgentMessage::FileTransferResult{ctx.config.device_id, std::move(session_id),
                                                         std::move(transfer_id), std::move(name), success,
                                                         std::move(message), Envelope{}}};
    auto sending = ctx.outbound.send(std::move(result));
    (void)co_await std::move(sending);
}

// --- The tasks of the single-message upload and the browser --------------------------------------------------------

asio::awaitable<void> legacy_upload_task(std::string device_id, std::string session_id, std::string name,
                                         std::string data_base64, std::optional<std::string> remote_dest_dir,
                                         OutboundSender outbound) {
    const bool large = data_base64.size() >= allocator::kTrimAfterBytes;
    auto saving = remote_dest_dir
                      ? file_transfer::save_upload_to_dir(std::move(*remote_dest_dir), name, std::move(data_base64))
                      : file_transfer::save_upload_default(name, std::move(data_base64));
    Result<std::string> saved = co_await std::move(saving);
    if (large) allocator::release_after_large_work();
    const bool success = saved.ok();
    std::string message = success ? transfer_text::saved_to(*saved) : saved.error().chain_text();
    TARQ_INFO(kTarget, "file transfer result", {"session_id", session_id}, {"name", name}, {"success", success},
              {"message", message});
    AgentMessage result{AgentMessage::FileTransferResult{std::move(device_id), std::move(session_id), std::nullopt,
                                                         std::move(name), success, std::move(message), Envelope{}}};
    auto sending = outbound.send(std::move(result));
    (void)co_await std::move(sending);
}

asio::awaitable<void> remote_fs_list_task(std::string device_id, std::string session_id, std::string path,
                                          OutboundSender outbound) {
    auto listing = file_transfer::list_directory(path);
    auto entries = co_await std::move(listing);
    AgentMessage::RemoteFsListResult result{std::move(device_id), std::move(session_id), std::move(path), {}, false,
                                            {}, Envelope{}};
    if (entries.ok()) {
        result.entries = std::move(entries).value();
        result.success = true;
    } else {
        result.message = entries.error().chain_text();
    }
    auto sending = outbound.send(AgentMessage{std::move(result)});
    (void)co_await std::move(sending);
}

asio::awaitable<void> remote_fs_mkdir_task(std::string device_id, std::string session_id, std::string path,
                                           OutboundSender outbound) {
    auto making = file_transfer::make_directory(path);
    Status made = co_await std::move(making);
    const bool success = made.ok();
    std::string message =
        success ? AgentMessage::RemoteFsMkdirResult::created_message(path) : made.error().chain_text();
    TARQ_INFO(kTarget, "remote fs mkdir result", {"session_id", session_id}, {"path", path}, {"success", success},
              {"message", message});
    AgentMessage result{AgentMessage::RemoteFsMkdirResult{std::move(device_id), std::move(session_id),
                                                          std::move(path), success, std::move(message), Envelope{}}};
    auto sending = outbound.send(std::move(result));
    (void)co_await std::move(sending);
}

}  // namespace

// --- Chunked upload ------------------------------------------------------------------------------------------------

Arm handle(SM::FileTransferStart m, SessionContext& ctx) {
    if (!file_transfer::parses_as_uuid(m.transfer_id)) {
        auto r = reply(ctx, m.session_id, m.transfer_id, m.name, false, std::string(transfer_text::invalid_transfer_id));
        co_await std::move(r);
        co_return;
    }
    bool hosted = co_await hosted_by_helper(ctx, m.session_id);
    if (hosted) {
        auto r = reply(ctx, m.session_id, m.transfer_id, m.name, false,
                       std::string(transfer_text::chunked_unavailable_in_helper));
        co_await std::move(r);
        co_return;
    }
    auto& table = *ctx.tables.file_transfers;
    auto guard = co_await table.mutex.lock();
    if (table.map.size() >= kMaxOpenUploads || table.map.contains(m.transfer_id)) {
        auto r = reply(ctx, m.session_id, m.transfer_id, m.name, false, std::string(transfer_text::too_many_transfers));
        co_await std::move(r);
        co_return;
    }
    auto beginning = file_transfer::begin_file_transfer(m.remote_dest_dir, m.name, m.transfer_id, m.total_bytes);
    auto upload = co_await std::move(beginning);
    if (upload.ok()) {
        table.map.emplace(m.transfer_id, std::move(upload).value());
        co_return;
    }
    guard.unlock();
    auto r = reply(ctx, m.session_id, m.transfer_id, m.name, false, upload.error().chain_text());
    co_await std::move(r);
}

Arm handle(SM::FileTransferChunk m, SessionContext& ctx) {
    auto& table = *ctx.tables.file_transfers;
    Status written = Error(std::string(transfer_text::unknown_transfer_id));
    {
        auto guard = co_await table.mutex.lock();
        if (auto it = table.map.find(m.transfer_id); it != table.map.end()) {
            auto writing = file_transfer::write_transfer_chunk(it->second, m.seq, m.data_base64);
            written = co_await std::move(writing);
        }
    }
    if (written.ok()) co_return;
    {
        auto guard = co_await table.mutex.lock();
        if (auto it = table.map.find(m.transfer_id); it != table.map.end()) {
            file_transfer::ChunkedUpload failed = std::move(it->second);
            table.map.erase(it);
            auto aborting = file_transfer::finish_file_transfer(std::move(failed), false);
            (void)co_await std::move(aborting);
        }
    }
    auto r = reply(ctx, m.session_id, m.transfer_id, m.transfer_id, false, written.error().chain_text());
    co_await std::move(r);
}

Arm handle(SM::FileTransferEnd m, SessionContext& ctx) {
    auto& table = *ctx.tables.file_transfers;
    std::optional<file_transfer::ChunkedUpload> upload;
    {
        auto guard = co_await table.mutex.lock();
        if (auto it = table.map.find(m.transfer_id); it != table.map.end()) {
            upload.emplace(std::move(it->second));
            table.map.erase(it);
        }
    }
    if (!upload) {
        auto r = reply(ctx, m.session_id, m.transfer_id, m.transfer_id, false, std::string(transfer_text::unknown_transfer_id));
        co_await std::move(r);
        co_return;
    }
    const bool large = upload->received_bytes >= allocator::kTrimAfterBytes;
    auto finishing = file_transfer::finish_file_transfer(std::move(*upload), m.success);
    Result<std::string> finished = co_await std::move(finishing);
    // Its chunks came as many mid-sized messages, which the heaps keep once freed.
    if (large) allocator::release_after_large_work();
    const bool success = finished.ok();
    std::string name = success ? file_transfer::upload_file_name(*finished) : m.transfer_id;
    std::string message =
        success ? transfer_text::saved_to(*finished) : transfer_text::end_failed(m.message, finished.error().chain_text());
    auto r = reply(ctx, m.session_id, m.transfer_id, std::move(name), success, std::move(message));
    co_await std::move(r);
}

// --- Kinds that a helper-hosted session hands to its helper ---------------------------------------------------------

Arm handle(SM::FileTransferRequest m, SessionContext& ctx) {
    bool handed = co_await hand_over_to_helper(ctx, m);
    if (handed) co_return;
    auto task = legacy_upload_task(ctx.config.device_id, std::move(m.session_id), std::move(m.name),
                                   std::move(m.data_base64), std::move(m.remote_dest_dir), ctx.outbound);
    auto ex = co_await task_executor();
    asio::co_spawn(ex, std::move(task), asio::detached);
}

Arm handle(SM::FileDownloadRequest m, SessionContext& ctx) {
    bool handed = co_await hand_over_to_helper(ctx, m);
    if (handed) co_return;
    const bool archive = m.as_archive;
    auto task = file_transfer::in_turn(
        ctx.tables.file_jobs, archive,
        file_transfer::download_file_task(ctx.config.device_id, std::move(m.session_id), file_transfer::new_uuid_v4(),
                                          std::move(m.remote_path), archive, ctx.outbound));
    auto ex = co_await task_executor();
    asio::co_spawn(ex, std::move(task), asio::detached);
}

Arm handle(SM::RemoteFsList m, SessionContext& ctx) {
    bool handed = co_await hand_over_to_helper(ctx, m);
    if (handed) co_return;
    auto task = file_transfer::in_turn(
        ctx.tables.file_jobs, false,
        remote_fs_list_task(ctx.config.device_id, std::move(m.session_id), std::move(m.path), ctx.outbound));
    auto ex = co_await task_executor();
    asio::co_spawn(ex, std::move(task), asio::detached);
}

Arm handle(SM::RemoteFsMkdir m, SessionContext& ctx) {
    bool handed = co_await hand_over_to_helper(ctx, m);
    if (handed) co_return;
    auto task = remote_fs_mkdir_task(ctx.config.device_id, std::move(m.session_id), std::move(m.path), ctx.outbound);
    auto ex = co_await task_executor();
    asio::co_spawn(ex, std::move(task), asio::detached);
}

}  // namespace tarq::run
