// The STUN server a WebRTC session gathers through. webrtcbin holds a single one, a request may list several, and
// a first host that is blocked must not cost the session its server-reflexive candidates when a later one answers.
//
//   auto picked = co_await webrtc::first_answering_stun(ice.stun_listed);   // index into the list, or none
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarq::webrtc {

// How long the set-up waits for the listed STUN servers to answer; the first binding request is sent again after
// `kStunRetransmitAfter`, once, for a lost datagram.
inline constexpr std::chrono::milliseconds kStunProbeDeadline{600};
inline constexpr std::chrono::milliseconds kStunRetransmitAfter{200};

// Host and port of a "stun://host:port" URI (as to_webrtcbin_ice_servers writes them; brackets of an IPv6 host are
// dropped, a missing port is 3478); none for another scheme or no host.
struct StunAddress {
    std::string host;
    std::string port;
};
std::optional<StunAddress> stun_address(std::string_view uri);

// Sends a binding request to every URI at once and gives the index of the first listed that resolves and answers
// with a binding success before `deadline` (without waiting on later ones once it is known); none when none does.
boost::asio::awaitable<std::optional<size_t>> first_answering_stun(std::vector<std::string> uris,
                                                                  std::chrono::milliseconds deadline = kStunProbeDeadline);

}  // namespace tarq::webrtc
