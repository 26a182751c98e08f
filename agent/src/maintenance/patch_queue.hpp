// The persisted patch queue: installs ordered by "patch.install" wait here, in memory and in "patch-queue.json",
// until one worker drains them in batches. A job whose install needs a reboot is parked until the agent starts
// again; with reboot_until_done the worker may restart the machine, at most three times without progress.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/async_semaphore.hpp"
#include "common/bounded_queue.hpp"
#include "maintenance/patch_install.hpp"
#include "tarq/agent_message.hpp"
#include "tarq/error.hpp"
#include "tarq/wire/describe.hpp"

namespace tarq::patch_queue {

using OutboundSender = bounded_queue::Sender<AgentMessage>;
using patch_install::PatchOutcome;

// One queued patch install.
struct Job {
    std::string attempt_id;  // the ordering command's id; identifies the job
    std::string patch_id;
    std::vector<std::string> kb_article_ids;
    std::string title;
    bool awaiting_reboot = false;  // parked until the next start of the agent
    bool reboot_until_done = false;
    friend bool operator==(const Job&, const Job&) = default;

    static constexpr std::string_view wire_name = "Job";
    static constexpr auto wire_fields() {
        return std::tuple{wire::req("attempt_id", &Job::attempt_id), wire::req("patch_id", &Job::patch_id),
                          wire::def("kb_article_ids", &Job::kb_article_ids), wire::def("title", &Job::title),
                          wire::def("awaiting_reboot", &Job::awaiting_reboot),
                          wire::def("reboot_until_done", &Job::reboot_until_done)};
    }
};

// The content of the state file.
struct Persisted {
    std::vector<Job> jobs;
    uint32_t fruitless_reboots = 0;  // automatic restarts requested since a job last left the queue
    friend bool operator==(const Persisted&, const Persisted&) = default;

    static constexpr std::string_view wire_name = "Persisted";
    static constexpr auto wire_fields() {
        return std::tuple{wire::req("jobs", &Persisted::jobs),
                          wire::def("fruitless_reboots", &Persisted::fruitless_reboots)};
    }
};

// The process-wide queue. Every read or change, and every save, happens with `lock` held.
struct PatchQueueState {
    std::deque<Job> jobs;
    uint32_t fruitless_reboots = 0;
    bool worker_running = false;  // never written to the file
};

struct SharedQueue {
    AsyncSemaphore lock{1};
    PatchQueueState state;
};

// The worker's timings.
inline constexpr std::chrono::milliseconds kSettleCheckInterval{250};
inline constexpr std::chrono::milliseconds kSettleUnchangedFor{3000};
inline constexpr std::chrono::milliseconds kSettleLongestWait{20000};
inline constexpr uint32_t kMaxAutomaticRestarts = 3;  // a fourth would-be restart gives up

// The file's name beside the default configuration file; its temporary; where an unreadable one is kept aside.
inline constexpr std::string_view kTempSuffix = ".tmp";
inline constexpr std::string_view kDamagedSuffix = ".damaged";
// The largest state file read; a longer one counts as unreadable.
inline constexpr size_t kMaxStateFileBytes = 4 * 1024 * 1024;

std::filesystem::path patch_queue_path();

// The pretty JSON text of the file, and its reading (any failure makes the whole text unreadable).
std::string to_file_text(const Persisted& persisted);
Result<Persisted> from_file_text(std::string_view text);

// Writes the jobs and counter to the state file, or removes it when the queue is empty. Silent on failure. Blocks
// (flushes to stable storage); the caller holds the queue lock and runs it off the I/O threads.
void save(const PatchQueueState& state);
// The state file's content; empty when there is none. A file that cannot be understood is logged, moved aside to
// the state file's path with ".damaged" appended (replacing an older one), and read as empty.
Persisted load();
// Copies of the jobs not awaiting a reboot, in queue order.
std::vector<Job> ready_jobs(const std::deque<Job>& jobs);
// The process-wide queue, created on first use.
SharedQueue& force_queue_state();

// Task for one "patch.install".
boost::asio::awaitable<void> enqueue(std::string attempt_id, std::string patch_id,
                                     std::vector<std::string> kb_article_ids, std::string title,
                                     bool reboot_until_done, std::string device_id, OutboundSender sender);
// Task started by every server session; loads the state file only the first time in the process.
boost::asio::awaitable<void> resume_after_restart(std::string device_id, OutboundSender sender);
// Starts the worker on `executor` unless one runs. The caller holds the queue lock.
void ensure_worker(PatchQueueState& state, std::string device_id, OutboundSender sender,
                   const boost::asio::any_io_executor& executor);
boost::asio::awaitable<void> patch_queue_worker(std::string device_id, OutboundSender sender);
// Sends the reboot progress message (when the outcome asks for it) and the result of one job.
boost::asio::awaitable<void> report_outcome(const std::string& device_id, OutboundSender& sender, const Job& job,
                                            const PatchOutcome& outcome);

// What the worker runs, replaceable by component tests: the installer (none: the deadline passed) and the timings.
struct WorkerSeams {
    std::function<boost::asio::awaitable<std::optional<PatchOutcome>>(std::string patch_id,
                                                                      patch_install::Deadline deadline)>
        installer = patch_install::install_patch;
    std::chrono::milliseconds install_time_limit = patch_install::kPatchTimeLimit;
    std::chrono::milliseconds settle_check_interval = kSettleCheckInterval;
    std::chrono::milliseconds settle_unchanged_for = kSettleUnchangedFor;
    std::chrono::milliseconds settle_longest_wait = kSettleLongestWait;
};
void set_worker_seams(WorkerSeams seams);
// Forgets the queue and the resume flag, as a new process would start. Only with no worker running.
void reset_process_state_for_tests();

}  // namespace tarq::patch_queue
