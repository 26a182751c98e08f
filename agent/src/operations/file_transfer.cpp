// The path and name rules of every file operation, and the uploads: chunked (begin, write each chunk, finish) and
// single-message. Every file reaches its target through a hidden temporary file beside it and one rename, both made
// in the target's folder as opened by descriptor.
#include "operations/file_transfer.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/settings.hpp"
#include "common/base64.hpp"
#include "common/path_walk.hpp"
#include "common/paths.hpp"
#include "common/runtime.hpp"
#include "tarq/check.hpp"
#include "tarq/utf8.hpp"
#include "logging/logging.hpp"
#include "operations/file_transfer_internal.hpp"

namespace tarq::file_transfer {

using detail::join;
using detail::kTarget;
using detail::on_pool;
using detail::parent_of;

namespace {

constexpr std::string_view kFallbackName = agent_messages::file_transfer_text::upload_fallback_name;

// An upload without a destination lands where other accounts may look (the temporary folder): it is readable by its
// owner only. One to a folder the server named gets the usual creation mode, filtered by the umask.
constexpr mode_t kDefaultDestinationMode = 0600;
constexpr mode_t kNamedDestinationMode = 0666;

std::string_view trim_unicode(std::string_view s) {
    for (;;) {
        if (s.empty()) return s;
        const utf8::Decoded c = utf8::decode_at(s, 0);
        if (c.length == 0 || !utf8::is_white_space(c.code_point)) break;
        s.remove_prefix(c.length);
    }
    for (;;) {
        if (s.empty()) return s;
        const size_t start = utf8::char_boundary(s, s.size() - 1);
        const utf8::Decoded c = utf8::decode_at(s, start);
        if (c.length == 0 || start + c.length != s.size() || !utf8::is_white_space(c.code_point)) break;
        s.remove_suffix(c.length);
    }
    return s;
}

// The "/"-separated segments of `path`, without empty and "." segments.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view seg = path.substr(start, end - start);
        if (!seg.empty() && seg != ".") out.push_back(seg);
        start = end + 1;
    }
    return out;
}

Error os_error(int err, std::string context) { return Error::from_errno(err).context(std::move(context)); }

// The destination folder the server named, walked from "/": a link on the way is followed only where its owner could
// already write where it leads (path_walk), so a folder another account owns never steers where root writes.
Result<fs_util::UniqueFd> open_destination_dir(const std::string& dir) {
    path_walk::Outcome outcome;
    auto opened = path_walk::open_folder(dir, {}, &outcome);
    if (opened.ok()) return opened;
    if (outcome.end_is_not_a_folder) return Error("destination " + dir + " is not a directory");
    return std::move(opened).error().context("stat destination dir " + dir);
}

// The checks of a single-message upload's data: the size cap, then the encoding. Both come before anything is
// written; the decoding itself is done piece by piece as the file is written.
Status check_upload(std::string_view data_base64) {
    if (data_base64.size() % 4 == 0 && base64::decoded_size(data_base64) > kMaxSingleMessageUploadBytes)
        return Error(single_message_too_large(base64::decoded_size(data_base64)));
    auto valid = base64::validate(data_base64);
    if (!valid.ok()) return std::move(valid).error().context("decoding file transfer base64");
    return Ok{};
}

// Base64 symbols decoded and written at a time: a whole upload is never held decoded beside its text.
constexpr size_t kUploadPieceSymbols = 4 * 16'384;

// Writes the decoding of `data_base64`, checked whole by check_upload(), in pieces through one small buffer.
Status write_decoded(int fd, std::string_view data_base64) {
    std::string piece;
    for (size_t at = 0; at < data_base64.size(); at += kUploadPieceSymbols) {
        TARQ_TRY(base64::decode_into(piece, data_base64.substr(at, kUploadPieceSymbols)));
        TARQ_TRY(fs_util::write_all(fd, piece));
    }
    return Ok{};
}

// Where an upload lands: the open folder that holds it, its name there and its whole path (for messages).
struct Target {
    fs_util::UniqueFd folder;
    std::string leaf;
    std::string path;
};

// `rel` (a normalized upload name) under the opened destination `dest`. Every segment below it is walked by
// descriptor and made when missing, and a link there is refused outright: the server names the folders of the
// name, and a link among them is another account's doing.
Result<Target> target_in_dir(int dest_fd, const std::string& dest, const std::string& rel) {
    Target t;
    t.path = join(dest, rel);
    const size_t slash = rel.rfind('/');
    t.leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
    const std::string parents = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    auto walked = fs_util::open_dir_beneath(dest_fd, parents, true);
    if (!walked.ok()) return std::move(walked).error().context("creating parent directories for " + t.path);
    t.folder = std::move(walked).value();
    return t;
}

// The bare file name of `name` in the default destination, which is made when missing, walked as a named one is.
Result<Target> target_in_default(std::string_view name) {
    Target t;
    const std::string dir = default_upload_dir();
    auto opened = path_walk::open_folder(dir, {.create = true});
    if (!opened.ok()) return std::move(opened).error().context("creating destination directory");
    t.folder = std::move(opened).value();
    t.leaf = upload_file_name(name);
    t.path = join(dir, t.leaf);
    return t;
}

// Writes the decoded `data_base64` as the entry `leaf` of `folder` through a fresh temporary file beside it, so a
// link planted at the target is replaced, never followed, and a failed write leaves the old file as it was.
Status write_through_temp(int folder, const std::string& leaf, std::string_view data_base64, mode_t mode) {
    auto random = fs_util::random_u64();
    if (!random.ok()) return std::move(random).error();
    const std::string temp = "." + leaf + "." + fmt::format("{:016x}", *random) + ".part";
    fs_util::UniqueFd fd(::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return Error::from_errno(errno);
    Status written = write_decoded(fd.get(), data_base64);
    // close() reports a write that failed late (a full disk on some file systems): never rename after one.
    if (written.ok() && ::close(fd.release()) != 0) written = Error::from_errno(errno);
    if (written.ok() && ::renameat(folder, temp.c_str(), folder, leaf.c_str()) != 0) written = Error::from_errno(errno);
    if (!written.ok()) {
        fd.reset();
        ::unlinkat(folder, temp.c_str(), 0);
    }
    return written;
}

}  // namespace

// --- Shared helpers ------------------------------------------------------------------------------------------------

namespace detail {

std::string join(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

std::string parent_of(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    std::string_view parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    return parent.empty() ? "/" : std::string(parent);
}

std::optional<std::string> file_name(std::string_view path) {
    auto segs = components(path);
    if (segs.empty() || segs.back() == ".." || !utf8::valid(segs.back())) return std::nullopt;
    return std::string(segs.back());
}

Status refuse_nul(std::string_view text, std::string_view what) {
    if (text.find('\0') == std::string_view::npos) return Ok{};
    return Error(std::string(what) + " must not contain a NUL byte: " + std::string(text));
}

}  // namespace detail

// --- Path and name rules -------------------------------------------------------------------------------------------

Result<std::string> validate_absolute_path(std::string_view path) {
    if (path.empty() || path.front() != '/') return Error("path must be absolute: " + std::string(path));
    for (auto seg : components(path))
        if (seg == "..") return Error("path must not contain '..': " + std::string(path));
    TARQ_TRY(detail::refuse_nul(path, "path"));
    return std::string(path);
}

Result<std::string> normalize_upload_name(std::string_view name) {
    TARQ_TRY(detail::refuse_nul(name, "upload name"));
    std::string slashed(name);
    for (char& c : slashed)
        if (c == '\\') c = '/';
    std::string out;
    size_t start = 0;
    while (start <= slashed.size()) {
        size_t end = slashed.find('/', start);
        if (end == std::string::npos) end = slashed.size();
        std::string_view seg = trim_unicode(std::string_view(slashed).substr(start, end - start));
        start = end + 1;
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") return Error("upload name must not contain '..': " + std::string(name));
        if (seg.size() >= 2 && seg[1] == ':') return Error("upload name must be relative: " + std::string(name));
        if (!out.empty()) out += '/';
        out += seg;
    }
    if (out.empty()) return Error("upload name resolves to nothing: " + std::string(name));
    return out;
}

std::string upload_file_name(std::string_view path) {
    return detail::file_name(path).value_or(std::string(kFallbackName));
}

std::string temp_dir() { return paths::temp_dir().string(); }

std::string default_upload_dir() {
    const char* home = settings::current().get("HOME");
    if (home != nullptr && *home != '\0' && utf8::valid(home)) {
        std::string desktop = join(home, "Desktop");
        struct stat st {};
        if (::stat(desktop.c_str(), &st) == 0) return desktop;
    }
    return temp_dir();
}

std::string mib_text(uint64_t bytes) {
    // Exact in a double for every size that can occur; fmt rounds exact ties to even.
    return fmt::format("{:.1f}", static_cast<double>(bytes) / 1048576.0);
}

std::string single_message_too_large(uint64_t bytes) {
    return "file is " + mib_text(bytes) + " MiB which exceeds the " + std::to_string(kMaxSingleMessageUploadBytes >> 20) +
           " MiB single-message upload cap; send it as a chunked transfer (file_transfer_start), up to " +
           std::to_string(kMaxUploadBytes >> 20) + " MiB";
}

bool parses_as_uuid(std::string_view t) {
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    if (t.starts_with("urn:uuid:")) {
        t.remove_prefix(9);
        if (t.size() != 36) return false;
    } else if (t.size() == 38 && t.front() == '{' && t.back() == '}') {
        t = t.substr(1, 36);
    }
    if (t.size() == 32) {
        for (char c : t)
            if (!hex(c)) return false;
        return true;
    }
    if (t.size() != 36) return false;
    for (size_t i = 0; i < t.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? t[i] != '-' : !hex(t[i])) return false;
    }
    return true;
}

std::string new_uuid_v4() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

// --- Progress log --------------------------------------------------------------------------------------------------

namespace {
struct ProgressTexts {
    std::string_view started, progress, finished, failed;
};
constexpr ProgressTexts kUploadTexts{"file upload started", "file upload progress", "file upload finished",
                                     "file upload ended without saving"};
constexpr ProgressTexts kDownloadTexts{"file download started", "file download progress", "file download finished",
                                       "file download failed"};
const ProgressTexts& texts(ProgressLog::Kind kind) {
    return kind == ProgressLog::Kind::upload ? kUploadTexts : kDownloadTexts;
}
}  // namespace

ProgressLog::ProgressLog(Kind kind, std::string transfer_id, std::string_view path, uint64_t total_bytes)
    : kind_(kind), transfer_id_(std::move(transfer_id)), total_(total_bytes),
      started_(std::chrono::steady_clock::now()), logged_at_(started_) {
    TARQ_INFO(kTarget, texts(kind_).started, {"transfer_id", transfer_id_}, {"path", path},
              {"total_bytes", total_});
}

void ProgressLog::advance(uint64_t done_bytes) {
    auto now = std::chrono::steady_clock::now();
    if (done_bytes - logged_bytes_ < kProgressLogBytes && now - logged_at_ < kProgressLogInterval) return;
    if (done_bytes == logged_bytes_ || done_bytes >= total_) return;
    logged_bytes_ = done_bytes;
    logged_at_ = now;
    TARQ_INFO(kTarget, texts(kind_).progress, {"transfer_id", transfer_id_}, {"bytes", done_bytes},
              {"total_bytes", total_});
}

void ProgressLog::finish(bool success, uint64_t done_bytes, std::string_view detail) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
    if (success) {
        TARQ_INFO(kTarget, texts(kind_).finished, {"transfer_id", transfer_id_}, {"path", detail},
                  {"bytes", done_bytes}, {"elapsed_ms", static_cast<int64_t>(ms.count())});
    } else {
        TARQ_INFO(kTarget, texts(kind_).failed, {"transfer_id", transfer_id_}, {"bytes", done_bytes},
                  {"error", logging::display(std::string(detail))});
    }
}

// --- Chunked upload ------------------------------------------------------------------------------------------------

ChunkedUpload::ChunkedUpload(std::string id, fs_util::UniqueFd dir, std::string temp, std::string target,
                             std::string temp_full, std::string target_full, fs_util::UniqueFd fd, uint64_t total)
    : transfer_id(std::move(id)), folder(std::move(dir)), temp_name(std::move(temp)), target_name(std::move(target)),
      temp_path(std::move(temp_full)), target_path(std::move(target_full)), file(std::move(fd)), total_bytes(total),
      progress(ProgressLog::Kind::upload, transfer_id, target_path, total), armed_(true) {}

ChunkedUpload::ChunkedUpload(ChunkedUpload&& o) noexcept
    : transfer_id(std::move(o.transfer_id)), folder(std::move(o.folder)), temp_name(std::move(o.temp_name)),
      target_name(std::move(o.target_name)), temp_path(std::move(o.temp_path)),
      target_path(std::move(o.target_path)), file(std::move(o.file)), total_bytes(o.total_bytes),
      received_bytes(o.received_bytes), next_seq(o.next_seq), pending(std::move(o.pending)),
      pending_bytes(std::exchange(o.pending_bytes, 0)), behind(std::move(o.behind)), progress(std::move(o.progress)),
      armed_(std::exchange(o.armed_, false)) {}

ChunkedUpload& ChunkedUpload::operator=(ChunkedUpload&& o) noexcept {
    if (this == &o) return *this;
    discard();
    transfer_id = std::move(o.transfer_id);
    folder = std::move(o.folder);
    temp_name = std::move(o.temp_name);
    target_name = std::move(o.target_name);
    temp_path = std::move(o.temp_path);
    target_path = std::move(o.target_path);
    file = std::move(o.file);
    total_bytes = o.total_bytes;
    received_bytes = o.received_bytes;
    next_seq = o.next_seq;
    pending = std::move(o.pending);
    pending_bytes = std::exchange(o.pending_bytes, 0);
    behind = std::move(o.behind);
    progress = std::move(o.progress);
    armed_ = std::exchange(o.armed_, false);
    return *this;
}

// A batch on its way keeps its writer's share, the descriptor with it: the write ends in the file unlinked below.
void ChunkedUpload::discard() noexcept {
    file.reset();
    pending.reset();
    pending_bytes = 0;
    behind.reset();
    if (!armed_) return;
    armed_ = false;
    if (folder) ::unlinkat(folder.get(), temp_name.c_str(), 0);
}

namespace {

Result<ChunkedUpload> begin_blocking(const std::optional<std::string>& remote_dest_dir, const std::string& name,
                                     const std::string& transfer_id, uint64_t total_bytes) {
    Result<Target> placed = Error(std::string());
    const mode_t mode = remote_dest_dir ? kNamedDestinationMode : kDefaultDestinationMode;
    if (remote_dest_dir) {
        TARQ_TRY_ASSIGN(fs_util::UniqueFd dest, open_destination_dir(*remote_dest_dir));
        TARQ_TRY_ASSIGN(std::string rel, normalize_upload_name(name));
        placed = target_in_dir(dest.get(), *remote_dest_dir, rel);
    } else {
        placed = target_in_default(name);
    }
    if (!placed.ok()) return std::move(placed).error();
    Target target = std::move(placed).value();
    std::string temp = "." + upload_file_name(target.leaf) + "." + transfer_id + ".part";
    std::string temp_path = join(parent_of(target.path), temp);
    // Create-new: an existing file (or a link planted there) is never opened or truncated.
    fs_util::UniqueFd fd(
        ::openat(target.folder.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return os_error(errno, "creating temp file " + temp_path);
    return ChunkedUpload(transfer_id, std::move(target.folder), std::move(temp), std::move(target.leaf),
                         std::move(temp_path), std::move(target.path), std::move(fd), total_bytes);
}

// Decodes one chunk onto the upload's bytes waiting to be written, after its checks; the upload is unchanged when
// one fails. Only processor work: it runs where the chunk arrived.
Status take_chunk(ChunkedUpload& upload, std::string_view data_base64) {
    // Base64 longer than the largest chunk's is refused without being decoded: as undecodable when it is, else as
    // too large.
    if (data_base64.size() > kMaxChunkBase64Bytes) {
        if (auto valid = base64::validate(data_base64); !valid.ok())
            return std::move(valid).error().context("decoding file transfer chunk");
        return Error("file chunk exceeds the configured chunk cap");
    }
    // Room for a batch and the chunk that completes it, made on the first chunk and never filled in advance.
    constexpr size_t kRoom = kChunkWriteBatchBytes + kMaxChunkBytes;
    if (!upload.pending) upload.pending = std::make_unique_for_overwrite<char[]>(kRoom);
    auto decoded = base64::decode_to(std::span(upload.pending.get() + upload.pending_bytes, kRoom - upload.pending_bytes),
                                     data_base64);
    if (!decoded.ok()) return std::move(decoded).error().context("decoding file transfer chunk");
    const uint64_t n = *decoded;
    const uint64_t after = upload.received_bytes > UINT64_MAX - n ? UINT64_MAX : upload.received_bytes + n;
    if (after > upload.total_bytes) return Error("chunk exceeds declared file size");
    upload.pending_bytes += n;
    upload.received_bytes = after;
    return Ok{};
}

}  // namespace

struct ChunkedUpload::WriteBehind {
    AsyncSemaphore writer{1};  // held by the batch's writer until the batch is written
    fs_util::UniqueFd file;    // the upload's, while the writer has it
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
    Status written;            // what writing the last batch came to
};

namespace {

using WriteBehind = ChunkedUpload::WriteBehind;

boost::asio::awaitable<void> write_behind(std::shared_ptr<WriteBehind> batch, AsyncSemaphore::Permit held,
                                          std::string temp_path) {
    // A local: given back before the parameters go, the semaphore with them.
    AsyncSemaphore::Permit permit = std::move(held);
    auto job = on_pool([&]() -> Status {
        Status written = fs_util::write_all(batch->file.get(), std::string_view(batch->bytes.get(), batch->size));
        if (!written.ok()) return std::move(written).error().context("writing chunk to " + temp_path);
        return Ok{};
    });
    batch->written = co_await std::move(job);
}

// Waits for the batch on its way, if any, and takes the descriptor back: what writing it came to, with the writer's
// turn (held until the next batch is given to it) and the batch's room in `room`.
boost::asio::awaitable<Status> settle_behind(ChunkedUpload& upload, std::unique_ptr<char[]>* room,
                                             std::optional<AsyncSemaphore::Permit>* turn) {
    if (!upload.behind) co_return Status{};
    const std::shared_ptr<WriteBehind> batch = upload.behind;
    auto acquiring = batch->writer.acquire();
    AsyncSemaphore::Permit permit = co_await std::move(acquiring);
    if (batch->file) upload.file = std::move(batch->file);
    if (room != nullptr) *room = std::move(batch->bytes);
    if (turn != nullptr) turn->emplace(std::move(permit));
    co_return std::exchange(batch->written, Status{});
}

// Hands the bytes waiting to a writer of their own, once the batch before is written: the next chunks are decoded
// meanwhile, into that batch's room.
boost::asio::awaitable<Status> write_pending_behind(ChunkedUpload& upload) {
    std::unique_ptr<char[]> room;
    std::optional<AsyncSemaphore::Permit> turn;
    auto settling = settle_behind(upload, &room, &turn);
    Status before = co_await std::move(settling);
    if (!before.ok()) co_return before;
    if (!upload.behind) {
        upload.behind = std::make_shared<WriteBehind>();
        turn = upload.behind->writer.try_acquire();
    }
    TARQ_CHECK(turn.has_value(), "the writer of a chunked upload's batches had its turn taken");
    WriteBehind& batch = *upload.behind;
    batch.file = std::move(upload.file);
    batch.bytes = std::exchange(upload.pending, std::move(room));
    batch.size = std::exchange(upload.pending_bytes, 0);
    auto ex = co_await boost::asio::this_coro::executor;
    runtime::spawn_detached(ex, "chunked upload write", write_behind(upload.behind, std::move(*turn), upload.temp_path));
    co_return Status{};
}

// Writes the bytes waiting to the temporary file.
Status write_pending(ChunkedUpload& upload) {
    Status written = fs_util::write_all(upload.file.get(), std::string_view(upload.pending.get(), upload.pending_bytes));
    upload.pending_bytes = 0;
    if (!written.ok()) return std::move(written).error().context("writing chunk to " + upload.temp_path);
    return Ok{};
}

// `behind`: what writing the batch before came to.
Result<std::string> finish_blocking(ChunkedUpload& upload, bool success, Status behind) {
    // Every write went straight to the file; close() is where a late failure (a full disk on some file systems)
    // still shows, so an incomplete file is never renamed into place.
    Status flushed = !behind.ok() ? std::move(behind) : success && upload.file ? write_pending(upload) : Status{};
    int closed = upload.file ? ::close(upload.file.release()) : 0;
    int close_err = closed != 0 ? errno : 0;
    if (!success) {
        upload.discard();
        return Error("transfer aborted");
    }
    if (upload.received_bytes != upload.total_bytes) {
        upload.discard();
        return Error("received " + std::to_string(upload.received_bytes) + " bytes but declared " +
                     std::to_string(upload.total_bytes) + " bytes");
    }
    if (!flushed.ok()) {
        upload.discard();
        return std::move(flushed).error();
    }
    if (close_err != 0) {
        upload.discard();
        return os_error(close_err, "writing chunk to " + upload.temp_path);
    }
    if (::renameat(upload.folder.get(), upload.temp_name.c_str(), upload.folder.get(), upload.target_name.c_str()) != 0) {
        int err = errno;
        upload.release();  // kept for inspection, as a failed rename leaves it
        return os_error(err, "moving " + upload.target_path + " into place");
    }
    upload.release();
    return upload.target_path;
}

}  // namespace

boost::asio::awaitable<Result<ChunkedUpload>> begin_file_transfer(std::optional<std::string> remote_dest_dir,
                                                                  std::string name, std::string transfer_id,
                                                                  uint64_t total_bytes) {
    if (total_bytes > kMaxUploadBytes)
        co_return Error("file is " + mib_text(total_bytes) + " MiB which exceeds the chunked transfer cap");
    // The id names the temporary file: it must stay one plain file name.
    if (transfer_id.empty() || transfer_id.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
        co_return Error(std::string(agent_messages::file_transfer_text::invalid_transfer_id));
    if (remote_dest_dir) {
        auto valid = validate_absolute_path(*remote_dest_dir);
        if (!valid.ok()) co_return std::move(valid).error();
    } else {
        auto clean = detail::refuse_nul(name, "upload name");
        if (!clean.ok()) co_return std::move(clean).error();
    }
    auto job = on_pool([&] { return begin_blocking(remote_dest_dir, name, transfer_id, total_bytes); });
    co_return co_await std::move(job);
}

boost::asio::awaitable<Status> write_transfer_chunk(ChunkedUpload& upload, uint32_t seq, std::string_view data_base64) {
    if (seq != upload.next_seq)
        co_return Error("expected chunk sequence " + std::to_string(upload.next_seq) + " but got " +
                        std::to_string(seq));
    auto taken = take_chunk(upload, data_base64);
    if (!taken.ok()) co_return taken;
    upload.next_seq += 1;
    // Written a batch of chunks at a time, one trip to the blocking pool for many chunks, while the next chunks are
    // read: a failed write is told at the next batch or at the end.
    if (upload.pending_bytes >= kChunkWriteBatchBytes) {
        auto writing = write_pending_behind(upload);
        Status written = co_await std::move(writing);
        if (!written.ok()) co_return written;
    }
    upload.progress.advance(upload.received_bytes);
    co_return Status{};
}

boost::asio::awaitable<Result<std::string>> finish_file_transfer(ChunkedUpload upload, bool success) {
    auto settling = settle_behind(upload, nullptr, nullptr);
    Status behind = co_await std::move(settling);
    auto job = on_pool([&] { return finish_blocking(upload, success, std::move(behind)); });
    Result<std::string> finished = co_await std::move(job);
    const std::string detail = finished.ok() ? *finished : finished.error().chain_text();
    upload.progress.finish(finished.ok(), upload.received_bytes, detail);
    co_return finished;
}

// --- Single-message upload -----------------------------------------------------------------------------------------

boost::asio::awaitable<Result<std::string>> save_upload_to_dir(std::string remote_dest_dir, std::string name,
                                                               std::string data_base64) {
    auto valid = validate_absolute_path(remote_dest_dir);
    if (!valid.ok()) co_return std::move(valid).error();
    auto job = on_pool([&]() -> Result<std::string> {
        TARQ_TRY_ASSIGN(fs_util::UniqueFd dest, open_destination_dir(remote_dest_dir));
        TARQ_TRY_ASSIGN(std::string rel, normalize_upload_name(name));
        TARQ_TRY(check_upload(data_base64));
        TARQ_TRY_ASSIGN(Target target, target_in_dir(dest.get(), remote_dest_dir, rel));
        if (auto written = write_through_temp(target.folder.get(), target.leaf, data_base64, kNamedDestinationMode);
            !written.ok())
            return std::move(written).error().context("writing file to " + target.path);
        return target.path;
    });
    co_return co_await std::move(job);
}

boost::asio::awaitable<Result<std::string>> save_upload_default(std::string name, std::string data_base64) {
    auto clean = detail::refuse_nul(name, "upload name");
    if (!clean.ok()) co_return std::move(clean).error();
    auto job = on_pool([&]() -> Result<std::string> {
        TARQ_TRY(check_upload(data_base64));
        TARQ_TRY_ASSIGN(Target target, target_in_default(name));
        if (auto written = write_through_temp(target.folder.get(), target.leaf, data_base64, kDefaultDestinationMode);
            !written.ok())
            return std::move(written).error().context("writing file to " + target.path);
        return target.path;
    });
    co_return co_await std::move(job);
}

}  // namespace tarq::file_transfer
