/*
 * Answers the remote-helper role with an error once awaited, ignoring all three arguments.
 */
#include "helpers/remote_helper.hpp"

namespace tarq::remote_helper {

boost::asio::awaitable<Status> run_remote_helper(std::string, std::string, std::string) {
    co_return Error("remote-helper is not available in this build");
}

}  // namespace tarq::remote_helper
