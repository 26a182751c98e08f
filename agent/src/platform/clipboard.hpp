// The console user's clipboard through `pbcopy` and `pbpaste`.
#pragma once

#include <optional>
#include <string>

#include "tarq/error.hpp"

namespace tarq::clipboard {

// Runs "pbcopy" with `text` on its standard input. Errors: "spawning pbcopy: {}", "pbcopy exited with {}".
Status set_text(const std::string& text);

// Runs "pbpaste": its output (invalid UTF-8 replaced by U+FFFD), none when it exits non-zero, or the error
// "running pbpaste: {}" when it cannot be run.
Result<std::optional<std::string>> get_text();

}  // namespace tarq::clipboard
