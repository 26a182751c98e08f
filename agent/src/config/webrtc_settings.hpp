// The WebRTC transport's settings, read from the helper's environment (the remote helper loads no configuration
// file): where an empty ICE server list falls back to, and which local addresses ICE may gather on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarq::config {

// The host of the STUN server used when a request lists no ICE servers; "none" (or empty) uses no server at all,
// which keeps tests and `make run` on the machine.
inline constexpr std::string_view kWebrtcStunHostEnv = "TARQ_WEBRTC_STUN_HOST";
// A comma-separated list of local IP addresses ICE gathers candidates on; unset gathers on every interface.
inline constexpr std::string_view kWebrtcIceAddressesEnv = "TARQ_WEBRTC_ICE_ADDRESSES";

// Tests only: the webrtcbin signal ("set-remote-description", "create-answer" or "set-local-description") whose
// promise is freed unanswered, as GStreamer frees one whose pipeline is taken down in mid-negotiation.
inline constexpr std::string_view kWebrtcDropPromiseEnv = "TARQ_WEBRTC_DROP_PROMISE";

// The STUN host: the setting's value, `stock_host` when unset, none for "none" or empty.
std::optional<std::string> webrtc_stun_host(std::string_view stock_host);
// The addresses ICE may use; empty means all.
std::vector<std::string> webrtc_ice_addresses();
// The signal named by the test setting, if any.
std::optional<std::string> webrtc_dropped_promise();

}  // namespace tarq::config
