#include "logging/log_rotation.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zstd.h>

#include "common/loop_thread.hpp"
#include "logging/log_file.hpp"
#include "logging/log_format.hpp"
#include "logging/logging.hpp"
#include "common/paths.hpp"
#include "tarq/utf8.hpp"

namespace tarq::logging {
namespace {

constexpr int kZstdLevel = 3;
constexpr size_t kReadChunk = 8192;
constexpr auto kMaintenancePeriod = std::chrono::seconds(300);
constexpr std::string_view kTarget = "tarq_agent::logging";

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    Status close() {
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) return Error::from_errno(errno);
        return {};
    }

private:
    int fd_;
};

Result<std::string> uuid_simple() {
    std::array<unsigned char, 16> b{};
    if (::getentropy(b.data(), b.size()) != 0)
        return Error("could not retrieve random bytes for uuid: " + Error::os_error_text(errno));
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    std::string out;
    char hex[3];
    for (auto byte : b) {
        std::snprintf(hex, sizeof hex, "%02x", byte);
        out += hex;
    }
    return out;
}

Status write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error::from_errno(errno);
        data += n;
        size -= static_cast<size_t>(n);
    }
    return {};
}

// Streams `in` through one zstd frame into `out` with fixed buffers.
Status compress(int in, int out) {
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    if (!cctx) return Error("creating zstd encoder");
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, kZstdLevel);
    std::vector<char> inbuf(kReadChunk), outbuf(ZSTD_CStreamOutSize());
    auto drain = [&](ZSTD_inBuffer& input, ZSTD_EndDirective mode) -> Status {
        for (;;) {
            ZSTD_outBuffer output{outbuf.data(), outbuf.size(), 0};
            size_t left = ZSTD_compressStream2(cctx.get(), &output, &input, mode);
            if (ZSTD_isError(left)) return Error(ZSTD_getErrorName(left));
            TARQ_TRY(write_all(out, outbuf.data(), output.pos));
            bool finished = mode == ZSTD_e_end ? left == 0 : input.pos == input.size;
            if (finished) return {};
        }
    };
    for (;;) {
        ssize_t n = ::read(in, inbuf.data(), inbuf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error::from_errno(errno);
        if (n == 0) break;
        ZSTD_inBuffer input{inbuf.data(), static_cast<size_t>(n), 0};
        TARQ_TRY(drain(input, ZSTD_e_continue));
    }
    ZSTD_inBuffer empty{nullptr, 0, 0};
    return drain(empty, ZSTD_e_end);
}

// Empties the log in place (created again if it vanished meanwhile), through the same checks as every open.
Status truncate_log(const std::filesystem::path& path) {
    int fd = open_log_checked(path, O_WRONLY, own_log_owners());
    if (fd < 0 && errno == ENOENT) fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Error::from_errno(errno);
    Fd log(fd);
    if (::ftruncate(log.get(), 0) != 0) return Error::from_errno(errno);
    return {};
}

}  // namespace

Result<std::string> archive_name(const std::filesystem::path& log_path) {
    std::string name = log_path.filename().string();
    if (name.empty() || name == "." || name == ".." || !utf8::valid(name)) name = "tarq.log";
    auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    auto uuid = uuid_simple();
    if (!uuid.ok()) return std::move(uuid).error();
    return name + "." + format_time_compact(now) + "-" + *uuid + ".zst";
}

Result<bool> rotate_log_file(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        return Error::from_errno(errno);
    }
    if (static_cast<std::uintmax_t>(st.st_size) <= kRotateAboveBytes) return false;

    // The log is opened first and checked like every open of it, so a refused log leaves no archive behind.
    Fd in(open_log_checked(path, O_RDONLY, own_log_owners()));
    if (in.get() < 0) return Error::from_errno(errno);
    auto name = archive_name(path);
    if (!name.ok()) return std::move(name).error();
    auto archive = path;
    archive.replace_filename(*name);
    Fd out(::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return Error::from_errno(errno);
    auto written = compress(in.get(), out.get());
    if (written.ok()) written = out.close();
    if (!written.ok()) {
        ::unlink(archive.c_str());  // an empty or partial archive is no copy of the log
        return std::move(written).error();
    }
    TARQ_TRY(truncate_log(path));
    return true;
}

// A rotation that fails leaves the log as it was and is tried again at the next turn.
void rotate_or_warn(const std::filesystem::path& path) {
    if (auto rotated = rotate_log_file(path); !rotated.ok())
        TARQ_WARN(kTarget, "failed to rotate the helper log", {"path", path}, {"error", rotated.error()});
}

void log_maintenance_loop(const std::filesystem::path& path) {
    for (;;) {
        // sleep_for resumes after a signal with the time that is left.
        std::this_thread::sleep_for(kMaintenancePeriod);
        rotate_or_warn(path);
    }
}

void start_helper_log_maintenance(bool enabled) {
    if (!enabled) return;
    static std::once_flag once;
    std::call_once(once, [] {
        auto path = paths::rooted(paths::kHelperLog);
        rotate_or_warn(path);
        // Without its thread the helper runs on, its log growing until the next helper rotates it.
        auto started = runtime::LoopThread::start("helper log maintenance", [path] { log_maintenance_loop(path); });
        if (!started.ok())
            TARQ_WARN(kTarget, "failed to start the helper log maintenance", {"error", started.error()});
    });
}

}  // namespace tarq::logging
