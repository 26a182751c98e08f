/*
 * Converts the enrollment request to JSON and the server's reply back to a record, using private
 * wire structs that name the members. Reading parses the body into a tree, decodes the record from
 * it, then moves the token into a SecretString; the tree's strings and the intermediate token are
 * zeroed on the way.
 */
#include "enrollment/enrollment_wire.hpp"

#include "tarq/wire/describe.hpp"
#include "tarq/wire/json.hpp"

namespace tarq::enrollment {
namespace {

// Wire descriptions kept beside the plain records, so the token type of the response stays a SecretString.
struct RequestWire {
    std::string code, hostname;
    OsFamily os = OsFamily::Macos;
    std::string os_version, agent_version, support_mode;
    static constexpr std::string_view wire_name = "RedeemRequest";
    static constexpr auto wire_fields() {
        return std::tuple{wire::req("code", &RequestWire::code), wire::req("hostname", &RequestWire::hostname),
                          wire::req("os", &RequestWire::os), wire::req("os_version", &RequestWire::os_version),
                          wire::req("agent_version", &RequestWire::agent_version),
                          wire::req("support_mode", &RequestWire::support_mode)};
    }
};

struct ResponseWire {
    std::string device_id, device_token;
    std::uint64_t heartbeat_interval_secs = 0;
    static constexpr std::string_view wire_name = "RedeemResponse";
    static constexpr auto wire_fields() {
        return std::tuple{wire::req("device_id", &ResponseWire::device_id),
                          wire::req("device_token", &ResponseWire::device_token),
                          wire::req("heartbeat_interval_secs", &ResponseWire::heartbeat_interval_secs)};
    }
};

// Zeroes every string in a parsed tree: the response holds the token.
void wipe_strings(wire::Value& v) {
    if (v.is_string()) wipe(v.as_string());
    else if (v.is_array())
        for (auto& e : v.as_array()) wipe_strings(e);
    else if (v.is_object())
        for (auto& [k, e] : v.as_object()) wipe_strings(e);
}

}  // namespace

std::string write_redeem_request(const RedeemRequest& request) {
    // Filled by position, so the order must match RequestWire's declarations; all but `os` are
    // strings, and a swapped pair of them would still compile.
    RequestWire w{request.code, request.hostname, request.os, request.os_version, request.agent_version,
                  request.support_mode};
    std::string out;
    wire::write_record(out, w);
    return out;
}

Result<RedeemResponse> read_redeem_response(std::string_view body) {
    wire::Reader reader(body);
    auto value = reader.read_value();
    if (!value.ok()) return std::move(value).error();
    auto record = wire::Codec<ResponseWire>::read(*value);
    // Done before the error check, so that a reply that fails to decode is zeroed too.
    wipe_strings(*value);
    if (!record.ok()) return reader.error_here(record.error().message());
    RedeemResponse out{record->device_id, SecretString(std::move(record->device_token)),
                       record->heartbeat_interval_secs};
    // The move above may leave a short token's characters behind in the source string.
    wipe(record->device_token);
    // Trailing text is checked last; on failure `out` is destroyed and wipes its token.
    if (auto end = reader.expect_end(); !end.ok()) return std::move(end).error();
    return out;
}

}  // namespace tarq::enrollment
