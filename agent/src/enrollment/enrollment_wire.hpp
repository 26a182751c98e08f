// The JSON bodies of the enrollment exchange.
#pragma once

#include <string>
#include <string_view>

#include "config/secret.hpp"
#include "tarq/error.hpp"
#include "tarq/value_sets.hpp"

namespace tarq::enrollment {

struct RedeemRequest {
    std::string code;
    std::string hostname;
    OsFamily os = OsFamily::Macos;
    std::string os_version;
    std::string agent_version;
    std::string support_mode;
};

struct RedeemResponse {
    std::string device_id;
    SecretString device_token;
    std::uint64_t heartbeat_interval_secs = 0;  // checked for presence and type only
};

// One compact JSON object, members in declaration order.
std::string write_redeem_request(const RedeemRequest& request);
// Members in any order, unknown ones skipped; a missing or repeated member, a wrong type or anything but white space
// after the object fails with the reader's text and position.
Result<RedeemResponse> read_redeem_response(std::string_view body);

}  // namespace tarq::enrollment
