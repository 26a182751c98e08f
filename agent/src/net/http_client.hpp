// One HTTP(S) request with one deadline for the whole exchange. TLS verifies the peer certificate against the system
// trust store (or the standard OpenSSL variables SSL_CERT_FILE / SSL_CERT_DIR) and the host name, and sends SNI.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tarq/error.hpp"

namespace tarq::http_client {

struct HttpResponse {
    unsigned status = 0;
    std::string reason;                // the standard reason phrase of `status` ("Forbidden"), empty if none
    std::string body;                  // as far as it was read
    std::optional<Error> body_error;   // set when the body could not be read whole (deadline, closed connection)
};

// POSTs `body` with Content-Type application/json to an absolute http or https URL. The error (bad URL, connect,
// TLS, deadline before the response head) has no context of its own; callers name the request.
Result<HttpResponse> post_json(std::string_view url, std::string_view body, std::chrono::milliseconds timeout);

// Receives a body piece by piece as it arrives; an error stops the exchange and becomes its `body_error`.
using BodySink = std::function<Status(std::string_view piece)>;

// GETs an absolute http or https URL, handing the body to `sink` as it arrives instead of keeping it (`body` stays
// empty). Only a 2xx answer's body is read; for any other status the exchange ends after the head. The deadline
// covers the whole exchange, body included; errors as for `post_json`.
Result<HttpResponse> get_streamed(std::string_view url, std::chrono::milliseconds timeout, const BodySink& sink);

}  // namespace tarq::http_client
