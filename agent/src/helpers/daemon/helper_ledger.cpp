#include "helpers/daemon/helper_ledger.hpp"

#include <algorithm>


namespace tarq::remote_helper {
namespace {

using AM = AgentMessage;
using SM = ServerMessage;
namespace transfer_text = agent_messages::file_transfer_text;

// The bytes a padded base64 text stands for; none when it cannot be one.
std::optional<uint64_t> decoded_size(std::string_view b64) {
    if (b64.size() % 4 != 0) return std::nullopt;
    uint64_t n = b64.size() / 4 * 3;
    if (b64.ends_with("==")) return n - 2;
    if (b64.ends_with("=")) return n - 1;
    return n;
}

// The messages that answer a download which failed before its helper sent anything: as the daemon's own failed
// download, a start of no bytes, an end and a one-message result.
void failed_download(std::vector<AM>& out, const std::string& device_id, const std::string& session_id,
                     const std::string& remote_path, const std::string& message) {
    const std::string transfer_id = file_transfer::new_uuid_v4();
    const std::string name = file_transfer::download_name(remote_path);
    out.push_back(AM{AM::FileDownloadStart{device_id, session_id, transfer_id, remote_path, name, 0, Envelope{}}});
    out.push_back(AM{AM::FileDownloadEnd{device_id, session_id, transfer_id, false, message, Envelope{}}});
    out.push_back(AM{AM::FileDownloadResult{device_id, session_id, transfer_id, remote_path, name, {}, false, message,
                                            Envelope{}}});
}

}  // namespace

HelperLedger::HelperLedger(const ServerMessage& request) {
    if (const auto* relayed = request.get<SM::RemoteDesktopRelayRequest>()) {
        pictures_ = Pictures::jpeg;
        widen_locked(relayed->target_width, relayed->target_height);
    } else if (const auto* coded = request.get<SM::RemoteDesktopWebCodecsRequest>()) {
        pictures_ = Pictures::video;
        widen_locked(coded->target_width, coded->target_height);
    }
}

void HelperLedger::widen_locked(uint32_t width, uint32_t height) {
    // As the session's capture fits its pictures: relayed ones within 1..3840 x 1..2160, encoded ones at least 2.
    if (pictures_ == Pictures::jpeg) {
        widest_ = std::max(widest_, std::clamp<uint32_t>(width, 1, relay::kMaxPictureWidth));
        tallest_ = std::max(tallest_, std::clamp<uint32_t>(height, 1, relay::kMaxPictureHeight));
    } else if (pictures_ == Pictures::video) {
        widest_ = std::max(widest_, std::clamp<uint32_t>(width, 2, kMaxVideoWidth));
        tallest_ = std::max(tallest_, std::clamp<uint32_t>(height, 2, kMaxVideoHeight));
    }
}

bool HelperLedger::handed(const ServerMessage& message) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    bool taken = true;
    if (const auto* upload = message.get<SM::FileTransferRequest>()) {
        owe_locked(Kind::upload, upload->session_id, upload->name, taken);
    } else if (const auto* download = message.get<SM::FileDownloadRequest>()) {
        owe_locked(Kind::download, download->session_id, download->remote_path, taken);
    } else if (const auto* listing = message.get<SM::RemoteFsList>()) {
        owe_locked(Kind::listing, listing->session_id, listing->path, taken);
    } else if (const auto* mkdir = message.get<SM::RemoteFsMkdir>()) {
        owe_locked(Kind::mkdir, mkdir->session_id, mkdir->path, taken);
    } else if (message.get<SM::GetRemoteClipboard>()) {
        // Asks beyond the bound still reach the helper; they only let no more answers through.
        clipboards_asked_ = std::min(clipboards_asked_ + 1, kMaxOwedRequests);
    } else if (const auto* control = message.get<SM::RemoteDesktopControl>()) {
        widen_locked(control->target_width.value_or(0), control->target_height.value_or(0));
    }
    return taken;
}

void HelperLedger::owe_locked(Kind kind, const std::string& session_id, const std::string& key, bool& taken) {
    Owed owed{kind, session_id, key};
    if (owed_.size() >= kMaxOwedRequests || owed_bytes_ + owed.bytes() > kMaxOwedBytes) {
        taken = false;
        return;
    }
    owed_bytes_ += owed.bytes();
    owed_.push_back(std::move(owed));
}

std::string HelperLedger::refusal() const {
    std::lock_guard lock(mutex_);
    if (closed_) return std::string(kHelperEndedBeforeAnswering) + closed_why_;
    return std::string(kTooManyOwed) + " (" + std::to_string(kMaxOwedRequests) + " at most)";
}

HelperLedger::Owed* HelperLedger::find_locked(Kind kind, std::string_view key, Stream stream) {
    auto it = std::find_if(owed_.begin(), owed_.end(), [&](const Owed& o) {
        return o.kind == kind && o.stream == stream && o.key == key;
    });
    return it == owed_.end() ? nullptr : &*it;
}

HelperLedger::Owed* HelperLedger::stream_locked(std::string_view transfer_id, Stream stream) {
    auto it = std::find_if(owed_.begin(), owed_.end(), [&](const Owed& o) {
        return o.kind == Kind::download && o.stream != Stream::none && o.transfer_id == transfer_id &&
               (o.stream == stream || stream == Stream::none);
    });
    return it == owed_.end() ? nullptr : &*it;
}

void HelperLedger::settle_locked(const Owed* owed) {
    auto it = std::find_if(owed_.begin(), owed_.end(), [owed](const Owed& o) { return &o == owed; });
    if (it == owed_.end()) return;
    owed_bytes_ -= std::min(owed_bytes_, it->bytes());
    owed_.erase(it);
}

std::optional<std::string_view> HelperLedger::answered(const AgentMessage& message) {
    std::lock_guard lock(mutex_);
    if (const auto* m = message.get<AM::FileTransferResult>()) {
        Owed* owed = m->transfer_id ? nullptr : find_locked(Kind::upload, m->name, Stream::none);
        if (!owed) return kAnswersNothingAsked;
        settle_locked(owed);
        return std::nullopt;
    }
    if (const auto* m = message.get<AM::FileDownloadStart>()) {
        if (!file_transfer::parses_as_uuid(m->transfer_id) || stream_locked(m->transfer_id, Stream::none) ||
            m->total_bytes > file_transfer::kMaxDownloadBytes)
            return kStreamOutOfStep;
        Owed* owed = find_locked(Kind::download, m->remote_path, Stream::none);
        if (!owed) return kAnswersNothingAsked;
        owed->stream = Stream::open;
        owed->transfer_id = m->transfer_id;
        owed->name = m->name;
        owed->total = m->total_bytes;
        return std::nullopt;
    }
    if (const auto* m = message.get<AM::FileDownloadChunk>()) {
        Owed* owed = stream_locked(m->transfer_id, Stream::open);
        const auto bytes = decoded_size(m->data_base64);
        if (!owed || m->seq != owed->next_seq || !bytes || *bytes == 0 || *bytes > transfer_text::chunk_bytes ||
            owed->sent + *bytes > owed->total)
            return kStreamOutOfStep;
        owed->sent += *bytes;
        ++owed->next_seq;
        return std::nullopt;
    }
    if (const auto* m = message.get<AM::FileDownloadEnd>()) {
        Owed* owed = stream_locked(m->transfer_id, Stream::open);
        if (!owed || (m->success && owed->sent != owed->total)) return kStreamOutOfStep;
        owed->stream = Stream::ended;
        return std::nullopt;
    }
    if (const auto* m = message.get<AM::FileDownloadResult>()) {
        Owed* owed = m->transfer_id ? stream_locked(*m->transfer_id, Stream::ended) : nullptr;
        if (!owed || owed->key != m->remote_path) return kStreamOutOfStep;
        const auto bytes = decoded_size(m->data_base64);
        const bool whole = m->success && bytes && *bytes == owed->total && owed->total <= transfer_text::legacy_result_cap;
        if (m->success ? !whole : !m->data_base64.empty()) return kStreamOutOfStep;
        settle_locked(owed);
        return std::nullopt;
    }
    if (const auto* m = message.get<AM::RemoteFsListResult>()) {
        Owed* owed = find_locked(Kind::listing, m->path, Stream::none);
        if (!owed) return kAnswersNothingAsked;
        settle_locked(owed);
        return std::nullopt;
    }
    if (const auto* m = message.get<AM::RemoteFsMkdirResult>()) {
        Owed* owed = find_locked(Kind::mkdir, m->path, Stream::none);
        if (!owed) return kAnswersNothingAsked;
        settle_locked(owed);
        return std::nullopt;
    }
    if (message.get<AM::RemoteClipboard>()) {
        if (clipboards_asked_ == 0) return kAnswersNothingAsked;
        --clipboards_asked_;
        return std::nullopt;
    }
    // The daemon answers for the file browser's roots itself: a helper is never asked.
    if (message.get<AM::RemoteFsRootsResult>()) return kAnswersNothingAsked;
    return std::nullopt;
}

size_t HelperLedger::line_limit(std::string_view kind) const {
    if (kind == "remote_desktop_frame" || kind == "remote_desktop_video_chunk") {
        std::lock_guard lock(mutex_);
        if (kind == "remote_desktop_frame" && pictures_ == Pictures::jpeg) return picture_line_limit(widest_, tallest_);
        if (kind == "remote_desktop_video_chunk" && pictures_ == Pictures::video)
            return video_line_limit(widest_, tallest_);
        return kMaxHelperNoticeLine;
    }
    if (kind == "remote_clipboard") return kMaxHelperClipboardLine;
    if (kind == "file_download_chunk") return kMaxHelperChunkLine;
    if (kind == "file_download_result") return kMaxHelperDownloadResultLine;
    if (kind == "remote_fs_list_result") return kMaxHelperListingLine;
    return kMaxHelperNoticeLine;
}

std::vector<AgentMessage> HelperLedger::close(const std::string& device_id, const std::string& why) {
    std::deque<Owed> owed;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return {};
        closed_ = true;
        closed_why_ = why;
        owed.swap(owed_);
        owed_bytes_ = 0;
        clipboards_asked_ = 0;
    }
    const std::string message = std::string(kHelperEndedBeforeAnswering) + why;
    std::vector<AgentMessage> out;
    for (auto& o : owed) {
        switch (o.kind) {
            case Kind::upload:
                out.push_back(AM{AM::FileTransferResult{device_id, o.session_id, std::nullopt, o.key, false, message,
                                                        Envelope{}}});
                break;
            case Kind::download:
                if (o.stream == Stream::none) {
                    failed_download(out, device_id, o.session_id, o.key, message);
                    break;
                }
                if (o.stream == Stream::open)
                    out.push_back(AM{AM::FileDownloadEnd{device_id, o.session_id, o.transfer_id, false, message,
                                                         Envelope{}}});
                out.push_back(AM{AM::FileDownloadResult{device_id, o.session_id, o.transfer_id, o.key, o.name, {},
                                                        false, message, Envelope{}}});
                break;
            case Kind::listing:
                out.push_back(AM{AM::RemoteFsListResult{device_id, o.session_id, o.key, {}, false, message,
                                                        Envelope{}}});
                break;
            case Kind::mkdir:
                out.push_back(AM{AM::RemoteFsMkdirResult{device_id, o.session_id, o.key, false, message, Envelope{}}});
                break;
        }
    }
    return out;
}

size_t HelperLedger::owed() const {
    std::lock_guard lock(mutex_);
    return owed_.size();
}

std::vector<AgentMessage> failed_answers(const ServerMessage& request, const std::string& device_id,
                                         const std::string& message) {
    std::vector<AM> out;
    if (const auto* upload = request.get<SM::FileTransferRequest>()) {
        out.push_back(AM{AM::FileTransferResult{device_id, upload->session_id, std::nullopt, upload->name, false,
                                                message, Envelope{}}});
    } else if (const auto* download = request.get<SM::FileDownloadRequest>()) {
        failed_download(out, device_id, download->session_id, download->remote_path, message);
    } else if (const auto* listing = request.get<SM::RemoteFsList>()) {
        out.push_back(AM{AM::RemoteFsListResult{device_id, listing->session_id, listing->path, {}, false, message,
                                                Envelope{}}});
    } else if (const auto* mkdir = request.get<SM::RemoteFsMkdir>()) {
        out.push_back(AM{AM::RemoteFsMkdirResult{device_id, mkdir->session_id, mkdir->path, false, message,
                                                 Envelope{}}});
    }
    return out;
}

}  // namespace tarq::remote_helper
