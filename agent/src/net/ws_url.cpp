// URL parsing for the WebSocket client: kept apart from the Beast code so it compiles fast.
#include <charconv>

#include "net/ws_client.hpp"

namespace tarq::ws {

Result<Request> parse_request(std::string_view url) {
    Request r;
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return Error("relative URL without a base");
    auto scheme = url.substr(0, scheme_end);
    if (scheme.empty()) return Error("relative URL without a base");
    r.scheme = std::string(scheme);
    r.secure = scheme == "wss";
    auto rest = url.substr(scheme_end + 3);
    auto path_start = rest.find_first_of("/?#");
    auto authority = rest.substr(0, path_start);
    std::string_view target = path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
    if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    if (authority.empty()) return Error("empty host");

    std::string_view host = authority, port;
    if (authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return Error("invalid IPv6 address");
        host = authority.substr(1, close - 1);
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return Error("invalid port number");
            port = after.substr(1);
        }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return Error("empty host");
    if (!port.empty()) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return Error("invalid port number");
    }
    r.host = std::string(host);
    r.port = port.empty() ? (r.secure ? "443" : "80") : std::string(port);
    r.authority = std::string(authority);
    r.target = target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
    return r;
}

}  // namespace tarq::ws
