/*
 * Streams an HTTP body into a temporary file while hashing it with SHA-256, and gives it the
 * destination's name only after status, size and digest have passed. `fetch_verified` drives this:
 * its sink counts, hashes and writes each piece, and PartFile does the final rename. A return
 * before that rename leaves the destination as it was, and PartFile's destructor removes the
 * partial file. The request supplies the error wording as fmt patterns.
 */
#include "maintenance/download.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <utility>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "common/fs_util.hpp"
#include "common/paths.hpp"
#include "net/http_client.hpp"

namespace tarq::download {
namespace {

// The pattern is known only at run time, so fmt can't check it while compiling; a malformed one
// throws when the error text is built.
std::string fill(std::string_view pattern, std::string_view a) { return fmt::format(fmt::runtime(pattern), a); }

struct DigestDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The private temporary file: created fresh (0600, never an existing entry) beside the destination, removed on
// every way out unless kept.
class PartFile {
public:
    static Result<PartFile> create(const std::filesystem::path& dest) {
        // Sharing the destination's directory keeps the later rename within one filesystem.
        // mkostemp overwrites the X's in place, so `templ` then holds the real name.
        std::string templ = dest.string() + ".part-XXXXXX";
        int fd = ::mkostemp(templ.data(), O_CLOEXEC);
        if (fd < 0) return Error::from_errno(errno);
        return PartFile(fs_util::UniqueFd(fd), templ);
    }
    // The exchange leaves the source's path empty, which tells its destructor that it has no file
    // to remove.
    PartFile(PartFile&& o) noexcept : fd_(std::move(o.fd_)), path_(std::exchange(o.path_, {})) {}
    PartFile& operator=(PartFile&&) = delete;
    ~PartFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    int fd() const { return fd_.get(); }
    // Moves the file to `dest`; it is no longer removed.
    Status keep_as(const std::filesystem::path& dest) {
        // Synced before the rename, so a write error surfaces while the old destination still
        // stands. EINVAL means the file doesn't support syncing and is let through.
        if (::fsync(fd_.get()) != 0 && errno != EINVAL) return Error::from_errno(errno);
        fd_.reset();
        if (::rename(path_.c_str(), dest.c_str()) != 0) return Error::from_errno(errno);
        // Cleared only after the rename succeeds; on failure the destructor still has a file to
        // remove.
        path_.clear();
        return {};
    }

private:
    PartFile(fs_util::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    fs_util::UniqueFd fd_;
    std::string path_;
};

}  // namespace

std::filesystem::path temp_dir() { return paths::temp_dir(); }

std::string hex(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned, because a negative char would shift to a negative index. Byte 0x3f becomes "3f".
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 0x0f];
    }
    return out;
}

bool digest_matches(std::string_view expected, std::string_view actual) {
    if (expected.size() != actual.size()) return false;
    // Folds ASCII letters only, whatever the locale, so "AB" matches "ab".
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < expected.size(); ++i)
        if (fold(expected[i]) != fold(actual[i])) return false;
    return true;
}

Status fetch_verified(const Request& r) {
    const auto& t = r.texts;
    TARQ_TRY_ASSIGN(PartFile part, PartFile::create(r.dest).context(fill(t.writing, r.dest.string())));
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> md(EVP_MD_CTX_new());
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return Error("SHA-256 is not available");

    // A failure of the sink itself (the cap, the disk) is kept apart from the network's own.
    std::optional<Error> sink_error;
    std::uint64_t received = 0;
    http_client::BodySink sink = [&](std::string_view piece) -> Status {
        received += piece.size();
        // Checked before the piece is hashed or written. With a cap of 10, pieces of 6 and 4 bytes
        // pass, and one more byte is refused.
        if (received > r.max_bytes) {
            sink_error = Error(fmt::format(fmt::runtime(t.too_large), r.max_bytes)).context(std::string(t.reading_body));
            return Error("size limit");
        }
        EVP_DigestUpdate(md.get(), piece.data(), piece.size());
        if (auto w = fs_util::write_all(part.fd(), piece); !w.ok()) {
            sink_error = std::move(w).error().context(fill(t.writing, r.dest.string()));
            return Error("write failed");
        }
        return {};
    };
    auto response = http_client::get_streamed(r.url, r.timeout, sink);
    if (!response.ok()) return std::move(response).error().context(fill(t.downloading, r.url));
    if (response->status < 200 || response->status > 299) {
        std::string status = std::to_string(response->status);
        if (!response->reason.empty()) status += " " + response->reason;
        return Error("HTTP status " + status).context(fill(t.error_status, r.url));
    }
    // Looked at before `body_error`, so the cap's or the disk's own message wins when both are
    // set.
    if (sink_error) return std::move(*sink_error);
    if (response->body_error) return std::move(*response->body_error).context(std::string(t.reading_body));

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(md.get(), digest, &len) != 1) return Error("SHA-256 is not available");
    // SHA-256 sets `len` to 32, which gives 64 hex digits.
    std::string actual = hex(std::string_view(reinterpret_cast<const char*>(digest), len));
    if (!digest_matches(r.sha256, actual))
        return Error(fmt::format(fmt::runtime(t.mismatch), r.sha256, actual));
    return part.keep_as(r.dest).context(fill(t.writing, r.dest.string()));
}

}  // namespace tarq::download
