#include "run.hpp"

namespace tarq::run {

boost::asio::awaitable<Status> run_agent(std::optional<std::filesystem::path>) {
    co_return Error("run is not available in this build");
}

}  // namespace tarq::run
