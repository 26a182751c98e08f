// What the daemon has handed one remote helper that the helper owes an answer to, and what the helper may send
// because of it: each answer matched to its request (a file request, a clipboard asked for), a download's stream
// checked against its start, and the longest line of each kind the session's size allows. When the helper ends,
// what it still owes is answered in its stead, saying why. No sockets: the link and the reader feed it events.
//
//   HelperLedger ledger(request);                         // the session's start (the size of its pictures)
//   if (!ledger.handed(message)) answer_here(...);        // each message the daemon hands the helper
//   if (auto why = ledger.answered(message)) refuse(*why);   // each message the helper sends
//   for (auto& m : ledger.close(device_id, why)) send(m);    // the helper has ended
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/helper_channel.hpp"
#include "operations/file_transfer.hpp"
#include "remote_desktop/relay.hpp"
#include "tarq/agent_message.hpp"
#include "tarq/server_message.hpp"

namespace tarq::remote_helper {

// Answers, candidates, display lists, notices, closes and short results:
inline constexpr size_t kMaxHelperNoticeLine = 64 * 1024;
// A download's chunk: its base64, with room for the other members.
inline constexpr size_t kMaxHelperChunkLine = 4 * ((agent_messages::file_transfer_text::chunk_bytes + 2) / 3) + kMaxHelperNoticeLine;
// A download's one-message result carries the file only up to the cap, in base64.
inline constexpr size_t kMaxHelperDownloadResultLine =
    4 * ((agent_messages::file_transfer_text::legacy_result_cap + 2) / 3) + kMaxHelperNoticeLine;
// A listing: its own bound as the reply writes it, with room.
inline constexpr size_t kMaxHelperListingLine = file_transfer::kMaxListingBytes + kMaxHelperNoticeLine;
// A clipboard: its text as the helper writes it, with room.
inline constexpr size_t kMaxHelperClipboardLine = kMaxClipboardLineText + kMaxHelperNoticeLine;

// The longest line a relayed picture of `width` x `height` can need: the JPEG library's bound for it (3 bytes a
// pixel at 4:2:0, and 2048), in base64, with room for the other members.
constexpr size_t picture_line_limit(uint32_t width, uint32_t height) {
    return static_cast<size_t>(4 * ((3ull * width * height + 2048 + 2) / 3)) + kMaxHelperNoticeLine;
}
// The longest line an encoded video picture of that size can need: the raw 4:2:0 picture and a third more for an
// encoder's headers and escapes (2 bytes a pixel), and 2048, in base64, with room.
constexpr size_t video_line_limit(uint32_t width, uint32_t height) {
    return static_cast<size_t>(4 * ((2ull * width * height + 2048 + 2) / 3)) + kMaxHelperNoticeLine;
}

// The largest picture a session's helper sends: relayed pictures at most 3840x2160 (the relay's own bound), encoded
// video at most 7680x4320 (an encoder never enlarges the screen, and no display a Mac drives is larger).
inline constexpr uint32_t kMaxVideoWidth = 7680;
inline constexpr uint32_t kMaxVideoHeight = 4320;
// The longest line of any kind at any session size.
inline constexpr size_t kMaxHelperLineToDaemon =
    std::max({picture_line_limit(relay::kMaxPictureWidth, relay::kMaxPictureHeight),
              video_line_limit(kMaxVideoWidth, kMaxVideoHeight), kMaxHelperListingLine,
              kMaxHelperDownloadResultLine, kMaxHelperClipboardLine});

// Requests one helper may owe at once, and the bytes of their names and paths: beyond them the daemon refuses
// further ones itself.
inline constexpr size_t kMaxOwedRequests = 1024;
inline constexpr size_t kMaxOwedBytes = 1u << 20;

// The text of every answer the daemon makes up for a helper that ended owing it, followed by why.
inline constexpr std::string_view kHelperEndedBeforeAnswering = "the session's helper ended before answering: ";
inline constexpr std::string_view kTooManyOwed = "too many requests are waiting for the session's helper";

// Why a helper's message is refused.
inline constexpr std::string_view kAnswersNothingAsked = "dropping helper message: it answers no request handed to it";
inline constexpr std::string_view kStreamOutOfStep = "dropping helper message: not in step with its download";

class HelperLedger {
public:
    // `request`: what started the session (a relayed or WebCodecs session's pictures are bounded by its size).
    explicit HelperLedger(const ServerMessage& request);
    // A session that sends no pictures through the daemon.
    HelperLedger() = default;
    HelperLedger(const HelperLedger&) = delete;
    HelperLedger& operator=(const HelperLedger&) = delete;

    // The daemon hands `message` to the helper: a request is recorded as owed, a larger size widens the pictures'
    // bound. False, and nothing recorded, once the ledger is closed or full: the caller answers a request itself
    // (`refusal()` says why).
    bool handed(const ServerMessage& message);
    // Why a request is refused now: the helper ended (with why), or too many are owed.
    std::string refusal() const;

    // The helper sends `message` (its session's, already checked): none when it may pass (an answer then settles
    // what it answers), else why it is refused.
    std::optional<std::string_view> answered(const AgentMessage& message);

    // The longest line of the helper's kind `kind` (its wire name) the session allows now.
    size_t line_limit(std::string_view kind) const;

    // The helper has ended for `why`: nothing more is recorded, and what it still owed is answered, failed, in the
    // order it was handed (a download as the daemon's own failed download ends: its start if none was sent, its end
    // if none was sent, its one-message result). Empty when called again.
    std::vector<AgentMessage> close(const std::string& device_id, const std::string& why);

    size_t owed() const;

private:
    enum class Kind : uint8_t { upload, download, listing, mkdir };
    enum class Stream : uint8_t { none, open, ended };
    struct Owed {
        Kind kind = Kind::upload;
        std::string session_id;
        std::string key;  // the upload's name, the download's, listing's or folder's path
        // A download the helper has begun: its id, size, what of it has passed, and whether its end has.
        Stream stream = Stream::none;
        std::string transfer_id;
        std::string name;
        uint64_t total = 0;
        uint64_t sent = 0;
        uint32_t next_seq = 0;
        size_t bytes() const { return session_id.size() + key.size() + 64; }
    };

    void owe_locked(Kind kind, const std::string& session_id, const std::string& key, bool& taken);
    Owed* find_locked(Kind kind, std::string_view key, Stream stream);
    // The download the helper began as `transfer_id`, at `stream` (none: at either).
    Owed* stream_locked(std::string_view transfer_id, Stream stream);
    void settle_locked(const Owed* owed);
    void widen_locked(uint32_t width, uint32_t height);

    mutable std::mutex mutex_;
    std::deque<Owed> owed_;
    size_t owed_bytes_ = 0;
    size_t clipboards_asked_ = 0;
    enum class Pictures : uint8_t { none, jpeg, video } pictures_ = Pictures::none;  // a WebRTC session sends none
    uint32_t widest_ = 1, tallest_ = 1;
    bool closed_ = false;
    std::string closed_why_;
};

// The failed answer (for a download, its start, end and result) that the daemon sends for `request` in place of
// its helper's, with `message`; none for a message that needs no answer.
std::vector<AgentMessage> failed_answers(const ServerMessage& request, const std::string& device_id,
                                         const std::string& message);

}  // namespace tarq::remote_helper
