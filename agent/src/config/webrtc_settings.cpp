/*
 * Turns the raw text of three settings into values for the WebRTC transport, looking the setting
 * up on each call and treating a null result as unset.
 */
#include "config/webrtc_settings.hpp"

#include <cstdlib>

#include "common/settings.hpp"

namespace tarq::config {

std::optional<std::string> webrtc_stun_host(std::string_view stock_host) {
    const char* value = settings::current().get(kWebrtcStunHostEnv);
    // Unset and empty differ: unset yields the stock host, while an empty value yields no host.
    if (value == nullptr) return std::string(stock_host);
    std::string host = value;
    if (host.empty() || host == "none") return std::nullopt;
    return host;
}

std::vector<std::string> webrtc_ice_addresses() {
    std::vector<std::string> out;
    const char* value = settings::current().get(kWebrtcIceAddressesEnv);
    if (value == nullptr) return out;
    std::string_view rest = value;
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        // Without a comma, `npos` as the length takes all that is left.
        std::string_view item = rest.substr(0, comma);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        // Blank items are dropped, so "a, ,b," gives a and b. The addresses themselves are not
        // checked.
        if (!item.empty()) out.emplace_back(item);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

std::optional<std::string> webrtc_dropped_promise() {
    const char* value = settings::current().get(kWebrtcDropPromiseEnv);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

}  // namespace tarq::config
