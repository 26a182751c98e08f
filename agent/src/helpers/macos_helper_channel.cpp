/*
 * Derives the helper's socket path from the uid alone: uid 501 gives a folder named "501" holding
 * the socket.
 */
#include "helpers/macos_helper_channel.hpp"

#include <string>

#include "common/paths.hpp"

namespace tarq::macos_helper {

std::filesystem::path socket_folder(uint32_t uid) {
    return paths::rooted(paths::kDesktopHelperSocketDir) / std::to_string(uid);
}

std::filesystem::path socket_path(uint32_t uid) { return socket_folder(uid) / paths::kDesktopHelperSocketName; }

}  // namespace tarq::macos_helper
