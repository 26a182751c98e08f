// STAND-IN until the remote helper's daemon side lands: the handle the session keeps for a helper-hosted session,
// and the headers of the modules whose interfaces the session calls. Delete it when the remote helper provides it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "common/bounded_queue.hpp"
#include "helpers/helper_process.hpp"
#include "operations/file_transfer.hpp"
#include "maintenance/patch_queue.hpp"
#include "maintenance/ad_hoc.hpp"
#include "maintenance/update.hpp"
#include "tarq/agent_message.hpp"
#include "tarq/error.hpp"
#include "tarq/server_message.hpp"

namespace tarq::remote_helper {
struct HelperHandle {
    bounded_queue::Sender<ServerMessage> sender;
    helper_process::SharedHelperProcess process;
};
}  // namespace tarq::remote_helper
