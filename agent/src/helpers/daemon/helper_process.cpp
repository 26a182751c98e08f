#include "helpers/daemon/helper_process.hpp"
#include "logging/log_file.hpp"

#include <array>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/crashlog.hpp"
#include "logging/logging.hpp"
#include "common/fs_util.hpp"
#include "common/paths.hpp"
#include "common/runtime.hpp"
#include "tarq/utf8.hpp"

namespace tarq::helper_process {
namespace {

constexpr std::string_view kTarget = "tarq_agent::remote_helper";

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

boost::asio::awaitable<void> delayed_kill_task(SharedHelperProcess handle, std::chrono::nanoseconds delay) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
    boost::system::error_code ignored;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    handle->kill();
}

std::string uuid_v4_hex(std::array<unsigned char, 16> bytes) {
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 0x0f];
    }
    return out;
}

Status write_token(int fd, const std::string& token) {
    const std::string line = token + "\n";
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Error::from_errno(n < 0 ? errno : EPIPE);
        done += static_cast<size_t>(n);
    }
    return Status{};
}

}  // namespace

Result<std::filesystem::path> current_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Error::from_errno(ec.value());
    return path;
}

HelperProcessHandle::HelperProcessHandle(child_process::Child child) : slot_(child) {}

HelperProcessHandle::~HelperProcessHandle() { kill(); }

std::optional<pid_t> HelperProcessHandle::pid() const {
    std::lock_guard lock(mutex_);
    if (!slot_) return std::nullopt;
    return slot_->pid;
}

std::optional<std::string> HelperProcessHandle::exit_status() const {
    std::lock_guard lock(mutex_);
    if (!slot_ || !slot_->process) return std::nullopt;
    auto exit = slot_->process->status();
    if (!exit) return std::nullopt;  // still running
    auto ended = child_process::from_exit(*exit);
    return ended.ok() ? child_process::describe_exit(*ended) : ended.error().chain_text();
}

void HelperProcessHandle::on_end(std::function<void()> f) {
    {
        std::lock_guard lock(mutex_);
        on_end_ = std::move(f);
        if (slot_) return;
    }
    run_on_end();
}

void HelperProcessHandle::run_on_end() noexcept {
    std::function<void()> f;
    {
        std::lock_guard lock(mutex_);
        if (slot_) return;
        f = std::move(on_end_);
        on_end_ = nullptr;
    }
    if (!f) return;
    try {
        f();
    } catch (...) {
        crashlog::report_caught(std::current_exception());
    }
}

void HelperProcessHandle::end_locked() noexcept {
    child_process::Child child = std::move(*slot_);
    slot_.reset();
    ended_ = child.process;
    // The reaper signals the group only while it is still the helper's, and the leader too: one that left its group
    // (a helper is the console user's process) must not outlive the kill.
    if (child.process) child.process->signal(SIGKILL);
    close_fd(child.stdin_fd);
    close_fd(child.stdout_fd);
    close_fd(child.stderr_fd);
}

bool HelperProcessHandle::wait_gone(std::chrono::steady_clock::time_point deadline) const {
    reaper::ChildPtr ended;
    {
        std::lock_guard lock(mutex_);
        ended = ended_;
    }
    return !ended || ended->gone_until(deadline);
}

void HelperProcessHandle::kill() noexcept {
    {
        std::lock_guard lock(mutex_);
        if (slot_) end_locked();
    }
    run_on_end();
}

std::optional<child_process::Output> HelperProcessHandle::ended() noexcept {
    std::unique_lock lock(mutex_);
    if (!slot_ || !slot_->process) return std::nullopt;
    const auto exit = slot_->process->status();
    if (!exit) return std::nullopt;
    end_locked();
    lock.unlock();
    run_on_end();
    auto out = child_process::from_exit(*exit);
    return out.ok() ? *out : child_process::Output{};
}

void schedule_kill(const boost::asio::any_io_executor& executor, SharedHelperProcess handle,
                   std::chrono::nanoseconds delay) {
    runtime::spawn_detached(executor, "delayed helper kill", delayed_kill_task(std::move(handle), delay));
}

Result<std::string> make_helper_token() {
    std::string token;
    for (int i = 0; i < 2; ++i) {
        std::array<unsigned char, 16> bytes{};
        if (::getentropy(bytes.data(), bytes.size()) != 0)
            return Error::from_errno(errno).context("drawing helper token");
        token += uuid_v4_hex(bytes);
    }
    return token;
}

child_process::Command remote_helper_command(const platform::macos::ConsoleUser& user, const std::string& executable,
                                             uint16_t port, const std::string& device_id) {
    auto command = platform::macos::console_session_command(
        user, executable,
        {std::string(kRemoteHelperRole), "--connect", "127.0.0.1:" + std::to_string(port), "--device-id", device_id,
         "--token", std::string(kTokenFromStdin)});
    command.new_process_group = true;
    return command;
}

int open_helper_log(const std::filesystem::path& path, uint32_t console_uid) {
    constexpr int kAppend = O_WRONLY | O_APPEND | O_NOCTTY;
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::open(path.c_str(), kAppend | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kHelperLogMode);
        if (fd >= 0) {
            // The helpers' own: they append to it and rotate it as the console user, and no one else writes to it.
            (void)::fchown(fd, console_uid, static_cast<gid_t>(-1));
            (void)::fchmod(fd, kHelperLogMode);
            return fd;
        }
        if (errno != EEXIST) return -1;
        fd = logging::open_log_checked(path, kAppend, {console_uid, ::geteuid()});
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) == 0 && (st.st_mode & 0022) == 0) return fd;
        if (fd >= 0) ::close(fd);
        // Anything else there (another account's file, a link, a file others may write) would silence the helpers or
        // let their log be forged: it goes, and the log is made afresh.
        fs_util::UniqueFd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        auto cleared = dir ? fs_util::clear_entry_at(dir.get(), path.filename().string())
                           : Result<std::string>(Error::from_errno(errno));
        if (!cleared.ok()) return -1;
        TARQ_WARN(kTarget, "removed an entry at the helper log's path that was not the console user's own log",
                  {"path", path}, {"console_uid", console_uid});
    }
    return -1;
}

Result<std::unique_ptr<HelperProcessHandle>> spawn_remote_helper(uint16_t port, const std::string& device_id,
                                                                 const std::string& token) {
    auto exe = current_executable();
    if (!exe.ok()) return std::move(exe).error().context("locating current executable");
    auto user = platform::macos::console_user_uid();
    if (!user) return Error(std::string(kNoConsoleUserForRemoteDesktop));

    const auto cmd = remote_helper_command(*user, utf8::decode_lossy(exe->string()), port, device_id);
    const auto log_path = paths::rooted(paths::kHelperLog);
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    int log_fd = open_helper_log(log_path, user->uid);
    child_process::SpawnOptions options{
        .pipe_stdin = true, .stdout_target = null_fd, .stderr_target = log_fd >= 0 ? log_fd : null_fd};
    auto child = child_process::spawn(cmd, options);
    close_fd(log_fd);
    close_fd(null_fd);
    if (!child.ok())
        return std::move(child).error().context("spawning macOS remote helper for " + user->name + " (" +
                                                std::to_string(user->uid) + ")");
    // The token goes through standard input, which sudo passes on, so that no other user reads it in the process
    // list. It fits a pipe's buffer: the write never waits for the helper.
    Status handed = write_token(child->stdin_fd, token);
    close_fd(child->stdin_fd);
    if (!handed.ok()) {
        HelperProcessHandle failed(*child);  // ends the launched group
        return std::move(handed).error().context("passing the token to the remote helper");
    }
    TARQ_INFO(kTarget, "spawned macOS remote helper in console-user session", {"pid", child->pid},
              {"uid", user->uid}, {"username", user->name}, {"log", log_path});
    return std::make_unique<HelperProcessHandle>(*child);
}

boost::asio::awaitable<Result<std::unique_ptr<HelperProcessHandle>>> spawn_helper_process(uint16_t port,
                                                                                         std::string device_id,
                                                                                         std::string token) {
    try {
        // Made in its own statement: g++ 12 destroys twice a by-copy capture of an owning type in a co_await's
        // full-expression (GCC PR 100611, `co_await f([s = std::move(s)] {...})`; scripts/check-coroutines).
        auto launching = runtime::spawn_blocking([port, device_id = std::move(device_id), token = std::move(token)] {
            return spawn_remote_helper(port, device_id, token);
        });
        co_return co_await std::move(launching);
    } catch (...) {
        co_return Error(crashlog::panic_payload_message(std::current_exception()))
            .context("helper process spawn task panicked");
    }
}

}  // namespace tarq::helper_process
