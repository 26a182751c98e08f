#include "session/result_store.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <type_traits>

#include "common/crashlog.hpp"
#include "logging/logging.hpp"
#include "session/format.hpp"
#include "session/log_target.hpp"

namespace tarq::run {
namespace {

namespace am = agent_messages;

// The kinds kept, and the id each is known by in the log (empty where the kind has none).
template <class K>
constexpr bool kKept = std::is_same_v<K, am::ScriptResult> || std::is_same_v<K, am::InstallPackageResult> ||
                       std::is_same_v<K, am::UpdateResult> || std::is_same_v<K, am::UninstallAck> ||
                       std::is_same_v<K, am::PowerActionResult> || std::is_same_v<K, am::UserNotificationResult> ||
                       std::is_same_v<K, am::WakeOnLanResult> || std::is_same_v<K, am::PatchInstallResult> ||
                       std::is_same_v<K, am::FileTransferResult> || std::is_same_v<K, am::RemoteFsMkdirResult>;

std::string result_id(const AgentMessage& message) {
    return std::visit(
        [](const auto& k) -> std::string {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, am::ScriptResult>) return k.step_id;
            if constexpr (std::is_same_v<K, am::InstallPackageResult>) return k.job_id;
            if constexpr (std::is_same_v<K, am::UpdateResult>) return k.build_id;
            if constexpr (std::is_same_v<K, am::UserNotificationResult>) return k.command_id;
            if constexpr (std::is_same_v<K, am::WakeOnLanResult>) return k.target_device_id;
            if constexpr (std::is_same_v<K, am::PatchInstallResult>) return k.attempt_id;
            if constexpr (std::is_same_v<K, am::FileTransferResult>) return k.transfer_id.value_or(k.name);
            if constexpr (std::is_same_v<K, am::RemoteFsMkdirResult>) return k.path;
            return std::string();
        },
        message.kind);
}

enum class DropReason { age, bytes };

void log_dropped(const std::deque<std::pair<AgentMessage, DropReason>>& dropped, const ResultStore::Limits& limits) {
    for (const auto& [message, reason] : dropped) {
        if (reason == DropReason::age) {
            TARQ_WARN(kTarget, "kept result dropped: older than the age limit", {"kind", message.tag()},
                      {"id", result_id(message)},
                      {"limit", logging::display(duration_debug(limits.age))});
        } else {
            TARQ_WARN(kTarget, "kept result dropped: past the byte limit", {"kind", message.tag()},
                      {"id", result_id(message)}, {"limit_bytes", limits.bytes});
        }
    }
}

}  // namespace

ResultStore::Limits ResultStore::daemon_limits() {
    Limits limits;
    limits.age = clock::shortened_by_env(kKeptResultAgeEnv,
                                         std::chrono::duration_cast<std::chrono::milliseconds>(limits.age));
    return limits;
}

ResultStore::ResultStore(std::shared_ptr<clock::Clock> clock, Limits limits)
    : clock_(std::move(clock)), limits_(limits) {}

bool ResultStore::keeps(const AgentMessage& message) {
    return std::visit([](const auto& k) { return kKept<std::decay_t<decltype(k)>>; }, message.kind);
}

void ResultStore::expire_locked(clock::TimePoint now, std::deque<Entry>& dropped) {
    while (!entries_.empty() && now - entries_.front().kept_at >= limits_.age) {
        bytes_ -= entries_.front().bytes;
        dropped.push_back(std::move(entries_.front()));
        entries_.pop_front();
    }
}

void ResultStore::keep(AgentMessage message) noexcept {
    // Called where a send fails, a queue's destructor among those places: nothing may escape.
    try {
        if (!keeps(message)) return;
        std::string text;
        (void)message.serialize(text);
        const size_t fingerprint = std::hash<std::string>{}(text);
        const std::string kind(message.tag()), id = result_id(message);
        bool kept = false;
        std::deque<std::pair<AgentMessage, DropReason>> dropped;
        std::function<void()> wake;
        {
            std::lock_guard lock(mutex_);
            const auto now = clock_->now();
            Entry entry{std::move(message), text.size(), now, fingerprint};
            if (auto it = handed_.find(fingerprint); it != handed_.end()) {
                entry.kept_at = it->second;
                handed_.erase(it);
            }
            if (now - entry.kept_at >= limits_.age || entry.bytes > limits_.bytes) {
                dropped.emplace_back(std::move(entry.message),
                                     now - entry.kept_at >= limits_.age ? DropReason::age : DropReason::bytes);
            } else {
                // Kept in order of age, so that the oldest are sent, and expire, first.
                auto at = std::upper_bound(entries_.begin(), entries_.end(), entry.kept_at,
                                           [](clock::TimePoint t, const Entry& e) { return t < e.kept_at; });
                bytes_ += entry.bytes;
                entries_.insert(at, std::move(entry));
                kept = true;
                while (bytes_ > limits_.bytes) {
                    bytes_ -= entries_.front().bytes;
                    dropped.emplace_back(std::move(entries_.front().message), DropReason::bytes);
                    entries_.pop_front();
                }
                wake = wake_;
            }
        }
        if (kept) TARQ_DEBUG(kTarget, "kept a result for the next session", {"kind", kind}, {"id", id});
        log_dropped(dropped, limits_);
        if (wake) wake();
    } catch (...) {
        try {
            TARQ_ERROR(kTarget, "a result could not be kept",
                       {"error", logging::display(crashlog::panic_payload_message(std::current_exception()))});
        } catch (...) {
            // Logging failed as well: the result is dropped, as a refused send always was.
        }
    }
}

std::optional<AgentMessage> ResultStore::take() {
    std::deque<Entry> expired;
    std::optional<AgentMessage> taken;
    {
        std::lock_guard lock(mutex_);
        expire_locked(clock_->now(), expired);
        if (!entries_.empty()) {
            Entry& front = entries_.front();
            bytes_ -= front.bytes;
            handed_.emplace(front.fingerprint, front.kept_at);
            taken.emplace(std::move(front.message));
            entries_.pop_front();
        }
    }
    std::deque<std::pair<AgentMessage, DropReason>> dropped;
    for (auto& e : expired) dropped.emplace_back(std::move(e.message), DropReason::age);
    log_dropped(dropped, limits_);
    return taken;
}

void ResultStore::attach(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
    handed_.clear();
}

void ResultStore::detach() {
    std::lock_guard lock(mutex_);
    wake_ = nullptr;
    handed_.clear();
}

size_t ResultStore::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

size_t ResultStore::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

}  // namespace tarq::run
