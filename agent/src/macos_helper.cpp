/*
 * Completes at once with an error whenever the role is awaited.
 */
#include "macos_helper.hpp"

namespace tarq::macos_helper {

boost::asio::awaitable<Status> run_desktop_helper() {
    co_return Error("macos-desktop-helper is not available in this build");
}

}  // namespace tarq::macos_helper
