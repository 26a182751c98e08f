// Downloads: a file or a folder packed as a zip archive in memory, sent as a chunked stream and once more whole.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <unordered_set>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include "common/allocator.hpp"
#include "common/base64.hpp"
#include "tarq/utf8.hpp"
#include "logging/logging.hpp"
#include "operations/file_transfer.hpp"
#include "operations/file_transfer_internal.hpp"

namespace tarq::file_transfer {
namespace {

namespace transfer_text = agent_messages::file_transfer_text;
using detail::join;

constexpr std::string_view kFolderTooLarge = "folder exceeds the 50 MiB download limit; download a subfolder instead";
constexpr std::string_view kFolderTooDeep =
    "folder is nested more than 256 levels deep; download a subfolder instead";
constexpr std::string_view kFolderTooManyEntries =
    "folder holds more than 65535 entries; download a subfolder instead";
static_assert(kMaxArchiveDepth == 256 && kMaxArchiveEntries == 65'535, "the texts above name the limits");
// What each entry costs the archive besides its content: its local header and its central directory record, each
// with the name. An entry with a name of 6000 folders deep costs far more than the 4 bytes it may hold.
constexpr uint64_t kLocalHeaderBytes = 30, kCentralHeaderBytes = 46, kEndRecordBytes = 22;
uint64_t entry_cost(std::string_view name) { return kLocalHeaderBytes + kCentralHeaderBytes + 2 * name.size(); }
constexpr std::string_view kZipTaskPanicked = "zip task panicked";
constexpr size_t kReadStep = 1 << 20;
// Every entry carries 1980-01-01 00:00:00, the earliest zip date, so archives of equal trees are equal.
constexpr zip_uint16_t kDosTime = 0;
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
// An archive of no entries is its end record alone (libzip writes nothing for one).
constexpr std::string_view kEmptyArchive{"PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22};

std::string too_large_text(uint64_t bytes) {
    return "file is " + mib_text(bytes) + " MiB which exceeds the 50 MiB download limit";
}

// Reads what `fd` gives, at most `limit` + 1 bytes, so that a caller sees when there is more than the limit. A file
// opened without blocking (a pipe or device) must deliver within kSpecialFileReadTimeout.
Result<std::string> read_bounded(int fd, uint64_t limit, uint64_t size_hint) {
    std::string out;
    // The size it should have plus one byte, to see the end in as few reads as possible; then in steps.
    const size_t expected = static_cast<size_t>(std::min<uint64_t>(size_hint, limit) + 1);
    out.reserve(expected);
    const auto deadline = std::chrono::steady_clock::now() + kSpecialFileReadTimeout;
    while (out.size() <= limit) {
        size_t at = out.size();
        size_t want = at < expected ? expected - at
                                    : static_cast<size_t>(std::min<uint64_t>(kReadStep, limit + 1 - at));
        out.resize(at + want);
        ssize_t n = ::read(fd, out.data() + at, want);
        out.resize(at + (n > 0 ? static_cast<size_t>(n) : 0));
        if (n > 0) continue;
        if (n == 0) break;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::from_errno(errno);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Error("no data within " + std::to_string(kSpecialFileReadTimeout.count()) + " s",
                                            ErrorKind::timed_out);
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
    return out;
}

// Reads up to `want` bytes of a regular file from where it stands into `out`; fewer only at its end. Blocking.
Result<size_t> read_up_to(int fd, char* out, size_t want) {
    size_t at = 0;
    while (at < want) {
        ssize_t n = ::read(fd, out + at, want - at);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        at += static_cast<size_t>(n);
    }
    return at;
}

std::string not_regular_text(const std::string& path, mode_t mode, bool through_link = false) {
    std::string_view kind = S_ISLNK(mode)                     ? "a symbolic link"
                            : S_ISFIFO(mode)                  ? "a FIFO"
                            : S_ISSOCK(mode)                  ? "a socket"
                            : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                                                              : "not a file";
    if (through_link && !S_ISLNK(mode)) return path + " is a link to " + std::string(kind) + ", not a regular file";
    return path + " is " + std::string(kind) + ", not a regular file";
}

// A regular file opened for download, and its size when it was opened.
struct OpenedFile {
    fs_util::UniqueFd fd;
    uint64_t size = 0;
};

// Opens `path` when it names a regular file of at most the download limit, directly or through links. Anything else
// is refused before it is opened (a device may act on its opening, a FIFO would wait for a writer): the links are
// resolved without opening what they name, the resolved path is walked one folder at a time without following a
// link, its last part is looked at before it is opened, and the opening neither follows a link nor waits. Its status
// is checked again after the opening, so what was swapped in after the first look is refused too. Blocking.
Result<OpenedFile> open_regular(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Error::from_errno(errno).context("stat " + path);
    const bool link = S_ISLNK(st.st_mode);
    if (!link && !S_ISREG(st.st_mode)) return Error(not_regular_text(path, st.st_mode));
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return Error::from_errno(errno).context("stat " + path);
    const std::string target(resolved.get());
    const size_t slash = target.rfind('/');
    if (slash == std::string::npos || slash + 1 == target.size()) return Error(not_regular_text(path, S_IFDIR, link));
    fs_util::UniqueFd root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return Error::from_errno(errno).context("reading " + path);
    auto folder = fs_util::open_dir_beneath(root.get(), std::string_view(target).substr(1, slash), false);
    if (!folder.ok()) return std::move(folder).error().context("reading " + path);
    const std::string leaf = target.substr(slash + 1);
    if (::fstatat(folder->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Error::from_errno(errno).context("stat " + path);
    if (!S_ISREG(st.st_mode)) return Error(not_regular_text(path, st.st_mode, link));
    if (static_cast<uint64_t>(st.st_size) > kMaxDownloadBytes) return Error(too_large_text(st.st_size));
    fs_util::UniqueFd fd(::openat(folder->get(), leaf.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        if (errno == ELOOP) return Error(not_regular_text(path, S_IFLNK));
        return Error::from_errno(errno).context("reading " + path);
    }
    if (::fstat(fd.get(), &st) != 0) return Error::from_errno(errno).context("reading " + path);
    if (!S_ISREG(st.st_mode)) return Error(not_regular_text(path, st.st_mode, link));
    if (static_cast<uint64_t>(st.st_size) > kMaxDownloadBytes) return Error(too_large_text(st.st_size));
    return OpenedFile{std::move(fd), static_cast<uint64_t>(st.st_size)};
}

// The file's content as its size gave it when it was opened: what it gains after that is not read.
Result<std::string> read_whole(const OpenedFile& file, const std::string& path) {
    std::string content(static_cast<size_t>(file.size), '\0');
    auto read = read_up_to(file.fd.get(), content.data(), content.size());
    if (!read.ok()) return std::move(read).error().context("reading " + path);
    content.resize(*read);
    return content;
}

// The archive being built, with libzip's objects released on every path.
class ZipWriter {
public:
    ZipWriter() {
        zip_error_t error;
        zip_error_init(&error);
        source_ = zip_source_buffer_create(nullptr, 0, 0, &error);
        if (source_ != nullptr) {
            zip_source_keep(source_);  // outlives the archive: the bytes are read from it after closing
            archive_ = zip_open_from_source(source_, ZIP_TRUNCATE, &error);
        }
        if (archive_ == nullptr) failure_ = zip_error_strerror(&error);
        zip_error_fini(&error);
    }
    ~ZipWriter() {
        if (archive_ != nullptr) zip_discard(archive_);
        if (source_ != nullptr) zip_source_free(source_);
    }
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    Status ready() const { return failure_.empty() ? Status{} : Status(Error(failure_)); }

    // The last add was refused for its name (one libzip cannot hold, or one it holds already); the archive goes on.
    bool name_refused() const { return name_refused_; }

    Status add_directory(const std::string& rel) {
        zip_int64_t index = zip_dir_add(archive_, rel.c_str(), ZIP_FL_ENC_UTF_8);
        if (index < 0) return add_error();
        return describe(static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0, S_IFDIR | 0755);
    }

    // Takes the content; `added` tells the add step (entry) from the write step (its data and settings).
    Status add_file(const std::string& rel, std::string content, bool& added) {
        added = false;
        void* data = std::malloc(content.empty() ? 1 : content.size());
        if (data == nullptr) return Error("out of memory");
        std::memcpy(data, content.data(), content.size());  // NOLINT(bugprone-not-null-terminated-result): bytes
        zip_source_t* src = zip_source_buffer(archive_, data, content.size(), 1);
        if (src == nullptr) {
            std::free(data);
            return last_error();
        }
        zip_int64_t index = zip_file_add(archive_, rel.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(src);
            return add_error();
        }
        added = true;
        return describe(static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 6, S_IFREG | 0644);
    }

    Result<std::string> finish() {
        if (entries_ == 0) return std::string(kEmptyArchive);
        int closed = zip_close(archive_);
        if (closed != 0) return last_error();
        archive_ = nullptr;
        if (zip_source_open(source_) != 0) return source_error();
        std::string out;
        if (zip_source_seek(source_, 0, SEEK_END) == 0) {
            zip_int64_t size = zip_source_tell(source_);
            if (size >= 0 && zip_source_seek(source_, 0, SEEK_SET) == 0) {
                out.resize(static_cast<size_t>(size));
                zip_int64_t n = zip_source_read(source_, out.data(), static_cast<zip_uint64_t>(size));
                if (n != size) out.clear();
            }
        }
        zip_source_close(source_);
        if (out.empty()) return source_error();
        return out;
    }

private:
    Status describe(zip_uint64_t index, zip_int32_t method, zip_uint32_t level, mode_t mode) {
        ++entries_;
        if (zip_set_file_compression(archive_, index, method, level) != 0 ||
            zip_file_set_external_attributes(archive_, index, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(mode) << 16) !=
                0 ||
            zip_file_set_dostime(archive_, index, kDosTime, kDosDate, 0) != 0)
            return last_error();
        return Ok{};
    }
    Error last_error() { return Error(zip_strerror(archive_)); }
    Error add_error() {
        const int code = zip_error_code_zip(zip_get_error(archive_));
        name_refused_ = code == ZIP_ER_INVAL || code == ZIP_ER_EXISTS;
        Error error = last_error();
        zip_error_clear(archive_);
        return error;
    }
    Error source_error() { return Error(zip_error_strerror(zip_source_error(source_))); }

    zip_source_t* source_ = nullptr;
    zip_t* archive_ = nullptr;
    std::string failure_;
    size_t entries_ = 0;
    bool name_refused_ = false;
};

// One folder still to be listed. It is opened from its parent's descriptor under the name it was listed by, without
// following a link, and entered only when it is still the folder that was listed; the root is opened by its path
// (the server named it). `path` and `rel` are decoded as the listing decodes names: for messages and entry names.
struct PendingDir {
    std::shared_ptr<const fs_util::UniqueFd> parent;  // none for the root
    std::string entry;                                // the raw name in parent
    dev_t dev = 0;
    ino_t ino = 0;
    std::string path, rel;
    size_t depth = 0;  // levels below the root; the root is 0
};

using DirHandle = std::unique_ptr<DIR, int (*)(DIR*)>;
struct OpenedDir {
    DirHandle dir{nullptr, &::closedir};
    std::shared_ptr<const fs_util::UniqueFd> fd;  // for its sub-folders, which may outlive the listing
};

// An opened folder, none when it was replaced since it was listed, or the error.
Result<std::optional<OpenedDir>> open_folder(const PendingDir& pending) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    fs_util::UniqueFd fd(pending.parent ? ::openat(pending.parent->get(), pending.entry.c_str(), kFlags | O_NOFOLLOW)
                                        : ::open(pending.path.c_str(), kFlags));
    if (!fd) {
        if (pending.parent && (errno == ELOOP || errno == ENOTDIR || errno == ENOENT)) return std::nullopt;
        return Error::from_errno(errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Error::from_errno(errno);
    if (pending.parent && (st.st_dev != pending.dev || st.st_ino != pending.ino)) return std::nullopt;
    auto shared = std::make_shared<fs_util::UniqueFd>(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!*shared) return Error::from_errno(errno);
    DIR* d = ::fdopendir(fd.get());
    if (d == nullptr) return Error::from_errno(errno);
    fd.release();
    return std::optional<OpenedDir>(OpenedDir{DirHandle(d, &::closedir), std::move(shared)});
}

// True for a name libzip refuses: a control character other than tab, line feed and carriage return.
bool unfit_for_archive(std::string_view name) {
    for (unsigned char c : name)
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return true;
    return false;
}

void log_skipped(std::string_view path, std::string_view why) {
    TARQ_WARN(detail::kTarget, "archive entry skipped", {"path", path}, {"reason", logging::display(std::string(why))});
}

// g++ 12 takes Asio's coroutine frame pair (aligned_alloc behind its operator new, free behind its sized
// operator delete) for a mismatch once it inlines the allocation into this coroutine (GCC PR 109224).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Sends unless an earlier send found the queue closed.
boost::asio::awaitable<void> send_while_open(OutboundSender& outbound, bool& open, AgentMessage message) {
    if (!open) co_return;
    auto sending = outbound.send(std::move(message));
    auto sent = co_await std::move(sending);
    open = sent.ok();
}
#pragma GCC diagnostic pop

}  // namespace

Result<Archive> zip_directory(const std::string& root) {
    ZipWriter zip;
    TARQ_TRY(zip.ready());
    std::vector<PendingDir> stack;
    stack.push_back(PendingDir{nullptr, {}, 0, 0, root, "", 0});
    std::unordered_set<std::string> names;  // entry names taken, so two that decode alike are told apart
    // The archive's size so far as it will be written: contents before compression, names and headers. It is
    // checked before each entry is added, so the archive never holds more than the limit.
    uint64_t total = kEndRecordBytes, skipped = 0, entries = 0;
    // Whether one more entry costing `cost` with `content` bytes fits; the error when it would pass a limit.
    auto fits = [&](uint64_t cost, uint64_t content) -> Status {
        if (entries == kMaxArchiveEntries) return Error(std::string(kFolderTooManyEntries));
        if (cost > kMaxDownloadBytes - total || content > kMaxDownloadBytes - total - cost)
            return Error(std::string(kFolderTooLarge));
        return Ok{};
    };
    auto skip = [&](std::string_view path, std::string_view why) {
        ++skipped;
        log_skipped(path, why);
    };
    while (!stack.empty()) {
        PendingDir folder = std::move(stack.back());
        stack.pop_back();
        auto opened = open_folder(folder);
        if (!opened.ok()) return std::move(opened).error().context("listing " + folder.path);
        if (!*opened) {
            skip(folder.path, "replaced while the archive was built");
            continue;
        }
        DIR* d = (*opened)->dir.get();
        for (;;) {
            errno = 0;
            struct dirent* item = ::readdir(d);
            if (item == nullptr) {
                if (errno != 0) return Error::from_errno(errno).context("reading directory entry");
                break;
            }
            std::string_view raw = item->d_name;
            if (raw == "." || raw == "..") continue;
            struct stat st {};
            if (::fstatat(::dirfd(d), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;  // removed or renamed since it was listed: nothing to pack
                return Error::from_errno(errno).context("stat directory entry");
            }
            std::string name = utf8::decode_lossy(raw);
            std::string path = join(folder.path, name);
            std::string rel = folder.rel.empty() ? name : folder.rel + "/" + name;
            const bool is_dir = S_ISDIR(st.st_mode);
            if (!is_dir && !S_ISREG(st.st_mode)) continue;  // links, devices, sockets and pipes stay out
            // One odd name costs its entry (a folder: with everything in it), not the whole download.
            if (unfit_for_archive(rel)) {
                skip(path, "the name holds a control character");
                continue;
            }
            if (!names.insert(is_dir ? rel + "/" : rel).second) {
                skip(path, "the name is the same as another's once decoded");
                continue;
            }
            const uint64_t cost = entry_cost(rel) + (is_dir ? 2 : 0);  // a folder's name ends in "/"
            if (is_dir) {
                if (folder.depth + 1 > kMaxArchiveDepth) return Error(std::string(kFolderTooDeep));
                TARQ_TRY(fits(cost, 0));
                if (auto added = zip.add_directory(rel); !added.ok()) {
                    if (zip.name_refused()) {
                        skip(path, added.error().chain_text());
                        continue;
                    }
                    return std::move(added).error().context("adding directory " + rel + " to archive");
                }
                total += cost;
                ++entries;
                stack.push_back(PendingDir{(*opened)->fd, std::string(raw), st.st_dev, st.st_ino, std::move(path),
                                           std::move(rel), folder.depth + 1});
                continue;
            }
            TARQ_TRY(fits(cost, static_cast<uint64_t>(st.st_size)));
            fs_util::UniqueFd fd(::openat(::dirfd(d), item->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
            struct stat now {};
            if (fd && ::fstat(fd.get(), &now) == 0 && !S_ISREG(now.st_mode)) continue;  // replaced meanwhile
            if (!fd) return Error::from_errno(errno).context("reading " + path);
            const uint64_t room = kMaxDownloadBytes - total - cost;
            auto content = read_bounded(fd.get(), room, static_cast<uint64_t>(st.st_size));
            if (!content.ok()) return std::move(content).error().context("reading " + path);
            // Counted as read, so a file that grew after its size was checked cannot pass the limit.
            if (content->size() > room) return Error(std::string(kFolderTooLarge));
            const uint64_t size = content->size();
            bool added = false;
            if (auto written = zip.add_file(rel, std::move(content).value(), added); !written.ok()) {
                if (!added && zip.name_refused()) {
                    skip(path, written.error().chain_text());
                    continue;
                }
                return std::move(written).error().context((added ? "writing " + path + " into archive"
                                                                 : "adding " + path + " to archive"));
            }
            total += cost + size;
            ++entries;
        }
    }
    auto bytes = zip.finish();
    if (!bytes.ok()) return std::move(bytes).error().context("finalizing zip archive");
    // Compression may add a few bytes to content that does not shrink: what is sent stays within the limit.
    if (bytes->size() > kMaxDownloadBytes) return Error(std::string(kFolderTooLarge));
    return Archive{std::move(bytes).value(), skipped};
}

std::string download_ok_text(uint64_t bytes, uint64_t skipped) {
    std::string out = transfer_text::ok_bytes(bytes);
    if (skipped == 0) return out;
    out.pop_back();
    return out + "; " + std::to_string(skipped) + (skipped == 1 ? " entry" : " entries") + " skipped)";
}

std::string download_name(std::string_view path) {
    return detail::file_name(path).value_or(std::string(transfer_text::download_fallback_name));
}

namespace {

// What a download sends: content held whole (a folder archive, or a file small enough to be read at once), or a
// regular file streamed from its descriptor.
struct Source {
    std::string name;
    std::string content;
    std::optional<OpenedFile> file;
    uint64_t skipped = 0;
    uint64_t size() const { return file ? file->size : content.size(); }
};

// The source of a download of `remote_path`. Files above `read_above` bytes stay open to be streamed; the others
// are read whole.
boost::asio::awaitable<Result<Source>> open_source(std::string remote_path, bool as_archive, uint64_t read_above) {
    auto valid = validate_absolute_path(remote_path);
    if (!valid.ok()) co_return std::move(valid).error();
    // Followed through links: a link to a folder is packed like the folder, a link to a regular file is sent like the
    // file, anything else is refused below.
    auto probe = detail::on_pool([&]() -> Result<struct stat> {
        struct stat st {};
        if (::stat(remote_path.c_str(), &st) != 0) return Error::from_errno(errno).context("stat " + remote_path);
        return st;
    });
    auto st = co_await std::move(probe);
    if (!st.ok()) co_return std::move(st).error();
    std::string name = download_name(remote_path);
    if (!S_ISDIR(st->st_mode)) {
        auto opening = detail::on_pool([&]() -> Result<Source> {
            auto file = open_regular(remote_path);
            if (!file.ok()) return std::move(file).error();
            if (file->size > read_above) return Source{std::move(name), {}, std::move(file).value(), 0};
            auto content = read_whole(*file, remote_path);
            if (!content.ok()) return std::move(content).error();
            return Source{std::move(name), std::move(content).value(), std::nullopt, 0};
        });
        co_return co_await std::move(opening);
    }
    if (!as_archive) co_return Error(remote_path + " is a directory; request it as an archive to download it");
    std::optional<Result<Archive>> archive;
    try {
        auto job = runtime::spawn_blocking([&] { return zip_directory(remote_path); });
        archive.emplace(co_await std::move(job));
    } catch (...) {
        archive.reset();
    }
    if (!archive) co_return Error(std::string(kZipTaskPanicked));
    if (!archive->ok()) co_return std::move(*archive).error();
    Archive packed = std::move(*archive).value();
    co_return Source{name + std::string(transfer_text::archive_suffix), std::move(packed.bytes), std::nullopt,
                     packed.skipped};
}

// The ids every message of one download carries, and its queue.
struct DownloadWire {
    const std::string& device_id;
    const std::string& session_id;
    const std::string& transfer_id;
    OutboundSender& outbound;
    bool open = true;  // false once a send found the queue closed: every later one would fail too
    uint32_t seq = 0;
};

// Sends `content` as chunks, numbered on from the last one sent.
boost::asio::awaitable<void> send_chunks(DownloadWire& wire, std::string_view content) {
    for (size_t at = 0; at < content.size() && wire.open; at += transfer_text::chunk_bytes) {
        std::string_view piece = content.substr(at, transfer_text::chunk_bytes);
        AgentMessage chunk{AgentMessage::FileDownloadChunk{wire.device_id, wire.session_id, wire.transfer_id,
                                                           wire.seq++, base64::encode(piece), Envelope{}}};
        auto sending = send_while_open(wire.outbound, wire.open, std::move(chunk));
        co_await std::move(sending);
    }
}

// Streams the file from its descriptor, a few chunks per read on the pool, so a download holds one read's worth
// whatever the file's size. A file that ends before the size it had when it was opened fails the download.
boost::asio::awaitable<Status> stream_file(DownloadWire& wire, const OpenedFile& file, const std::string& path,
                                           ProgressLog& progress) {
    // One buffer for every read: a fresh one each time would be mapped, cleared and unmapped by the allocator.
    std::string buffer(static_cast<size_t>(std::min<uint64_t>(kStreamReadBytes, file.size)), '\0');
    uint64_t sent = 0;
    while (sent < file.size && wire.open) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), file.size - sent));
        auto reading = detail::on_pool([&] { return read_up_to(file.fd.get(), buffer.data(), want); });
        auto got = co_await std::move(reading);
        if (!got.ok()) co_return std::move(got).error().context("reading " + path);
        if (*got == 0)
            co_return Error("file shrank from " + std::to_string(file.size) + " to " + std::to_string(sent) +
                            " bytes while it was sent")
                .context("reading " + path);
        auto sending = send_chunks(wire, std::string_view(buffer.data(), *got));
        co_await std::move(sending);
        sent += *got;
        progress.advance(sent);
    }
    co_return Ok{};
}

}  // namespace

boost::asio::awaitable<void> in_turn(std::shared_ptr<FileJobSlots> slots, bool whole,
                                     boost::asio::awaitable<void> task) {
    AsyncSemaphore::Permit whole_slot;
    if (whole) whole_slot = co_await slots->whole.acquire();
    AsyncSemaphore::Permit slot = co_await slots->jobs.acquire();
    co_await std::move(task);
}

boost::asio::awaitable<Result<Download>> read_for_download(std::string remote_path, bool as_archive) {
    auto opening = open_source(std::move(remote_path), as_archive, kMaxDownloadBytes);
    auto source = co_await std::move(opening);
    if (!source.ok()) co_return std::move(source).error();
    co_return Download{std::move(source->name), std::move(source->content), source->skipped};
}

// g++ 12 takes Asio's coroutine frame pair (aligned_alloc behind its operator new, free behind its sized
// operator delete) for a mismatch once it inlines the allocation into this coroutine (GCC PR 109224).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<void> download_file_task(std::string device_id, std::string session_id,
                                                std::string transfer_id, std::string remote_path, bool as_archive,
                                                OutboundSender outbound) {
    // What the one-message form can carry is read at once; larger files are streamed.
    auto opening = open_source(remote_path, as_archive, transfer_text::legacy_result_cap);
    Result<Source> source = co_await std::move(opening);
    bool success = source.ok();
    std::string name = success ? source->name : download_name(remote_path);
    const uint64_t size = success ? source->size() : 0;
    std::string message = success ? download_ok_text(size, source->skipped) : source.error().chain_text();
    // Only a source that opened starts a transfer worth following in the log.
    std::optional<ProgressLog> progress;
    if (success) progress.emplace(ProgressLog::Kind::download, transfer_id, remote_path, size);

    DownloadWire wire{device_id, session_id, transfer_id, outbound};
    AgentMessage start{
        AgentMessage::FileDownloadStart{device_id, session_id, transfer_id, remote_path, name, size, Envelope{}}};
    auto sending_start = send_while_open(outbound, wire.open, std::move(start));
    co_await std::move(sending_start);
    if (success && source->file) {
        auto streaming = stream_file(wire, *source->file, remote_path, *progress);
        Status streamed = co_await std::move(streaming);
        source->file.reset();
        if (!streamed.ok()) {
            success = false;
            message = streamed.error().chain_text();
        }
    } else if (success) {
        auto sending = send_chunks(wire, source->content);
        co_await std::move(sending);
        progress->advance(size);
    }
    AgentMessage end{AgentMessage::FileDownloadEnd{device_id, session_id, transfer_id, success, message, Envelope{}}};
    auto sending_end = send_while_open(outbound, wire.open, std::move(end));
    co_await std::move(sending_end);

    AgentMessage::FileDownloadResult result{device_id, session_id, transfer_id, remote_path, name, {}, false,
                                            message, Envelope{}};
    if (success && size <= transfer_text::legacy_result_cap) {
        result.data_base64 = base64::encode(source->content);
        result.success = true;
    } else if (success) {
        result.message = std::string(transfer_text::legacy_cap_exceeded);
    }
    auto sending_result = send_while_open(outbound, wire.open, AgentMessage{std::move(result)});
    co_await std::move(sending_result);
    if (progress) {
        progress->finish(wire.open && success, size,
                         !wire.open ? std::string_view("the session closed")
                                    : success ? std::string_view(remote_path) : std::string_view(message));
    } else {
        TARQ_INFO(detail::kTarget, "file download failed", {"transfer_id", transfer_id}, {"path", remote_path},
                  {"error", logging::display(message)});
    }
    if (success && source->content.size() >= allocator::kTrimAfterBytes) {
        std::string().swap(source->content);  // assigning an empty one would keep the block
        allocator::release_after_large_work();
    }
}
#pragma GCC diagnostic pop
}  // namespace tarq::file_transfer
