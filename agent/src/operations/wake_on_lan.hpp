// Wake-on-LAN: one magic packet (six 0xFF bytes, then the MAC sixteen times) broadcast over UDP.
//
// TARQ_WOL_TARGET ("address:port") replaces the broadcast destination when set, so that tests receive the packet
// on a socket of their own on 127.0.0.1 and nothing leaves the machine.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tarq/error.hpp"

namespace tarq::run {

inline constexpr std::string_view kWolTargetEnv = "TARQ_WOL_TARGET";
inline constexpr std::string_view kWolDestination = "255.255.255.255:9";
inline constexpr size_t kMacDigits = 12;
inline constexpr size_t kMagicPacketSize = 102;

using MagicPacket = std::array<uint8_t, kMagicPacketSize>;

// The ASCII hexadecimal digits of `text` in their order; every other character dropped.
std::string mac_hex_digits(std::string_view text);

// The packet for `mac`, or "invalid MAC address: {mac}" when it does not hold exactly 12 hexadecimal digits.
Result<MagicPacket> magic_packet(std::string_view mac);

// Sends the packet once. Blocking; returns when the datagram has been handed to the system.
Status send_wake_on_lan(const std::string& target_device_id, const std::string& mac);

// The result text: "Magic packet sent to {} (MAC {})", or "WoL failed for {} (MAC {}): {}" with the error's
// outermost text only.
std::string wake_on_lan_message(const std::string& target_device_id, const std::string& mac, const Status& sent);

}  // namespace tarq::run
