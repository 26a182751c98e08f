// The `enroll` role: redeem a one-shot enrollment code at the server and write the configuration and the token.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tarq/error.hpp"

namespace tarq::enrollment {

// One deadline for the whole exchange: connection, TLS, request, response and body.
inline constexpr std::chrono::milliseconds kRedeemTimeout{15000};

struct EnrollOptions {
    std::string server;                           // --server, the base URL as typed
    std::string code;                             // --code
    std::optional<std::filesystem::path> config;  // --config; absent: the default configuration path
    std::string support_mode = "persistent";      // --support-mode; exactly "ad_hoc" selects ad-hoc
    std::chrono::milliseconds timeout = kRedeemTimeout;
};

// Enrolls the device. Blocks until done (it runs its own HTTP exchange); on success the configuration file and the
// keychain item are written and "enrolled as device {}\nconfig: {}\n\n" is printed on standard output.
Status enroll_device(const EnrollOptions& options);

// The `enroll` role as start-up runs it on the runtime: the same, with the shipped deadline. `support_mode` is the
// option's text as given ("persistent" by default).
boost::asio::awaitable<Status> enroll_device(std::string server, std::string code,
                                             std::optional<std::filesystem::path> config, std::string support_mode);

}  // namespace tarq::enrollment
