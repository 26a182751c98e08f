// Environment variables for the children a test starts, which inherit them. A variable the agent reads
// (settings::kNames) is set in the agent's installed settings too, as the daemon reads its environment at start; a
// test of code in this process alone uses ScopedSettings and leaves the environment alone.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/settings.hpp"

namespace tarq::testing {

// Sets `name` to `value`, or unsets it for nullptr.
inline void set_env(const char* name, const char* value) {
    if (value != nullptr) ::setenv(name, value, 1); else ::unsetenv(name);
    if (std::find(settings::kNames.begin(), settings::kNames.end(), std::string_view(name)) != settings::kNames.end())
        settings::install(settings::current().with(name, value ? std::optional<std::string>(value) : std::nullopt));
}

// Sets a variable for a test and restores what was there when the test ends.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* v = std::getenv(name)) saved_ = v;
        set_env(name, value.c_str());
    }
    ~ScopedEnv() { set_env(name_, saved_ ? saved_->c_str() : nullptr); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> saved_;
};

}  // namespace tarq::testing
