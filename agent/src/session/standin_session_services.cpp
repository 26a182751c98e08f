// STAND-IN bodies for standin_session_services.hpp. Delete with it.
#include "session/standin_session_services.hpp"

namespace tarq::update {
void remove_stale_artifact() {}
}  // namespace tarq::update

namespace tarq::patch_queue {
boost::asio::awaitable<void> resume_after_restart(std::string, bounded_queue::Sender<AgentMessage>) { co_return; }
}  // namespace tarq::patch_queue

namespace tarq::run {
boost::asio::awaitable<void> ad_hoc_watcher(std::shared_ptr<std::atomic<bool>>, bounded_queue::Sender<AgentMessage>,
                                            std::string, std::filesystem::path) {
    co_return;
}
}  // namespace tarq::run
