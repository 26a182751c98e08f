#include "net/url.hpp"

#include <algorithm>
#include <cctype>

namespace tarq::url {
namespace {

constexpr std::string_view kSchemeEnd = "://";
constexpr size_t kMaxPortDigits = 5;
constexpr unsigned kMaxPort = 65535;

bool is_scheme(std::string_view s) {
    auto ok = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; };
    return !s.empty() && std::isalpha(static_cast<unsigned char>(s.front())) && std::all_of(s.begin(), s.end(), ok);
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool valid_port(std::string_view port) {
    if (port.size() > kMaxPortDigits) return false;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= kMaxPort;
}

}  // namespace

std::string scheme_of(std::string_view text) {
    const auto end = text.find(kSchemeEnd);
    if (end == std::string_view::npos || !is_scheme(text.substr(0, end))) return {};
    return lower(text.substr(0, end));
}

Result<Url> read(std::string_view text) {
    Url url;
    url.scheme = scheme_of(text);
    if (url.scheme.empty()) return Error("relative URL without a base");
    url.secure = url.scheme == "https" || url.scheme == "wss";
    const auto rest = text.substr(text.find(kSchemeEnd) + kSchemeEnd.size());
    const auto path_at = rest.find_first_of("/?#");
    auto authority = rest.substr(0, path_at);
    std::string_view target = path_at == std::string_view::npos ? std::string_view{} : rest.substr(path_at);
    target = target.substr(0, target.find('#'));
    // User info ("user:password@") names no host and is sent to no one.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    std::string_view host = authority, port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return Error("invalid IPv6 address");
        host = authority.substr(1, close - 1);
        const auto after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':') return Error("invalid IPv6 address");
        if (!after.empty()) port = after.substr(1);
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return Error("empty host");
    if (!valid_port(port)) return Error("invalid port number");
    url.host = std::string(host);
    url.port = port.empty() ? (url.secure ? "443" : "80") : std::string(port);
    url.authority = std::string(authority);
    url.target = target.starts_with('/') ? std::string(target) : "/" + std::string(target);
    return url;
}

std::string join(std::string_view base, std::string_view path) {
    // The path runs from the authority's end to the query or fragment; without a scheme, the whole text is the path.
    size_t path_start = 0, path_end = base.size();
    if (!scheme_of(base).empty()) {
        const size_t authority = base.find(kSchemeEnd) + kSchemeEnd.size();
        path_start = std::min(base.find_first_of("/?#", authority), base.size());
        path_end = std::min(base.find_first_of("?#", path_start), base.size());
    }
    std::string_view head = base.substr(0, path_end);
    while (head.size() > path_start && head.back() == '/') head.remove_suffix(1);
    std::string out(head);
    out += path;
    out += base.substr(path_end);
    return out;
}

}  // namespace tarq::url
