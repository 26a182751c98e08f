// The console user's clipboard through `pbcopy` and `pbpaste`.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tarq/error.hpp"

namespace tarq::clipboard {

// How long either tool may take; a hung one is killed and its request answered with an error.
inline constexpr std::chrono::seconds kClipboardToolDeadline{10};
// The most text read from the clipboard: what an operator's viewer can take in one message without holding up the
// rest of the link. A larger clipboard is refused with kTooLarge.
inline constexpr size_t kMaxTextBytes = 2u << 20;
inline constexpr std::string_view kTooLarge = "the clipboard holds more than 2 MiB of text";

// Runs "pbcopy" with `text` on its standard input. Errors: "spawning pbcopy: {}", "waiting on pbcopy: {}",
// "pbcopy exited with {}", "pbcopy timed out after {}", and "writing to pbcopy: {}" when it exited 0 without
// reading the whole text.
Status set_text(const std::string& text);

// Runs "pbpaste": its output (invalid UTF-8 replaced by U+FFFD), none when it exits non-zero, or the error
// "running pbpaste: {}" when it cannot be run ("pbpaste timed out after {}" when it was stopped), kTooLarge past
// kMaxTextBytes.
Result<std::optional<std::string>> get_text();

}  // namespace tarq::clipboard
