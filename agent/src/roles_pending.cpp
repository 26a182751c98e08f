// Stand-ins for the entry points of roles.hpp whose modules have not landed.
#include "roles.hpp"

namespace tarq::enrollment {

boost::asio::awaitable<Status> enroll_device(std::string, std::string, std::optional<std::filesystem::path>,
                                             std::string) {
    co_return Error("enroll is not available in this build");
}

}  // namespace tarq::enrollment

namespace tarq::roles {

std::optional<std::string> load_log_filter(const std::filesystem::path&) { return std::nullopt; }

}  // namespace tarq::roles
