#include "common/settings.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "tarq/check.hpp"

namespace tarq::settings {
namespace {

bool known(std::string_view name) { return std::find(kNames.begin(), kNames.end(), name) != kNames.end(); }

// Every value ever installed, never freed: a thread may still read the one it found before a test installed another.
// The daemon installs one.
const Settings* keep(Settings value) {
    static std::mutex mutex;
    static std::deque<Settings> kept;
    const std::lock_guard lock(mutex);
    kept.push_back(std::move(value));
    return &kept.back();
}

std::atomic<const Settings*> g_current{nullptr};

}  // namespace

Settings Settings::from_environment() {
    Settings settings;
    for (std::string_view name : kNames)
        if (const char* value = std::getenv(std::string(name).c_str()); value != nullptr)
            settings.values_.emplace(name, value);
    return settings;
}

const char* Settings::get(std::string_view name) const {
    TARQ_CHECK(known(name), "a setting is read that settings::kNames does not list");
    auto it = values_.find(name);
    return it == values_.end() ? nullptr : it->second.c_str();
}

Settings Settings::with(std::string_view name, std::optional<std::string> value) const {
    TARQ_CHECK(known(name), "a setting is made that settings::kNames does not list");
    Settings copy = *this;
    if (value) copy.values_.insert_or_assign(std::string(name), std::move(*value));
    else if (auto it = copy.values_.find(name); it != copy.values_.end()) copy.values_.erase(it);
    return copy;
}

const Settings& current() {
    const Settings* found = g_current.load(std::memory_order_acquire);
    if (found == nullptr) {
        const Settings* read = keep(Settings::from_environment());
        // Another thread's first read may have won; either holds the same environment.
        if (!g_current.compare_exchange_strong(found, read, std::memory_order_acq_rel)) return *found;
        found = read;
    }
    return *found;
}

void install(Settings value) { g_current.store(keep(std::move(value)), std::memory_order_release); }

}  // namespace tarq::settings
