// STAND-IN bodies for standin_session_services.hpp. Delete with it.
#include "session/standin_session_services.hpp"

namespace tarq::update {
void remove_stale_artifact() {}
}  // namespace tarq::update

namespace tarq::run {
boost::asio::awaitable<void> ad_hoc_watcher(std::shared_ptr<std::atomic<bool>>, bounded_queue::Sender<AgentMessage>,
                                            std::string, std::filesystem::path) {
    co_return;
}
}  // namespace tarq::run
