// The console user's clipboard through `pbcopy` and `pbpaste`.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "tarq/error.hpp"

namespace tarq::clipboard {

// How long either tool may take; a hung one is killed and its request answered with an error.
inline constexpr std::chrono::seconds kClipboardToolDeadline{10};

// Runs "pbcopy" with `text` on its standard input. Errors: "spawning pbcopy: {}", "waiting on pbcopy: {}",
// "pbcopy exited with {}", "pbcopy timed out after {}", and "writing to pbcopy: {}" when it exited 0 without
// reading the whole text.
Status set_text(const std::string& text);

// Runs "pbpaste": its output (invalid UTF-8 replaced by U+FFFD), none when it exits non-zero, or the error
// "running pbpaste: {}" when it cannot be run ("pbpaste timed out after {}", "pbpaste standard output over {}
// bytes" when it was stopped).
Result<std::optional<std::string>> get_text();

}  // namespace tarq::clipboard
