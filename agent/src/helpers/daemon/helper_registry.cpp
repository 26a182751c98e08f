#include "helpers/daemon/helper_registry.hpp"

#include "tarq/check.hpp"

namespace tarq::run {
namespace {

ServerMessage ice_message(const std::string& session_id, BufferedIceCandidate c) {
    return ServerMessage{ServerMessage::RemoteDesktopIce{session_id, std::move(c.candidate), std::move(c.sdp_mid),
                                                         c.sdp_m_line_index}};
}

}  // namespace

bool HelperRegistry::latest_locked(const std::string& session_id, uint64_t turn) const {
    auto it = latest_.find(session_id);
    return it != latest_.end() && it->second == turn;
}

std::optional<HelperRegistry::Handle> HelperRegistry::take_for_replacement_locked(const std::string& session_id) {
    auto it = helpers_.find(session_id);
    if (it == helpers_.end()) return std::nullopt;
    Handle earlier = std::move(it->second);
    helpers_.erase(it);
    if (earlier.fate) earlier.fate->replaced.store(true);
    return earlier;
}

HelperRegistry::Begun HelperRegistry::begin_start(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    Begun begun{++issued_, take_for_replacement_locked(session_id)};
    latest_.insert_or_assign(session_id, begun.turn);
    (void)closes_.take(session_id);
    return begun;
}

std::optional<HelperRegistry::HandOver> HelperRegistry::route(const std::string& session_id) const {
    std::lock_guard lock(mutex_);
    auto it = helpers_.find(session_id);
    if (it == helpers_.end()) return std::nullopt;
    return it->second.sender;
}

bool HelperRegistry::hosts(const std::string& session_id) const {
    std::lock_guard lock(mutex_);
    return helpers_.contains(session_id);
}

std::variant<HelperRegistry::HandOver, HelperRegistry::IceHeld> HelperRegistry::route_ice(
    const std::string& session_id, BufferedIceCandidate& candidate) {
    std::lock_guard lock(mutex_);
    if (auto it = helpers_.find(session_id); it != helpers_.end()) return it->second.sender;
    return ice_.hold(session_id, std::move(candidate)) ? IceHeld::held : IceHeld::full;
}

HelperRegistry::Closing HelperRegistry::close(const std::string& session_id, CloseReason reason) {
    std::lock_guard lock(mutex_);
    if (auto it = helpers_.find(session_id); it != helpers_.end()) {
        Closing closing{std::move(it->second)};
        helpers_.erase(it);
        return closing;
    }
    return Closing{std::nullopt, !closes_.hold(session_id, reason)};
}

std::optional<HelperRegistry::Handle> HelperRegistry::take(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    auto it = helpers_.find(session_id);
    if (it == helpers_.end()) return std::nullopt;
    Handle handle = std::move(it->second);
    helpers_.erase(it);
    return handle;
}

HelperRegistry::Finished HelperRegistry::finish_start(Handle handle, const std::string& session_id, uint64_t turn) {
    using Outcome = Finished::Outcome;
    std::lock_guard lock(mutex_);
    if (!latest_locked(session_id, turn)) return Finished{Outcome::overtaken, std::nullopt, 0, std::move(handle)};
    // Either way the start is over: a later request for the id is a new session.
    latest_.erase(session_id);
    std::vector<BufferedIceCandidate> candidates = ice_.take(session_id);
    if (auto close = closes_.take(session_id)) return Finished{Outcome::closed, close, 0, std::move(handle)};
    // Handing over never waits for the helper, and nothing can reach it before its entry exists.
    for (auto& c : candidates) (void)handle.sender.give(ice_message(session_id, std::move(c)));
    const size_t replayed = candidates.size();
    // The reader runs on the start task's strand: it cannot queue the close between this look and the entry.
    if (handle.fate && handle.fate->close_queued.load())
        return Finished{Outcome::gone, std::nullopt, replayed, std::move(handle)};
    // Every start takes the session's helper out as it begins, and only the latest start enters one.
    const bool entered = helpers_.try_emplace(session_id, std::move(handle)).second;
    TARQ_CHECK(entered, "a session's latest start finds no helper entered for it");
    return Finished{Outcome::registered, std::nullopt, replayed, std::nullopt};
}

HelperRegistry::Abandoned HelperRegistry::abandon_start(const std::string& session_id, uint64_t turn) {
    std::lock_guard lock(mutex_);
    if (!latest_locked(session_id, turn)) return Abandoned{true, std::nullopt};
    latest_.erase(session_id);
    (void)closes_.take(session_id);
    (void)ice_.take(session_id);
    return Abandoned{false, take_for_replacement_locked(session_id)};
}

std::optional<HelperRegistry::Handle> HelperRegistry::pass_close(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    auto it = helpers_.find(session_id);
    if (it == helpers_.end() || (it->second.fate && !it->second.fate->close_queued.load())) return std::nullopt;
    Handle handle = std::move(it->second);
    helpers_.erase(it);
    return handle;
}

std::unordered_map<std::string, HelperRegistry::Handle> HelperRegistry::take_all() {
    std::lock_guard lock(mutex_);
    std::unordered_map<std::string, Handle> all;
    all.swap(helpers_);
    return all;
}

std::optional<CloseReason> HelperRegistry::held_close(const std::string& session_id) const {
    std::lock_guard lock(mutex_);
    return closes_.held(session_id);
}

size_t HelperRegistry::held_candidates(const std::string& session_id) const {
    std::lock_guard lock(mutex_);
    return ice_.count(session_id);
}

size_t HelperRegistry::held_ice_bytes() const {
    std::lock_guard lock(mutex_);
    return ice_.bytes();
}

bool HelperRegistry::holds_nothing_back() const {
    std::lock_guard lock(mutex_);
    return closes_.empty() && ice_.empty();
}

bool HelperRegistry::starting(const std::string& session_id) const {
    std::lock_guard lock(mutex_);
    return latest_.contains(session_id);
}

}  // namespace tarq::run
