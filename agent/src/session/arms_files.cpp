// The file transfer and remote file arms. Chunked uploads are handled inline, one chunk per message, in the
// session's FileTransferTable; the other kinds go to the helper hosting the session, or run as tasks of their own.
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/allocator.hpp"
#include "common/runtime.hpp"
#include "logging/logging.hpp"
#include "net/ws_client.hpp"
#include "operations/file_transfer.hpp"
#include "session/arms.hpp"
#include "session/log_target.hpp"
#include "session/result_store.hpp"
#include "session/running_orders.hpp"

namespace tarq::run {
namespace {

namespace asio = boost::asio;
namespace transfer_text = agent_messages::file_transfer_text;
// Open chunked uploads per connection, whatever their session ids.
constexpr size_t kMaxOpenUploads = 4;
// Every single-message upload within its cap arrives whole: its base64 and the room its other members may take.
constexpr size_t kUploadMessageRoom = 64u << 10;
static_assert(ws::kMaxMessageBytes >= 4 * ((file_transfer::kMaxSingleMessageUploadBytes + 2) / 3) + kUploadMessageRoom);
// The base64 that single-message uploads saved by tasks of their own hold at most, all together. An upload that does
// not fit is saved before the session reads its next message: a message may be as large as the link holds
// (ws::kMaxMessageBytes), and one of those besides this share is what the daemon's memory allows.
constexpr size_t kUploadsHeldBytes = 16u << 20;

// A task's share of SessionTables::uploads_held, given back when the upload's text is let go.
class HeldShare {
public:
    HeldShare(std::shared_ptr<std::atomic<size_t>> held, size_t bytes) : held_(std::move(held)), bytes_(bytes) {
        *held_ += bytes_;
    }
    HeldShare(HeldShare&& o) noexcept : held_(std::move(o.held_)), bytes_(std::exchange(o.bytes_, 0)) {}
    HeldShare& operator=(HeldShare&&) = delete;
    HeldShare(const HeldShare&) = delete;
    HeldShare& operator=(const HeldShare&) = delete;
    ~HeldShare() { give_back(); }
    void give_back() {
        if (held_) *held_ -= std::exchange(bytes_, 0);
    }

private:
    std::shared_ptr<std::atomic<size_t>> held_;
    size_t bytes_ = 0;
};
// What a task that failed inside (a panic, an allocation that failed) answers in place of its result, followed by
// the failure's text: its request is answered however it ends.
constexpr std::string_view kUploadTaskFailed = "upload task failed: ";
constexpr std::string_view kDownloadTaskFailed = "download task failed: ";
constexpr std::string_view kListingTaskFailed = "listing task failed: ";
constexpr std::string_view kMkdirTaskFailed = "folder creation task failed: ";

// The outcome of `work`, or the error `failed` followed by the panic's text when it panicked (the panic is logged).
template <class T>
asio::awaitable<Result<T>> guarded(asio::awaitable<Result<T>> work, std::string_view failed) {
    auto guarding = runtime::guard(std::move(work));
    auto outcome = co_await std::move(guarding);
    if (auto* panicked = std::get_if<crashlog::Panicked>(&outcome))
        co_return Error(std::string(failed) + panicked->message);
    co_return std::get<Result<T>>(std::move(outcome));
}

// Tasks run beside the session rather than on its strand, so a long encode never holds up its message loop.
asio::awaitable<asio::any_io_executor> task_executor() {
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    if (auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) co_return strand->get_inner_executor();
    co_return ex;
}

// Hands the request to the helper hosting its session; false (and `m` untouched) when no helper hosts it. The
// hand-over never waits for the helper (its link ends a helper that takes nothing in time); once handed, the helper
// answers it, or its reader does when it ends without. One the helper can no longer take is answered here, failed.
template <class M>
asio::awaitable<bool> hand_over_to_helper(SessionContext& ctx, M& m) {
    std::optional<remote_helper::HandOver> sender = ctx.tables.helpers->route(m.session_id);
    if (!sender) co_return false;
    const ServerMessage request{std::move(m)};
    if (sender->give(request) != remote_helper::HelperLink::Given::refused) co_return true;
    for (auto& answer : remote_helper::failed_answers(request, ctx.config.device_id, sender->refusal())) {
        auto sending = ctx.outbound.send(std::move(answer));
        (void)co_await std::move(sending);
    }
    co_return true;
}

asio::awaitable<void> reply(SessionContext& ctx, std::string session_id, std::string transfer_id, std::string name,
                            bool success, std::string message) {
    AgentMessage result{AgentMessage::FileTransferResult{ctx.config.device_id, std::move(session_id),
                                                         std::move(transfer_id), std::move(name), success,
                                                         std::move(message), Envelope{}}};
    auto sending = ctx.outbound.send(std::move(result));
    (void)co_await std::move(sending);
}

// What an upload a stop or a crash ended answers.
RunningOrders::Interrupted interrupted_upload(std::string device_id, std::string session_id,
                                              std::optional<std::string> transfer_id, std::string name) {
    return [device_id = std::move(device_id), session_id = std::move(session_id), transfer_id = std::move(transfer_id),
            name = std::move(name)](std::string_view reason) {
        std::vector<AgentMessage> answers;
        answers.push_back(AgentMessage{AgentMessage::FileTransferResult{device_id, session_id, transfer_id, name, false,
                                                                        std::string(reason), Envelope{}}});
        return answers;
    };
}

// A download's end and its one-message result, as a stop answers it.
RunningOrders::Interrupted interrupted_download(std::string device_id, std::string session_id, std::string transfer_id,
                                                std::string remote_path) {
    return [device_id = std::move(device_id), session_id = std::move(session_id), transfer_id = std::move(transfer_id),
            remote_path = std::move(remote_path)](std::string_view reason) {
        std::vector<AgentMessage> answers;
        answers.push_back(AgentMessage{
            AgentMessage::FileDownloadEnd{device_id, session_id, transfer_id, false, std::string(reason), Envelope{}}});
        answers.push_back(AgentMessage{AgentMessage::FileDownloadResult{
            device_id, session_id, transfer_id, remote_path, file_transfer::download_name(remote_path), {}, false,
            std::string(reason), Envelope{}}});
        return answers;
    };
}

// Whether the answer of open upload `transfer_id` is still this arm's to give (a stop may have given it), taking it
// out of the session's table; true for an upload that owes none.
bool claim_upload_answer(SessionContext& ctx, const std::string& transfer_id) {
    auto& answers = *ctx.tables.upload_answers;
    auto it = answers.find(transfer_id);
    if (it == answers.end()) return true;
    const bool mine = owed::claim(it->second);
    answers.erase(it);
    return mine;
}

// --- The tasks of the single-message upload and the browser --------------------------------------------------------

// Saves a single-message upload, its order first noted as running; its text is let go when this ends.
asio::awaitable<Result<std::string>> save_single_message_upload(std::string name, std::string data_base64,
                                                                std::optional<std::string> remote_dest_dir,
                                                                const owed::SharedAnswer& answer) {
    if (answer) {
        auto noting = runtime::spawn_blocking([&answer] { answer->note({}); });
        co_await std::move(noting);
    }
    const bool large = data_base64.size() >= allocator::kTrimAfterBytes;
    auto saving = remote_dest_dir
                      ? file_transfer::save_upload_to_dir(std::move(*remote_dest_dir), name, std::move(data_base64))
                      : file_transfer::save_upload_default(name, std::move(data_base64));
    auto guarding = guarded(std::move(saving), kUploadTaskFailed);
    Result<std::string> saved = co_await std::move(guarding);
    if (large) allocator::release_after_large_work();
    co_return saved;
}

asio::awaitable<void> report_single_message_upload(std::string device_id, std::string session_id, std::string name,
                                                   Result<std::string> saved, OutboundSender outbound,
                                                   owed::SharedAnswer answer) {
    const bool success = saved.ok();
    std::string message = success ? transfer_text::saved_to(*saved) : saved.error().chain_text();
    TARQ_INFO(kTarget, "file transfer result", {"session_id", session_id}, {"name", name}, {"success", success},
              {"message", message});
    if (!owed::claim(answer)) co_return;
    AgentMessage result{AgentMessage::FileTransferResult{std::move(device_id), std::move(session_id), std::nullopt,
                                                         std::move(name), success, std::move(message), Envelope{}}};
    auto sending = outbound.send(std::move(result));
    (void)co_await std::move(sending);
}

asio::awaitable<void> legacy_upload_task(std::string device_id, std::string session_id, std::string name,
                                         std::string data_base64, std::optional<std::string> remote_dest_dir,
                                         HeldShare share, OutboundSender outbound, owed::SharedAnswer answer) {
    auto saving = save_single_message_upload(name, std::move(data_base64), std::move(remote_dest_dir), answer);
    Result<std::string> saved = co_await std::move(saving);
    share.give_back();
    auto reporting = report_single_message_upload(std::move(device_id), std::move(session_id), std::move(name),
                                                  std::move(saved), std::move(outbound), std::move(answer));
    co_await std::move(reporting);
}

asio::awaitable<void> remote_fs_list_task(std::string device_id, std::string session_id, std::string path,
                                          OutboundSender outbound) {
    auto listing = guarded(file_transfer::list_directory(path), kListingTaskFailed);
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
    auto making = guarded(file_transfer::make_directory(path), kMkdirTaskFailed);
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

// A download whose task failed inside still ends: whatever it had sent, its end and its one-message result say why.
asio::awaitable<void> guarded_download_task(std::string device_id, std::string session_id, std::string transfer_id,
                                            std::string remote_path, bool as_archive, OutboundSender outbound,
                                            owed::SharedAnswer answer) {
    auto downloading = runtime::guard(file_transfer::download_file_task(device_id, session_id, transfer_id,
                                                                        remote_path, as_archive, outbound));
    auto outcome = co_await std::move(downloading);
    // Ended, it has answered (or its link has gone with its stream): a stop from here on owes it nothing.
    const bool owed_still = owed::claim(answer);
    auto* panicked = std::get_if<crashlog::Panicked>(&outcome);
    if (panicked == nullptr || !owed_still) co_return;
    const std::string message = std::string(kDownloadTaskFailed) + panicked->message;
    AgentMessage end{AgentMessage::FileDownloadEnd{device_id, session_id, transfer_id, false, message, Envelope{}}};
    auto ending = outbound.send(std::move(end));
    (void)co_await std::move(ending);
    AgentMessage result{AgentMessage::FileDownloadResult{device_id, session_id, transfer_id, remote_path,
                                                         file_transfer::download_name(remote_path), {}, false,
                                                         message, Envelope{}}};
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
    if (ctx.tables.helpers->hosts(m.session_id)) {
        // Its session is the helper's: the daemon's answer is kept in that session's share.
        if (ctx.kept) ctx.kept->expect_from_helper(m.session_id, HelperAnswer::file_transfer);
        auto r = reply(ctx, m.session_id, m.transfer_id, m.name, false,
                       std::string(transfer_text::chunked_unavailable_in_helper));
        co_await std::move(r);
        co_return;
    }
    auto& table = *ctx.tables.file_transfers;
    if (table.size() >= kMaxOpenUploads || table.contains(m.transfer_id)) {
        auto r = reply(ctx, m.session_id, m.transfer_id, m.name, false, std::string(transfer_text::too_many_transfers));
        co_await std::move(r);
        co_return;
    }
    auto beginning = file_transfer::begin_file_transfer(m.remote_dest_dir, m.name, m.transfer_id, m.total_bytes);
    auto upload = co_await std::move(beginning);
    if (upload.ok()) {
        // Owed its answer from here on, and noted with its partial file for a start after a crash.
        auto answer = open_order(ctx, interrupted_upload(ctx.config.device_id, m.session_id, m.transfer_id, m.name));
        if (answer) {
            auto noting =
                runtime::spawn_blocking([&answer, part = upload->temp_path] { answer->note({std::filesystem::path(part)}); });
            co_await std::move(noting);
            ctx.tables.upload_answers->insert_or_assign(m.transfer_id, std::move(answer));
        }
        table.emplace(m.transfer_id, std::move(upload).value());
        co_return;
    }
    auto r = reply(ctx, m.session_id, m.transfer_id, m.name, false, upload.error().chain_text());
    co_await std::move(r);
}

Arm handle(SM::FileTransferChunk m, SessionContext& ctx) {
    auto& table = *ctx.tables.file_transfers;
    auto it = table.find(m.transfer_id);
    if (it == table.end()) {
        auto r = reply(ctx, m.session_id, m.transfer_id, m.transfer_id, false,
                       std::string(transfer_text::unknown_transfer_id));
        co_await std::move(r);
        co_return;
    }
    auto writing = file_transfer::write_transfer_chunk(it->second, m.seq, m.data_base64);
    Status written = co_await std::move(writing);
    if (written.ok()) co_return;
    if (auto failed = table.extract(m.transfer_id)) {
        auto aborting = file_transfer::finish_file_transfer(std::move(failed.mapped()), false);
        (void)co_await std::move(aborting);
    }
    if (!claim_upload_answer(ctx, m.transfer_id)) co_return;
    auto r = reply(ctx, m.session_id, m.transfer_id, m.transfer_id, false, written.error().chain_text());
    co_await std::move(r);
}

Arm handle(SM::FileTransferEnd m, SessionContext& ctx) {
    auto& table = *ctx.tables.file_transfers;
    std::optional<file_transfer::ChunkedUpload> upload;
    if (auto it = table.find(m.transfer_id); it != table.end()) {
        upload.emplace(std::move(it->second));
        table.erase(it);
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
    if (!claim_upload_answer(ctx, m.transfer_id)) co_return;
    auto r = reply(ctx, m.session_id, m.transfer_id, std::move(name), success, std::move(message));
    co_await std::move(r);
}

// --- Kinds that a helper-hosted session hands to its helper ---------------------------------------------------------

Arm handle(SM::FileTransferRequest m, SessionContext& ctx) {
    // Expected before it is handed over: the helper's answer may pass the link at once.
    if (ctx.kept && ctx.tables.helpers->hosts(m.session_id))
        ctx.kept->expect_from_helper(m.session_id, HelperAnswer::file_transfer);
    auto handing = hand_over_to_helper(ctx, m);
    if (co_await std::move(handing)) co_return;
    auto answer = open_order(ctx, interrupted_upload(ctx.config.device_id, m.session_id, std::nullopt, m.name));
    auto ex = co_await task_executor();
    // Only this task adds to the share; the tasks only give theirs back.
    const size_t bytes = m.data_base64.size();
    if (ctx.tables.uploads_held->load() + bytes <= kUploadsHeldBytes) {
        HeldShare share(ctx.tables.uploads_held, bytes);
        auto task = legacy_upload_task(ctx.config.device_id, std::move(m.session_id), std::move(m.name),
                                       std::move(m.data_base64), std::move(m.remote_dest_dir), std::move(share),
                                       ctx.outbound, std::move(answer));
        runtime::spawn_detached(ex, "single-message upload", std::move(task));
        co_return;
    }
    // Saved before the next message is read, so that two large ones are never held at once whatever the server sends
    // back to back; its answer goes on its own, not holding up the reading behind a full outbound queue.
    auto saving = save_single_message_upload(m.name, std::move(m.data_base64), std::move(m.remote_dest_dir), answer);
    Result<std::string> saved = co_await std::move(saving);
    auto reporting = report_single_message_upload(ctx.config.device_id, std::move(m.session_id), std::move(m.name),
                                                  std::move(saved), ctx.outbound, std::move(answer));
    runtime::spawn_detached(ex, "single-message upload result", std::move(reporting));
}

// Whatever the session, helper-hosted or not: the message never reached a helper, so the answer is the daemon's.
Arm refuse_oversized_upload(SM::FileTransferRequest m, uint64_t data_base64_bytes, SessionContext& ctx) {
    std::string message = file_transfer::single_message_too_large(data_base64_bytes / 4 * 3);
    TARQ_INFO(kTarget, "file transfer result", {"session_id", m.session_id}, {"name", m.name}, {"success", false},
              {"message", message});
    if (ctx.kept && ctx.tables.helpers->hosts(m.session_id))
        ctx.kept->expect_from_helper(m.session_id, HelperAnswer::file_transfer);
    AgentMessage result{AgentMessage::FileTransferResult{ctx.config.device_id, std::move(m.session_id), std::nullopt,
                                                         std::move(m.name), false, std::move(message), Envelope{}}};
    auto sending = ctx.outbound.send(std::move(result));
    (void)co_await std::move(sending);
}

Arm handle(SM::FileDownloadRequest m, SessionContext& ctx) {
    auto handing = hand_over_to_helper(ctx, m);
    if (co_await std::move(handing)) co_return;
    const bool archive = m.as_archive;
    std::string transfer_id = file_transfer::new_uuid_v4();
    // Answered by a stop on this link only: a download's end is no use to a later one, so it is never noted.
    auto answer = open_order(ctx, interrupted_download(ctx.config.device_id, m.session_id, transfer_id, m.remote_path));
    auto task = file_transfer::in_turn(
        ctx.tables.file_jobs, archive,
        guarded_download_task(ctx.config.device_id, std::move(m.session_id), std::move(transfer_id),
                              std::move(m.remote_path), archive, ctx.outbound, std::move(answer)));
    auto ex = co_await task_executor();
    runtime::spawn_detached(ex, "download", std::move(task));
}

Arm handle(SM::RemoteFsList m, SessionContext& ctx) {
    auto handing = hand_over_to_helper(ctx, m);
    if (co_await std::move(handing)) co_return;
    auto task = file_transfer::in_turn(
        ctx.tables.file_jobs, false,
        remote_fs_list_task(ctx.config.device_id, std::move(m.session_id), std::move(m.path), ctx.outbound));
    auto ex = co_await task_executor();
    runtime::spawn_detached(ex, "listing", std::move(task));
}

Arm handle(SM::RemoteFsMkdir m, SessionContext& ctx) {
    if (ctx.kept && ctx.tables.helpers->hosts(m.session_id))
        ctx.kept->expect_from_helper(m.session_id, HelperAnswer::folder);
    auto handing = hand_over_to_helper(ctx, m);
    if (co_await std::move(handing)) co_return;
    auto task = remote_fs_mkdir_task(ctx.config.device_id, std::move(m.session_id), std::move(m.path), ctx.outbound);
    auto ex = co_await task_executor();
    runtime::spawn_detached(ex, "mkdir", std::move(task));
}

}  // namespace tarq::run
