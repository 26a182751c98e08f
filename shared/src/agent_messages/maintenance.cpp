#include "tarq/agent_messages/maintenance.hpp"

namespace tarq::agent_messages::update_reports {

namespace {
UpdateProgress progress(const Order& order, UpdateStep step, StepStatus status, uint8_t percent,
                        std::string message) {
    UpdateProgress m;
    m.device_id = order.device_id;
    m.attempt_id = order.attempt_id;
    m.build_id = order.build_id;
    m.step = step;
    m.status = status;
    m.message = std::move(message);
    m.progress_percent = percent;
    return m;
}
UpdateResult result(const Order& order, bool success, std::string message) {
    return UpdateResult{order.device_id, order.build_id, success, std::move(message), {}};
}
}  // namespace

UpdateProgress accepted(const Order& order) {
    return progress(order, UpdateStep::Accepted, StepStatus::Succeeded, 5, std::string(accepted_message));
}
UpdateProgress downloading(const Order& order) {
    return progress(order, UpdateStep::Downloading, StepStatus::Running, 20, std::string(downloading_message));
}
UpdateProgress restarting(const Order& order) {
    return progress(order, UpdateStep::Restarting, StepStatus::Running, 85, std::string(restarting_message));
}
UpdateProgress recovery(const Order& order, std::string error_chain) {
    return progress(order, UpdateStep::Recovery, StepStatus::Failed, 100, std::move(error_chain));
}
UpdateResult succeeded(const Order& order) { return result(order, true, std::string(launched_message)); }
UpdateResult failed(const Order& order, std::string error_chain) {
    return result(order, false, std::move(error_chain));
}

}  // namespace tarq::agent_messages::update_reports
