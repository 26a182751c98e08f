// File transfer between the server and the endpoint: chunked and single-message uploads, downloads of files and of
// folders as zip archives, and the remote file browser (listing, folder creation, roots). Every path the server
// names passes `validate_absolute_path`. The file-system work runs on the runtime's blocking pool.
//
//   auto upload = co_await begin_file_transfer(dir, "report.pdf", id, size);   // one per file_transfer_start
//   co_await write_transfer_chunk(*upload, seq, data);                         // one per chunk, in order
//   auto saved = co_await finish_file_transfer(std::move(*upload), true);      // the final path
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async_semaphore.hpp"
#include "common/bounded_queue.hpp"
#include "common/fs_util.hpp"
#include "tarq/agent_message.hpp"
#include "tarq/error.hpp"
#include "tarq/remote_fs.hpp"

namespace tarq::file_transfer {

// Largest declared size of a chunked upload.
inline constexpr uint64_t kMaxUploadBytes = 134'217'728;
// Largest file a single-message upload carries: its base64 is 64 MiB, which with the message's other members is what
// the server connection keeps of one message (ws::kMaxMessageBytes). A larger file goes by the chunked transfer.
inline constexpr uint64_t kMaxSingleMessageUploadBytes = 50'331'648;
// Largest decoded chunk of a chunked upload, and its base64.
inline constexpr size_t kMaxChunkBytes = 49'152;
inline constexpr size_t kMaxChunkBase64Bytes = kMaxChunkBytes / 3 * 4;
// A chunked upload's decoded bytes wait in memory until this many are written at once.
inline constexpr size_t kChunkWriteBatchBytes = 1u << 20;
// Largest file, and largest folder archive (its contents, names and headers), that a download carries.
inline constexpr uint64_t kMaxDownloadBytes = 52'428'800;
// A folder archive holds at most this many entries (the most an archive without 64-bit extensions can hold) and
// enters folders at most this many levels below the one requested.
inline constexpr uint64_t kMaxArchiveEntries = 65'535;
inline constexpr size_t kMaxArchiveDepth = 256;
// A file of a folder archive must deliver its content within this time.
inline constexpr std::chrono::seconds kSpecialFileReadTimeout{10};
// A listing holds at most this many entries, and at most this many bytes as the reply writes them.
inline constexpr uint64_t kMaxListingEntries = 100'000;
inline constexpr uint64_t kMaxListingBytes = 16ull << 20;
// A download streamed from its file reads this much at a time (64 chunks): few trips to the blocking pool, a
// bounded buffer per download.
inline constexpr size_t kStreamReadBytes = 64 * 49'152;
// Transfers log their progress at most this often, or each time this many more bytes have passed.
inline constexpr std::chrono::seconds kProgressLogInterval{5};
inline constexpr uint64_t kProgressLogBytes = 32ull << 20;

using OutboundSender = bounded_queue::Sender<AgentMessage>;

// How many downloads and listings of one connection run at once; the others wait their turn. Of those, at most
// `kMaxWholeJobs` hold their whole content in memory at once (a folder archive; in a helper, every download).
inline constexpr size_t kMaxFileJobs = 4;
inline constexpr size_t kMaxWholeJobs = 1;
struct FileJobSlots {
    AsyncSemaphore jobs{kMaxFileJobs};
    AsyncSemaphore whole{kMaxWholeJobs};
};
// Runs `task` once it has its slots: a slot of `whole` first when it holds its content whole, then one of `jobs`,
// so a task waiting for `whole` keeps no other task from running.
boost::asio::awaitable<void> in_turn(std::shared_ptr<FileJobSlots> slots, bool whole,
                                     boost::asio::awaitable<void> task);

// Logs the start, the progress (by time or volume) and the end of one transfer at INFO.
class ProgressLog {
public:
    enum class Kind { upload, download };
    ProgressLog() = default;
    ProgressLog(Kind kind, std::string transfer_id, std::string_view path, uint64_t total_bytes);
    void advance(uint64_t done_bytes);
    // `detail`: the final path, or the error text.
    void finish(bool success, uint64_t done_bytes, std::string_view detail);

private:
    Kind kind_ = Kind::upload;
    std::string transfer_id_;
    uint64_t total_ = 0, logged_bytes_ = 0;
    std::chrono::steady_clock::time_point started_, logged_at_;
};

// One open chunked upload, owned by the session's table from `begin_file_transfer` until `finish_file_transfer`
// consumes it. One that is dropped unfinished removes its temporary file.
class ChunkedUpload {
public:
    ChunkedUpload() = default;
    // `folder`: the open folder that holds the temporary file and the target; `temp_name` and `target_name` are
    // entries of it (the paths are for messages and the log).
    ChunkedUpload(std::string transfer_id, fs_util::UniqueFd folder, std::string temp_name, std::string target_name,
                  std::string temp_path, std::string target_path, fs_util::UniqueFd file, uint64_t total_bytes);
    ChunkedUpload(ChunkedUpload&& o) noexcept;
    ChunkedUpload& operator=(ChunkedUpload&& o) noexcept;
    ~ChunkedUpload() { discard(); }

    std::string transfer_id;
    fs_util::UniqueFd folder;  // renamed and removed in, never by path: no link swapped in later is followed
    std::string temp_name, target_name;
    std::string temp_path;     // hidden, beside the target
    std::string target_path;
    fs_util::UniqueFd file;    // the temporary file, write-only
    uint64_t total_bytes = 0;
    uint64_t received_bytes = 0;  // taken, written or waiting in `pending`
    uint32_t next_seq = 0;
    // Decoded and not yet written: less than kChunkWriteBatchBytes between chunks, in room made once for the upload.
    std::unique_ptr<char[]> pending;
    size_t pending_bytes = 0;
    // The batch before, on its way to the file while the next one is decoded; shared with its writer, which holds the
    // file's descriptor meanwhile.
    struct WriteBehind;
    std::shared_ptr<WriteBehind> behind;
    ProgressLog progress;

    // Removes the temporary file unless the upload was finished (or moved from).
    void discard() noexcept;
    // The temporary file is the caller's from now on (renamed, or kept after a failed rename).
    void release() noexcept { armed_ = false; }

private:
    bool armed_ = false;
};

// --- Path and name rules -------------------------------------------------------------------------------------------

// The path unchanged when it is absolute, holds no ".." component and no NUL byte.
Result<std::string> validate_absolute_path(std::string_view path);
// A name that may carry sub-directories as a safe relative path ("a\b/./c.txt" -> "a/b/c.txt").
Result<std::string> normalize_upload_name(std::string_view name);
// The last normal component of `path` when it is valid non-empty UTF-8, else "upload.bin".
std::string upload_file_name(std::string_view path);
// $HOME/Desktop when it exists, else the process's temporary directory.
std::string default_upload_dir();
// The process's temporary directory: TMPDIR, else the per-user one the system reports, else "/tmp" (paths::temp_dir).
std::string temp_dir();
// "{:.1}" of the size in MiB, the exact value rounded half to even.
std::string mib_text(uint64_t bytes);
// The refusal of a single-message upload of a file of `bytes`, past kMaxSingleMessageUploadBytes.
std::string single_message_too_large(uint64_t bytes);
// True when `text` is a UUID in one of its text forms (hyphenated, simple, braced, URN), in either case.
bool parses_as_uuid(std::string_view text);
// A new random version-4 UUID, lowercase and hyphenated.
std::string new_uuid_v4();

// --- Uploads -------------------------------------------------------------------------------------------------------

boost::asio::awaitable<Result<ChunkedUpload>> begin_file_transfer(std::optional<std::string> remote_dest_dir,
                                                                  std::string name, std::string transfer_id,
                                                                  uint64_t total_bytes);
boost::asio::awaitable<Status> write_transfer_chunk(ChunkedUpload& upload, uint32_t seq, std::string_view data_base64);
// success: the size check and the rename into place, giving the final path; otherwise "transfer aborted".
boost::asio::awaitable<Result<std::string>> finish_file_transfer(ChunkedUpload upload, bool success);

// Single-message uploads, written through a temporary file and a rename like the chunked ones.
boost::asio::awaitable<Result<std::string>> save_upload_to_dir(std::string remote_dest_dir, std::string name,
                                                               std::string data_base64);
boost::asio::awaitable<Result<std::string>> save_upload_default(std::string name, std::string data_base64);

// --- Downloads -----------------------------------------------------------------------------------------------------

struct Download {
    std::string name;
    std::string content;
    uint64_t skipped = 0;  // entries a folder archive left out (see `Archive`)
};
boost::asio::awaitable<Result<Download>> read_for_download(std::string remote_path, bool as_archive);
// "OK ({} bytes)", and with entries a folder archive left out, "OK ({} bytes; {} entries skipped)" ("1 entry").
std::string download_ok_text(uint64_t bytes, uint64_t skipped);
// The name a download of `path` carries when the read gives none: its last normal component when that is valid
// non-empty UTF-8, else "download".
std::string download_name(std::string_view path);
// A folder packed as a zip archive, and how many of its entries were left out: names an archive cannot hold (control
// characters) or that collide once decoded to UTF-8, and folders or files replaced while the archive was built.
struct Archive {
    std::string bytes;
    uint64_t skipped = 0;
};
// The folder as a zip archive in memory, walked by descriptors from the opened root: links are skipped, never
// followed, and no folder is entered through one. Blocking: call it on the pool.
Result<Archive> zip_directory(const std::string& root);
// Sends file_download_start, the chunks, file_download_end and file_download_result, in that order.
boost::asio::awaitable<void> download_file_task(std::string device_id, std::string session_id,
                                                std::string transfer_id, std::string remote_path, bool as_archive,
                                                OutboundSender outbound);

// --- Remote file browser -------------------------------------------------------------------------------------------

// "/" and the process's home directory unless that is "/" or unknown.
std::vector<std::string> remote_fs_roots();
// Directories first, then by the full Unicode lower-cased name; the platform's order among equal names.
boost::asio::awaitable<Result<std::vector<RemoteFsEntry>>> list_directory(std::string path);
boost::asio::awaitable<Status> make_directory(std::string path);
// The listing order of the entries, in place (stable).
void sort_entries(std::vector<RemoteFsEntry>& entries);

}  // namespace tarq::file_transfer
