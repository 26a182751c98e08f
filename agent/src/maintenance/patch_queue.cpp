#include "maintenance/patch_queue.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "common/fs_util.hpp"
#include "common/paths.hpp"
#include "tarq/utf8.hpp"
#include "logging/logging.hpp"
#include "platform/macos.hpp"
#include "common/runtime.hpp"
#include "tarq/wire/json.hpp"

namespace tarq::patch_queue {
namespace {

namespace asio = boost::asio;
namespace reports = agent_messages::patch_reports;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "tarq_agent::patch_queue";

std::atomic<bool> g_resumed{false};
std::mutex g_seams_mutex;
WorkerSeams& seams_slot() {
    static WorkerSeams seams;
    return seams;
}
WorkerSeams current_seams() {
    std::lock_guard lock(g_seams_mutex);
    return seams_slot();
}

// --- The file ------------------------------------------------------------------------------------------------

void indent(std::string& out, int depth) { out.append(static_cast<size_t>(depth) * 2, ' '); }

// Two-space indentation, one member or element per line, "[]" and "{}" for empty ones.
void write_pretty(std::string& out, const wire::Value& v, int depth) {
    if (v.is_object() && !v.as_object().empty()) {
        out += "{\n";
        bool first = true;
        for (const auto& [key, value] : v.as_object()) {
            if (!std::exchange(first, false)) out += ",\n";
            indent(out, depth + 1);
            wire::write_string(out, key);
            out += ": ";
            write_pretty(out, value, depth + 1);
        }
        out += '\n';
        indent(out, depth);
        out += '}';
    } else if (v.is_array() && !v.as_array().empty()) {
        out += "[\n";
        bool first = true;
        for (const auto& element : v.as_array()) {
            if (!std::exchange(first, false)) out += ",\n";
            indent(out, depth + 1);
            write_pretty(out, element, depth + 1);
        }
        out += '\n';
        indent(out, depth);
        out += ']';
    } else {
        wire::write_value(out, v);
    }
}

std::filesystem::path with_suffix(const std::filesystem::path& p, std::string_view suffix) {
    std::filesystem::path out = p;
    out += std::string(suffix);
    return out;
}

// The temporary file is written whole and flushed before the rename, and the directory after it, so a crash or
// power loss leaves either the old file or the new one.
Status write_replacing(const std::filesystem::path& path, std::string_view text) {
    const auto temp = with_suffix(path, kTempSuffix);
    fs_util::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return Error::from_errno(errno);
    TARQ_TRY(fs_util::write_all(fd.get(), text));
    TARQ_TRY(fs_util::full_fsync(fd.get()));
    fd.reset();
    if (::rename(temp.c_str(), path.c_str()) != 0) return Error::from_errno(errno);
    if (auto dir = fs_util::open_dir_nofollow(path.parent_path()); dir.ok()) (void)fs_util::full_fsync(dir->get());
    return Ok{};
}

// The file's bytes, at most one more than the limit; none when it is absent or cannot be read.
std::optional<std::string> read_bounded(const std::filesystem::path& path) {
    fs_util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string text;
    char buf[16384];
    while (text.size() <= kMaxStateFileBytes) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

// An unreadable file is kept for a look, not deleted; a later save then starts afresh.
void keep_aside(const std::filesystem::path& path, const std::string& why) {
    const auto aside = with_suffix(path, kDamagedSuffix);
    TARQ_WARN(kTarget, "discarding unreadable patch queue", {"path", path}, {"err", why}, {"kept_as", aside});
    if (::rename(path.c_str(), aside.c_str()) != 0) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
}

// --- The worker ------------------------------------------------------------------------------------------------

asio::awaitable<void> save_locked(const PatchQueueState& state) {
    auto saving = runtime::spawn_blocking([&state] { save(state); });
    co_await std::move(saving);
}

asio::awaitable<size_t> queue_length(SharedQueue& q) {
    auto locking = q.lock.acquire();
    AsyncSemaphore::Permit held = co_await std::move(locking);
    co_return q.state.jobs.size();
}

asio::awaitable<void> end_worker(SharedQueue& q) {
    auto locking = q.lock.acquire();
    AsyncSemaphore::Permit held = co_await std::move(locking);
    q.state.worker_running = false;
}

// Waits until the queue length has stayed the same for a while, so jobs ordered together form one batch.
asio::awaitable<void> settle(SharedQueue& q, const WorkerSeams& seams) {
    const auto deadline = Clock::now() + seams.settle_longest_wait;
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    auto first = queue_length(q);
    size_t noted = co_await std::move(first);
    std::chrono::milliseconds unchanged{0};
    while (unchanged < seams.settle_unchanged_for && Clock::now() < deadline) {
        timer.expires_after(seams.settle_check_interval);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        auto reading = queue_length(q);
        size_t length = co_await std::move(reading);
        if (length == noted) {
            unchanged += seams.settle_check_interval;
        } else {
            noted = length;
            unchanged = std::chrono::milliseconds{0};
        }
    }
}

PatchOutcome failed_outcome(std::string message) {
    return {.message = std::move(message), .outcome = std::string(reports::outcome_failed), .success = false};
}

std::string give_up_message() {
    return "Still blocked on a reboot after " + std::to_string(kMaxAutomaticRestarts) +
           " automatic restarts, none of which installed anything. Check the endpoint's Windows servicing state "
           "(pending CBS transaction, failed rollback) before retrying.";
}

reports::Job report_job(const std::string& device_id, const Job& job) {
    return {device_id, job.attempt_id, job.patch_id};
}

asio::awaitable<std::vector<PatchOutcome>> install_batch(const std::vector<Job>& batch, const WorkerSeams& seams) {
    std::vector<PatchOutcome> outcomes;
    for (const auto& job : batch) {
        auto locking = patch_install::patch_lock().acquire();
        AsyncSemaphore::Permit held = co_await std::move(locking);
        auto installing = seams.installer(job.patch_id, Clock::now() + seams.install_time_limit);
        std::optional<PatchOutcome> outcome = co_await std::move(installing);
        outcomes.push_back(outcome ? std::move(*outcome) : failed_outcome(reports::install_timed_out_message()));
    }
    co_return outcomes;
}

// Parks the jobs whose reboot is pending and removes the others; the parked copies.
asio::awaitable<std::vector<Job>> settle_batch(SharedQueue& q, const std::vector<Job>& batch,
                                               const std::vector<PatchOutcome>& outcomes) {
    auto locking = q.lock.acquire();
    AsyncSemaphore::Permit held = co_await std::move(locking);
    std::vector<Job> parked;
    bool finished = false;
    for (size_t i = 0; i < batch.size(); ++i) {
        const auto& id = batch[i].attempt_id;
        auto same = [&id](const Job& j) { return j.attempt_id == id; };
        if (outcomes[i].outcome == reports::outcome_reboot_pending) {
            auto it = std::find_if(q.state.jobs.begin(), q.state.jobs.end(), same);
            if (it == q.state.jobs.end()) continue;
            it->awaiting_reboot = true;
            parked.push_back(*it);
        } else {
            std::erase_if(q.state.jobs, same);
            finished = true;
        }
    }
    if (finished) q.state.fruitless_reboots = 0;
    auto saving = save_locked(q.state);
    co_await std::move(saving);
    co_return parked;
}

asio::awaitable<void> send_message(OutboundSender& sender, AgentMessage message) {
    auto sending = sender.send(std::move(message));
    bounded_queue::SendResult<AgentMessage> sent = co_await std::move(sending);
    (void)sent;
}

// Restarts the machine for parked reboot-until-done jobs, or gives up on them after three fruitless restarts.
asio::awaitable<void> reboot_until_done(SharedQueue& q, const std::vector<Job>& parked, const std::string& device_id,
                                        OutboundSender& sender) {
    uint32_t attempts = 0;
    {
        auto locking = q.lock.acquire();
        AsyncSemaphore::Permit held = co_await std::move(locking);
        attempts = ++q.state.fruitless_reboots;
        auto saving = save_locked(q.state);
        co_await std::move(saving);
    }
    if (attempts <= kMaxAutomaticRestarts) {
        TARQ_INFO(kTarget, "reboot-until-done: restarting to finish parked patches", {"parked", parked.size()},
                  {"attempts", attempts});
        auto restarting = runtime::spawn_blocking([] { return platform::macos::run_command("shutdown", {"-r", "now"}); });
        Status restarted = co_await std::move(restarting);
        std::string message(AgentMessage::PowerActionResult::patch_restart_message);
        if (!restarted.ok()) {
            message = restarted.error().chain_text();
            TARQ_WARN(kTarget, "reboot-until-done could not restart the endpoint", {"message", message});
        }
        auto sending = send_message(sender, AgentMessage{AgentMessage::PowerActionResult{
                                                device_id, PowerActionKind::Reboot, restarted.ok(), message, {}}});
        co_await std::move(sending);
        co_return;
    }
    TARQ_WARN(kTarget, "reboot-until-done giving up after 3 restarts with no patch completing",
              {"parked", parked.size()});
    {
        auto locking = q.lock.acquire();
        AsyncSemaphore::Permit held = co_await std::move(locking);
        std::erase_if(q.state.jobs, [&parked](const Job& j) {
            return std::any_of(parked.begin(), parked.end(), [&j](const Job& p) { return p.attempt_id == j.attempt_id; });
        });
        q.state.fruitless_reboots = 0;
        auto saving = save_locked(q.state);
        co_await std::move(saving);
    }
    const PatchOutcome give_up = failed_outcome(give_up_message());
    for (const auto& job : parked) {
        auto reporting = report_outcome(device_id, sender, job, give_up);
        co_await std::move(reporting);
    }
}

// The worker with its end recorded: a worker that fails leaves the queue free for the next enqueue's worker.
asio::awaitable<void> run_worker(std::string device_id, OutboundSender sender) {
    auto working = patch_queue_worker(std::move(device_id), std::move(sender));
    auto guarded = runtime::guard(std::move(working));
    auto ended = co_await std::move(guarded);
    if (std::holds_alternative<crashlog::Panicked>(ended)) {
        auto ending = end_worker(force_queue_state());
        co_await std::move(ending);
    }
}

}  // namespace

// --- The file ------------------------------------------------------------------------------------------------------

std::filesystem::path patch_queue_path() {
    return paths::rooted(paths::kConfigDir) / "patch-queue.json";
}

std::string to_file_text(const Persisted& persisted) {
    std::string compact;
    wire::write_record(compact, persisted);
    auto tree = wire::parse(compact);
    std::string out;
    write_pretty(out, tree.ok() ? *tree : wire::Value(), 0);
    return out;
}

Result<Persisted> from_file_text(std::string_view text) {
    TARQ_TRY_ASSIGN(wire::Value tree, wire::parse(text));
    return wire::Codec<Persisted>::read(tree);
}

void save(const PatchQueueState& state) {
    const auto path = patch_queue_path();
    std::error_code ec;
    if (state.jobs.empty()) {
        std::filesystem::remove(path, ec);
        return;
    }
    const std::string text = to_file_text(Persisted{{state.jobs.begin(), state.jobs.end()}, state.fruitless_reboots});
    std::filesystem::create_directories(path.parent_path(), ec);
    (void)write_replacing(path, text);
}

Persisted load() {
    const auto path = patch_queue_path();
    auto text = read_bounded(path);
    if (!text) return {};
    if (text->size() > kMaxStateFileBytes) {
        keep_aside(path, "file is larger than " + std::to_string(kMaxStateFileBytes) + " bytes");
        return {};
    }
    if (auto invalid = utf8::validation_error(*text)) {
        keep_aside(path, *invalid);
        return {};
    }
    auto parsed = from_file_text(*text);
    if (!parsed.ok()) {
        keep_aside(path, parsed.error().chain_text());
        return {};
    }
    return std::move(parsed).value();
}

std::vector<Job> ready_jobs(const std::deque<Job>& jobs) {
    std::vector<Job> out;
    for (const auto& j : jobs)
        if (!j.awaiting_reboot) out.push_back(j);
    return out;
}

SharedQueue& force_queue_state() {
    // Never destroyed: detached tasks may still hold it while the process exits.
    static SharedQueue* queue = new SharedQueue;
    return *queue;
}

// --- The tasks -----------------------------------------------------------------------------------------------------

asio::awaitable<void> enqueue(std::string attempt_id, std::string patch_id, std::vector<std::string> kb_article_ids,
                              std::string title, bool reboot_until_done, std::string device_id,
                              OutboundSender sender) {
    Job job{std::move(attempt_id), std::move(patch_id), std::move(kb_article_ids), std::move(title), false,
            reboot_until_done};
    auto& q = force_queue_state();
    auto locking = q.lock.acquire();
    AsyncSemaphore::Permit held = co_await std::move(locking);
    if (std::any_of(q.state.jobs.begin(), q.state.jobs.end(),
                    [&job](const Job& j) { return j.attempt_id == job.attempt_id; })) {
        TARQ_DEBUG(kTarget, "patch already queued; ignoring duplicate", {"attempt_id", job.attempt_id});
        co_return;
    }
    auto queued = patch_install::send_progress(sender, reports::queued(report_job(device_id, job), job.title));
    co_await std::move(queued);
    q.state.jobs.push_back(std::move(job));
    auto saving = save_locked(q.state);
    co_await std::move(saving);
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    ensure_worker(q.state, std::move(device_id), std::move(sender), executor);
}

asio::awaitable<void> resume_after_restart(std::string device_id, OutboundSender sender) {
    if (g_resumed.exchange(true)) co_return;
    auto loading = runtime::spawn_blocking([] { return load(); });
    Persisted loaded = co_await std::move(loading);
    if (loaded.jobs.empty()) co_return;
    TARQ_INFO(kTarget, "resuming persisted patch queue after restart", {"count", loaded.jobs.size()},
              {"fruitless_reboots", loaded.fruitless_reboots});
    auto& q = force_queue_state();
    auto locking = q.lock.acquire();
    AsyncSemaphore::Permit held = co_await std::move(locking);
    q.state.fruitless_reboots = loaded.fruitless_reboots;
    for (auto& job : loaded.jobs) {
        bool queued = std::any_of(q.state.jobs.begin(), q.state.jobs.end(),
                                  [&job](const Job& j) { return j.attempt_id == job.attempt_id; });
        if (queued) continue;
        job.awaiting_reboot = false;  // the restart has happened
        q.state.jobs.push_back(std::move(job));
    }
    auto saving = save_locked(q.state);
    co_await std::move(saving);
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    ensure_worker(q.state, std::move(device_id), std::move(sender), executor);
}

void ensure_worker(PatchQueueState& state, std::string device_id, OutboundSender sender,
                   const asio::any_io_executor& executor) {
    if (state.worker_running) return;
    state.worker_running = true;
    runtime::spawn_detached(executor, "patch queue worker", run_worker(std::move(device_id), std::move(sender)));
}

asio::awaitable<void> patch_queue_worker(std::string device_id, OutboundSender sender) {
    const WorkerSeams seams = current_seams();
    auto& q = force_queue_state();
    auto settling = settle(q, seams);
    co_await std::move(settling);
    for (;;) {
        std::vector<Job> batch;
        {
            auto locking = q.lock.acquire();
            AsyncSemaphore::Permit held = co_await std::move(locking);
            batch = ready_jobs(q.state.jobs);
            if (batch.empty()) {
                q.state.worker_running = false;
                co_return;
            }
        }
        for (const auto& job : batch) {
            auto starting = patch_install::send_progress(sender, reports::batch_started(report_job(device_id, job),
                                                                                       batch.size()));
            co_await std::move(starting);
        }
        auto installing = install_batch(batch, seams);
        std::vector<PatchOutcome> outcomes = co_await std::move(installing);
        auto settling_batch = settle_batch(q, batch, outcomes);
        std::vector<Job> parked = co_await std::move(settling_batch);
        for (size_t i = 0; i < batch.size(); ++i) {
            auto reporting = report_outcome(device_id, sender, batch[i], outcomes[i]);
            co_await std::move(reporting);
        }
        if (parked.empty()) continue;
        if (std::none_of(parked.begin(), parked.end(), [](const Job& j) { return j.reboot_until_done; })) {
            TARQ_INFO(kTarget, "patch queue paused: patches need a reboot before they can install",
                      {"parked", parked.size()});
        } else {
            auto rebooting = reboot_until_done(q, parked, device_id, sender);
            co_await std::move(rebooting);
        }
        auto ending = end_worker(q);
        co_await std::move(ending);
        co_return;
    }
}

asio::awaitable<void> report_outcome(const std::string& device_id, OutboundSender& sender, const Job& job,
                                     const PatchOutcome& outcome) {
    const auto who = report_job(device_id, job);
    if (outcome.reboot_required) {
        auto progress = patch_install::send_progress(sender,
                                                     reports::reboot_pending(who, outcome.success, outcome.message));
        co_await std::move(progress);
    }
    auto result = patch_install::send_result(
        sender, reports::result(who, outcome.success, outcome.outcome, outcome.message, outcome.reboot_required));
    co_await std::move(result);
}

void set_worker_seams(WorkerSeams seams) {
    std::lock_guard lock(g_seams_mutex);
    seams_slot() = std::move(seams);
}

void reset_process_state_for_tests() {
    auto& q = force_queue_state();
    q.state = PatchQueueState{};
    g_resumed.store(false);
}

}  // namespace tarq::patch_queue
