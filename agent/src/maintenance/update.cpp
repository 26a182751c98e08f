#include "maintenance/update.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/child_process.hpp"
#include "common/fs_util.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "tarq/utf8.hpp"
#include "helpers/daemon/helper_process.hpp"
#include "logging/logging.hpp"
#include "maintenance/download.hpp"
#include "maintenance/install.hpp"
#include "maintenance/script_tools.hpp"
#include "common/runtime.hpp"

namespace tarq::update {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "tarq_agent::update";
constexpr std::string_view kWatchdogLogName = "tarq-agent-update.log";
constexpr auto kSubmitTimeout = std::chrono::seconds(60);

constexpr download::Texts kTexts{
    .downloading = "downloading update from {}",
    .error_status = "update download returned an error status for {}",
    .reading_body = "reading update body",
    .too_large = "update is larger than the limit of {} bytes",
    .mismatch = "update sha256 mismatch: expected {}, got {}",
    .writing = "writing staged update to {}",
};

std::string rename_context(const fs::path& from, const fs::path& to) {
    return "renaming " + from.string() + " \u2192 " + to.string();
}

Status rename_path(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return Error::from_errno(errno).context(rename_context(from, to));
    return {};
}

std::string job_label(pid_t pid) { return "com.tarq.agent.update." + std::to_string(pid); }

}  // namespace

fs::path staged_path(const fs::path& exe) { return fs::path(exe.string() + ".new"); }
fs::path backup_path() { return paths::rooted(paths::kUpdateBackup); }

Status make_executable(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Error::from_errno(errno).context("stat staged artifact " + path.string());
    if (::chmod(path.c_str(), 0755) != 0) return Error::from_errno(errno).context("chmod +x " + path.string());
    return {};
}

Status preflight_staged(const fs::path& path) {
    child_process::Command cmd{.program = path.string(), .args = {"version"}};
    cmd.new_process_group = true;
    cmd.timeout = kPreflightTimeout;
    auto out = child_process::run(cmd);
    if (!out.ok()) return std::move(out).error().context("starting staged Linux agent " + path.string());
    if (out->timed_out)
        return Error(fmt::format("staged Unix agent did not answer its preflight within {} s", kPreflightTimeout.count()));
    if (out->success()) return {};
    std::string err(text::trim(utf8::decode_lossy(out->stderr_text)));
    std::string std_out(text::trim(utf8::decode_lossy(out->stdout_text)));
    return Error(fmt::format("staged Unix agent failed preflight (status {}): {}{}{}", child_process::describe_exit(*out), err,
                             !err.empty() && !std_out.empty() ? "; " : "", std_out));
}

Status swap_binaries(const fs::path& exe, const fs::path& staged, const fs::path& backup, const std::string& build_id,
                     std::string_view label) {
    struct stat st {};
    const bool had_exe = ::stat(exe.c_str(), &st) == 0;
    if (had_exe) {
        if (::lstat(backup.c_str(), &st) == 0) ::unlink(backup.c_str());
        TARQ_TRY(rename_path(exe, backup));
        TARQ_INFO(kTarget, "old Linux update artifact moved aside", {"build_id", build_id}, {"label", label},
                  {"from", exe}, {"to", backup});
    }
    if (auto moved = rename_path(staged, exe); !moved.ok()) {
        // The executable's path is never left empty: the previous build goes back.
        if (had_exe && ::rename(backup.c_str(), exe.c_str()) != 0)
            TARQ_ERROR(kTarget, "failed to restore the previous executable after a failed swap",
                       {"error", Error::from_errno(errno)}, {"path", exe});
        return moved;
    }
    TARQ_INFO(kTarget, "new Linux update artifact in place", {"build_id", build_id}, {"label", label}, {"path", exe});
    return {};
}

void resign_app_bundle(const std::string& build_id) {
    if (auto written = install::write_entitlements(); !written.ok())
        TARQ_WARN(kTarget, "failed to write macOS signing entitlements", {"error", written.error()},
                  {"path", paths::rooted(paths::kBundleEntitlements)});
    if (auto signed_ = install::sign_app_bundle(); !signed_.ok()) {
        TARQ_WARN(kTarget, "persistent codesign failed; existing TCC grants may not bind to the updated binary",
                  {"build_id", build_id}, {"error", signed_.error()});
        return;
    }
    TARQ_INFO(kTarget, "re-signed .app bundle after update with persistent endpoint identity", {"build_id", build_id},
              {"path", paths::rooted(paths::kAppBundle)}, {"identity", install::kSigningName});
}

Result<fs::path> update_work_dir() {
    const fs::path dir = paths::rooted(paths::kUpdateWorkDir);
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return Error::from_errno(ec.value()).context("creating " + dir.parent_path().string());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return Error::from_errno(errno).context("creating " + dir.string());
    auto fd = fs_util::open_dir_nofollow(dir);
    if (!fd.ok()) return std::move(fd).error().context("opening " + dir.string());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return Error::from_errno(errno).context("opening " + dir.string());
    if (st.st_uid != ::geteuid()) return Error("update directory " + dir.string() + " belongs to another user");
    if ((st.st_mode & 077) != 0) TARQ_TRY(fs_util::fchmod_retry(fd->get(), 0700).context("securing " + dir.string()));
    return dir;
}

std::string watchdog_script(const WatchdogPlan& w) {
    using script_tools::quote;
    std::string s = "#!/bin/sh\n";
    s += script_tools::tool_functions({"launchctl", "security", "codesign", "xattr"});
    s += "LOG=" + quote(w.log) + "\n";
    s += "PID=" + std::to_string(w.pid) + "\n";
    s += "LABEL=" + quote(install::kServiceTarget) + "\n";
    s += "PLIST=" + quote(paths::rooted(paths::kLaunchDaemonPlist)) + "\n";
    s += "EXE=" + quote(w.exe) + "\n";
    s += "BACKUP=" + quote(w.backup) + "\n";
    s += "BUILD=" + quote(w.build_id) + "\n";
    s += "UPDATE_LABEL=" + quote(w.job_label) + "\n";
    s += "APP=" + quote(paths::rooted(paths::kAppBundle)) + "\n";
    s += "APP_EXE=" + quote(paths::rooted(paths::kBundleExecutable)) + "\n";
    s += "ENTITLEMENTS=" + quote(paths::rooted(paths::kBundleEntitlements)) + "\n";
    s += "KEYCHAIN=" + quote(paths::rooted(paths::kSystemKeychain)) + "\n";
    s += "SIGNING_NAME=" + quote(install::kSigningName) + "\n";
    s += "is_running() { launchctl print \"$LABEL\" 2>/dev/null | grep -q 'state = running'; }\n";
    s += "{\n";
    s += "  echo \"[$(date -Is)] update $BUILD restart watchdog waiting for pid $PID\"\n";
    s += "  n=0\n";
    s += "  while kill -0 \"$PID\" 2>/dev/null && [ \"$n\" -lt " + std::to_string(w.exit_polls) + " ]; do\n";
    s += "    n=$((n + 1)); sleep " + w.exit_interval + "\n";
    s += "  done\n";
    s += R"SH(  launchctl bootout "$LABEL" 2>/dev/null || true
  launchctl bootstrap system "$PLIST" || true
  launchctl kickstart -k "$LABEL" || true
  i=0
)SH";
    s += "  while [ \"$i\" -lt " + std::to_string(w.run_polls) + " ]; do\n";
    s += "    if is_running; then break; fi\n";
    s += "    i=$((i + 1)); sleep " + w.run_interval + "\n";
    s += "  done\n";
    s += R"SH(  if is_running; then
    rm -f "$BACKUP"
    echo "[$(date -Is)] update $BUILD verified running"
  elif [ -f "$BACKUP" ]; then
    echo "[$(date -Is)] update $BUILD failed startup; rolling back"
    launchctl bootout "$LABEL" 2>/dev/null || true
    if [ -f "$EXE" ]; then mv "$EXE" "$EXE.failed"; fi
    mv "$BACKUP" "$EXE"
    # An executable left beside the main binary would count as nested code when the bundle is sealed again.
    rm -f "$EXE.failed"
    xattr -cr "$APP" || true
    IDENTITY="$(security find-certificate -a -Z -c "$SIGNING_NAME" "$KEYCHAIN" 2>/dev/null |
      awk '/SHA-1 hash:/ { print $3; exit }')"
    if [ -n "$IDENTITY" ]; then
      codesign --force --sign "$IDENTITY" --entitlements "$ENTITLEMENTS" "$APP_EXE" || true
      codesign --force --sign "$IDENTITY" "$APP" || true
    else
      echo "persistent Tarq code-signing identity missing during rollback; refusing ad-hoc fallback"
    fi
    launchctl bootstrap system "$PLIST" || true
    launchctl kickstart -k "$LABEL" || true
  fi
} >> "$LOG" 2>&1
)SH";
    s += "rm -f " + quote(w.script) + "\n";
    s += "launchctl remove \"$UPDATE_LABEL\" >/dev/null 2>&1 || true\n";
    return s;
}

Status submit_restart_watchdog(const std::string& build_id, const fs::path& exe) {
    const pid_t pid = ::getpid();
    TARQ_TRY_ASSIGN(fs::path dir, update_work_dir());
    const std::string name = "tarq-agent-restart-" + std::to_string(pid) + ".sh";
    WatchdogPlan plan{.pid = pid,
                      .exe = exe,
                      .backup = backup_path(),
                      .build_id = build_id,
                      .job_label = job_label(pid),
                      .script = dir / name,
                      .log = dir / kWatchdogLogName};
    {
        auto dir_fd = fs_util::open_dir_nofollow(dir);
        if (!dir_fd.ok()) return std::move(dir_fd).error().context("writing macOS restart watchdog " + plan.script.string());
        fs_util::UniqueFd fd(::openat(dir_fd->get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0700));
        if (!fd) return Error::from_errno(errno).context("writing macOS restart watchdog " + plan.script.string());
        TARQ_TRY(fs_util::write_all(fd.get(), watchdog_script(plan))
                     .context("writing macOS restart watchdog " + plan.script.string()));
    }
    TARQ_TRY(make_executable(plan.script));

    child_process::Command cmd{.program = "/bin/launchctl",
                               .args = {"submit", "-l", plan.job_label, "--", "/bin/sh", plan.script.string()}};
    cmd.new_process_group = true;
    cmd.timeout = kSubmitTimeout;
    auto out = child_process::run(cmd);
    if (!out.ok()) return std::move(out).error().context("submitting macOS restart watchdog " + plan.script.string());
    if (out->timed_out || !out->success())
        return Error("launchctl submit failed for macOS update watchdog: " + utf8::decode_lossy(out->stderr_text));
    TARQ_INFO(kTarget, "submitted independent macOS restart watchdog", {"build_id", build_id}, {"path", plan.script},
              {"label", plan.job_label});
    return {};
}

Status self_update_blocking(const std::string& url, const std::string& build_id, const std::string& sha256,
                            const fs::path& exe, std::uint64_t max_bytes) {
    const fs::path staged = staged_path(exe);
    download::Request request{.url = url, .sha256 = sha256, .dest = staged, .max_bytes = max_bytes, .texts = kTexts};
    TARQ_TRY(download::fetch_verified(request));
    TARQ_INFO(kTarget, "downloaded and verified update binary", {"build_id", build_id}, {"path", staged});
    TARQ_TRY(make_executable(staged));
    TARQ_INFO(kTarget, "staged binary is executable", {"build_id", build_id}, {"path", staged});
    TARQ_TRY(preflight_staged(staged));
    const fs::path backup = backup_path();
    std::error_code ec;
    fs::create_directories(backup.parent_path(), ec);
    if (ec)
        return Error::from_errno(ec.value()).context("creating macOS update backup directory " +
                                                     backup.parent_path().string());
    TARQ_TRY(swap_binaries(exe, staged, backup, build_id, kSwapLabel));
    resign_app_bundle(build_id);
    return submit_restart_watchdog(build_id, exe);
}

boost::asio::awaitable<Status> self_update(std::string url, std::string build_id, std::string sha256) {
    TARQ_INFO(kTarget, "applying agent self-update", {"build_id", build_id}, {"url", url});
    auto exe = helper_process::current_executable();
    if (!exe.ok()) co_return std::move(exe).error().context("locating current executable");
    const fs::path path = *exe;
    auto updating =
        runtime::spawn_blocking([&] { return self_update_blocking(url, build_id, sha256, path, kMaxUpdateBytes); });
    Status done = co_await std::move(updating);
    co_return done;
}

void remove_stale_artifact() {
    auto exe = helper_process::current_executable();
    if (!exe.ok()) return;
    const fs::path candidate = staged_path(*exe);
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0) return;
    if (::unlink(candidate.c_str()) != 0) {
        TARQ_WARN(kTarget, "failed to remove stale update artifact", {"error", Error::from_errno(errno)},
                  {"path", candidate});
        return;
    }
    TARQ_INFO(kTarget, "removed stale update artifact", {"path", candidate});
}

}  // namespace tarq::update
