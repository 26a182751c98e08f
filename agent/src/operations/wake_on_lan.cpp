/*
 * Wakes a machine by building a magic packet from the text of its MAC address and sending it as
 * one UDP datagram. send_wake_on_lan checks the MAC before it opens a socket, then binds, allows
 * broadcast, resolves the destination and sends; the first failure ends the attempt.
 * wake_on_lan_message turns the resulting status into the text to report.
 */
#include "operations/wake_on_lan.hpp"

#include <cerrno>
#include <cstdlib>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/settings.hpp"

namespace tarq::run {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // The negative result marks a character that is no hex digit; mac_hex_digits relies on it to
    // drop separators.
    return -1;
}

// Closes the descriptor on every return path of send_wake_on_lan. Copying is deleted because two
// owners would close the same number twice.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// The first IPv4 address of a numeric "address:port".
Result<sockaddr_in> resolve(std::string_view address_port) {
    auto colon = address_port.rfind(':');
    if (colon == std::string_view::npos)
        return Error("invalid address \"" + std::string(address_port) + "\": expected address:port");
    std::string host(address_port.substr(0, colon)), port(address_port.substr(colon + 1));
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    // Both parts must be numeric, so no name service is asked and the call does not wait on the
    // network.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
        return Error("resolving \"" + std::string(address_port) + "\": " + ::gai_strerror(rc));
    // The address is copied out before the list is freed. The cast holds because the hints ask for
    // AF_INET results.
    sockaddr_in addr = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    ::freeaddrinfo(found);
    return addr;
}

std::string destination() {
    const char* target = settings::current().get(kWolTargetEnv);
    // A variable that is set but empty counts as unset.
    return target != nullptr && *target != '\0' ? std::string(target) : std::string(kWolDestination);
}

}  // namespace

std::string mac_hex_digits(std::string_view text) {
    std::string digits;
    for (char c : text)
        if (hex_value(c) >= 0) digits += c;
    return digits;
}

Result<MagicPacket> magic_packet(std::string_view mac) {
    const std::string digits = mac_hex_digits(mac);
    // What counts is the number of digits left, not the separators: "AA-BB-CC-DD-EE-FF" and
    // "aabbccddeeff" are both accepted.
    if (digits.size() != kMacDigits) return Error("invalid MAC address: " + std::string(mac));
    std::array<uint8_t, 6> bytes{};
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(hex_value(digits[2 * i]) * 16 + hex_value(digits[2 * i + 1]));
    MagicPacket packet{};
    for (size_t i = 0; i < 6; ++i) packet[i] = 0xFF;
    // After the six 0xFF bytes the address repeats until the packet is full: index 6 takes byte 0,
    // index 11 byte 5, and index 12 starts again at byte 0.
    for (size_t i = 6; i < packet.size(); ++i) packet[i] = bytes[(i - 6) % 6];
    return packet;
}

Status send_wake_on_lan(const std::string& target_device_id, const std::string& mac) {
    TARQ_TRY_ASSIGN(MagicPacket packet, magic_packet(mac));

    Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.fd() < 0) return Error::from_errno(errno).context("binding UDP socket for WoL");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 lets the system pick a free local port.
    local.sin_port = 0;
    if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        return Error::from_errno(errno).context("binding UDP socket for WoL");
    int on = 1;
    // Without this option the system refuses to send to a broadcast address.
    if (::setsockopt(socket.fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
        return Error::from_errno(errno).context("enabling SO_BROADCAST for WoL");

    const std::string sending = "sending magic packet for " + target_device_id;
    auto to = resolve(destination());
    if (!to.ok()) return std::move(to).error().context(sending);
    // Success means that the system has taken the datagram; nothing comes back to tell whether the
    // machine woke.
    if (::sendto(socket.fd(), packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&*to), sizeof *to) < 0)
        return Error::from_errno(errno).context(sending);
    return {};
}

std::string wake_on_lan_message(const std::string& target_device_id, const std::string& mac, const Status& sent) {
    if (sent.ok()) return "Magic packet sent to " + target_device_id + " (MAC " + mac + ")";
    return "WoL failed for " + target_device_id + " (MAC " + mac + "): " + sent.error().outermost();
}

}  // namespace tarq::run
