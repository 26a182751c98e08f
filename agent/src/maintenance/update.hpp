// Self-update: download and verify the new executable, stage it, prove it starts, swap it in, sign the bundle again
// and hand the restart to a watchdog script that launchd runs as a job of its own (rolling back a failed start).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "tarq/error.hpp"

namespace tarq::update {

// The largest executable accepted.
inline constexpr std::uint64_t kMaxUpdateBytes = 512ull << 20;
// The staged executable must answer "version" within this.
inline constexpr auto kPreflightTimeout = std::chrono::seconds(30);

inline constexpr std::string_view kSwapLabel = "agent";

// Downloads, verifies, stages, swaps, re-signs and submits the watchdog. On success the caller ends the process.
boost::asio::awaitable<Status> self_update(std::string url, std::string build_id, std::string sha256);

// Blocking body of `self_update` with the size limit handed in (tests run it on a copy of the binary).
Status self_update_blocking(const std::string& url, const std::string& build_id, const std::string& sha256,
                            const std::filesystem::path& exe, std::uint64_t max_bytes);

// Removes a staged executable left by an interrupted update; called once at each daemon start.
void remove_stale_artifact();

// The executable's path with ".new" appended.
std::filesystem::path staged_path(const std::filesystem::path& exe);
std::filesystem::path backup_path();

// Sets mode 0755: "stat staged artifact {}" / "chmod +x {}".
Status make_executable(const std::filesystem::path& path);
// Runs `path version`; a failed start or a non-zero exit is the error.
Status preflight_staged(const std::filesystem::path& path);
// Moves `exe` to `backup` and `staged` to `exe`; when the second move fails the first is undone.
Status swap_binaries(const std::filesystem::path& exe, const std::filesystem::path& staged,
                     const std::filesystem::path& backup, const std::string& build_id, std::string_view label);
// Rewrites the entitlements and signs the bundle again; failures are logged only.
void resign_app_bundle(const std::string& build_id);
// Writes the watchdog script into the root-only update directory and submits it to launchd.
Status submit_restart_watchdog(const std::string& build_id, const std::filesystem::path& exe);

// What the watchdog script is filled with. The timings default to the agent's; tests shorten them.
struct WatchdogPlan {
    pid_t pid = 0;
    std::filesystem::path exe;
    std::filesystem::path backup;
    std::string build_id;
    std::string job_label;
    std::filesystem::path script;
    std::filesystem::path log;
    int exit_polls = 20;              // waiting for the old daemon: this many polls ...
    std::string exit_interval = "0.5";  // ... this many seconds apart
    int run_polls = 15;               // waiting for the new one to run
    std::string run_interval = "2";
};
std::string watchdog_script(const WatchdogPlan& plan);

// The root-only directory of the watchdog's script and log, created (without following a link) when missing.
Result<std::filesystem::path> update_work_dir();

}  // namespace tarq::update
