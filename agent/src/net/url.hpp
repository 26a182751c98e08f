// The one reader of the server's URLs: enrollment's and the downloads' HTTP requests and the session's WebSocket take
// a URL apart here, by the same rules, so a URL that enrolls is a URL that connects.
//
//   auto url = url::read("HTTPS://user@[::1]:8443/base?x=1#top");
//   // scheme "https", secure, host "::1", port "8443", authority "[::1]:8443", target "/base?x=1"
//   url::join("http://h/base//?x=1", "/api/agents/connect");   // "http://h/base/api/agents/connect?x=1"
#pragma once

#include <string>
#include <string_view>

#include "tarq/error.hpp"

namespace tarq::url {

struct Url {
    std::string scheme;     // in lower case: schemes are case-insensitive ("HTTP" is "http")
    bool secure = false;    // https or wss
    std::string host;       // without the brackets of an IPv6 literal
    std::string port;       // as written, else 443 when secure and 80 otherwise
    std::string authority;  // the host and port as written, without user info: the Host header
    std::string target;     // the path and query, "/" at least; never the fragment
};

// Any scheme is taken apart; the caller refuses those it cannot speak. Fails, with the reason as its text, when the
// text is not an absolute URL or its host or port is not one.
Result<Url> read(std::string_view text);

// `base` with every trailing "/" of its path removed and `path` appended to the path, ahead of the query (and
// fragment) when it has one; a text with no "scheme://" gets `path` appended at its end, and fails later in `read`.
std::string join(std::string_view base, std::string_view path);

// The scheme of `text` in lower case, or empty when it has none.
std::string scheme_of(std::string_view text);

}  // namespace tarq::url
