// The headers of the modules whose interfaces the session calls.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "common/bounded_queue.hpp"
#include "helpers/helper_process.hpp"
#include "helpers/remote_helper.hpp"
#include "operations/file_transfer.hpp"
#include "maintenance/patch_queue.hpp"
#include "maintenance/ad_hoc.hpp"
#include "maintenance/update.hpp"
#include "tarq/agent_message.hpp"
#include "tarq/error.hpp"
#include "tarq/server_message.hpp"
