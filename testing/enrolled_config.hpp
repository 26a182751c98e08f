// The configuration enrollment leaves for a device: what the tests and the benchmarks start `tarq-agent run` with.
#pragma once

#include <string>
#include <utility>

#include "config/config.hpp"

namespace tarq::testing {

// What enrollment leaves for a device of the server at `server_url`.
inline AgentConfig enrolled_config(std::string server_url, std::string device_id, std::string token = "token-123") {
    AgentConfig config;
    config.server_url = std::move(server_url);
    config.device_id = std::move(device_id);
    config.device_token = SecretString(std::move(token));
    config.agent_version = "0.1.0";
    return config;
}

}  // namespace tarq::testing
