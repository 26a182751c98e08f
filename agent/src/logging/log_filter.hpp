// Filter directives: which events pass, by target and level.
//
// Grammar: directives separated by ",", blanks around each ignored, empty ones skipped; at least one is required.
//   LEVEL            the level for every target no other directive names
//   TARGET=LEVEL     the level for TARGET and every target below it (TARGET::...)
//   TARGET           the same with level trace
// LEVEL is off, error, warn, info, debug or trace (any case); TARGET is letters, digits and "_", ":", "-", ".".
// The longest matching TARGET decides; without a matching directive or a bare LEVEL an event is dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.hpp"

namespace tarq::logging {

inline constexpr std::string_view kDefaultFilter = "info,tarq_agent=info";
// The environment variable that overrides every other filter source.
inline constexpr const char* kFilterEnvVar = "TARQ_LOG";

class Filter {
public:
    // None when `text` is not a valid directive list.
    static std::optional<Filter> parse(std::string_view text);

    bool enabled(Level level, std::string_view target) const;
    Level max_level() const;
    // True when a directive is for `target` itself or a target below it: asked for by name, not only through a
    // parent target or the bare level.
    bool names(std::string_view target) const;

private:
    struct Directive {
        std::string target;  // empty: the bare level
        uint8_t level;       // 0 is off, else a Level value
    };
    std::vector<Directive> directives_;  // longest target first
};

// The directives of `text` whose level is no level's name, as written (trimmed): a bare word that is none ("debgu",
// read as a target at trace, which leaves every other target silent) and a TARGET=WORD whose WORD is none (which
// makes the whole list invalid). At most kMaxLevellessShown, each at most kMaxDirectiveShown bytes.
inline constexpr size_t kMaxLevellessShown = 16;
inline constexpr size_t kMaxDirectiveShown = 256;
std::vector<std::string> levelless_directives(std::string_view text);

// Start-up's choice: the environment value when valid, else the configuration's when valid, else the default.
Filter choose_filter(const char* env_value, const std::optional<std::string>& config_value);

}  // namespace tarq::logging
