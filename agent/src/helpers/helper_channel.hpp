// The loopback channel between the daemon and a console-session remote helper, as both processes read it.
#pragma once

#include <cstddef>
#include <string_view>

#include "operations/file_transfer.hpp"
#include "platform/clipboard.hpp"

namespace tarq::remote_helper {

// The longest line the helper reads from the daemon: a single-message upload holds a whole file in base64, plus room
// for the message's other members.
inline constexpr size_t kMaxHelperLine = 4 * ((file_transfer::kMaxDownloadBytes + 2) / 3) + (1u << 20);
// The longest clipboard text a helper sends, as its line writes it (escapes included); a longer clipboard is not
// sent, and the operator is told so.
inline constexpr size_t kMaxClipboardLineText = clipboard::kMaxTextBytes;

}  // namespace tarq::remote_helper

namespace tarq::helper_process {

// The token's value on the helper's command line: read it from standard input instead (one line).
inline constexpr std::string_view kTokenFromStdin = "-";

}  // namespace tarq::helper_process
