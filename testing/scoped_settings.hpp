// The agent's settings as one test needs them, built from those in force with a few changed, and the previous ones
// back when the test ends. The process's environment is left alone: nothing another thread reads changes under it.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/settings.hpp"

namespace tarq::testing {

class ScopedSettings {
public:
    // Each name set to its value, or unset for nullopt.
    using Change = std::pair<std::string_view, std::optional<std::string>>;

    explicit ScopedSettings(std::initializer_list<Change> changes) : previous_(settings::current()) {
        settings::Settings next = previous_;
        for (const auto& [name, value] : changes) next = next.with(name, value);
        settings::install(std::move(next));
    }
    ScopedSettings(std::string_view name, std::optional<std::string> value)
        : ScopedSettings({Change{name, std::move(value)}}) {}
    ~ScopedSettings() { settings::install(previous_); }
    ScopedSettings(const ScopedSettings&) = delete;
    ScopedSettings& operator=(const ScopedSettings&) = delete;

private:
    settings::Settings previous_;
};

}  // namespace tarq::testing
