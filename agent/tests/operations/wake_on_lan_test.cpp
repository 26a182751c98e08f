// The magic packet and its send, received on a socket of the test's own on 127.0.0.1.
#include <gtest/gtest.h>

#include <optional>

#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "operations/wake_on_lan.hpp"
#include "testing/scoped_settings.hpp"

namespace tarq::run {
namespace {

// Six 0xFF bytes, then the address sixteen times: 6 + 16 * 6 = 102 bytes. It is built here without
// magic_packet, so the two can be compared.
MagicPacket expected_packet(std::array<uint8_t, 6> mac) {
    MagicPacket p{};
    for (size_t i = 0; i < 6; ++i) p[i] = 0xFF;
    for (size_t rep = 0; rep < 16; ++rep)
        for (size_t i = 0; i < 6; ++i) p[6 + rep * 6 + i] = mac[i];
    return p;
}

TEST(MagicPacket, EverySeparatorAndCaseGivesTheSamePacket) {
    const auto want = expected_packet({0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0xef});
    // Whatever is not a hex digit is skipped, so even the address with "zz" in it has its twelve
    // digits left.
    for (const char* mac : {"00:1a:2b:3c:4d:ef", "00-1A-2B-3C-4D-EF", "001a.2b3c.4def", "001A2B3C4DEF",
                            " 00 1a 2b 3c 4d ef ", "00:1a:2b:3c:4d:zz:ef"}) {
        auto packet = magic_packet(mac);
        ASSERT_TRUE(packet.ok()) << mac;
        EXPECT_EQ(*packet, want) << mac;
    }
    EXPECT_EQ(want.size(), 102u);
    EXPECT_EQ(want[101], 0xef);
}

// The inputs hold 11, 13 and twice no hex digits. The error repeats the address as it was given.
TEST(MagicPacket, OnlyTwelveDigitsAreAccepted) {
    for (const char* mac : {"00:1a:2b:3c:4d:e", "00:1a:2b:3c:4d:ef:0", "", "zz:zz:zz:zz:zz:zz"}) {
        auto packet = magic_packet(mac);
        ASSERT_FALSE(packet.ok()) << mac;
        EXPECT_EQ(packet.error().chain_text(), std::string("invalid MAC address: ") + mac);
    }
    EXPECT_EQ(mac_hex_digits("g0-1:Fx"), "01F");
}

// A UDP socket on the loopback address that stands in for the network the packet would go to.
class Receiver {
public:
    Receiver() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is left at 0, so the kernel picks a free one, and getsockname reads it back for
        // target().
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // 200,000 microseconds: receive() gives up after 0.2 seconds, so a test can check that
        // nothing arrives.
        timeval tv{0, 200'000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Receiver() { ::close(fd_); }
    std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string receive() {
        // Larger than the 102 bytes expected, so a packet that is too long would show.
        char buf[512];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // A timeout gives an empty string, as does an error.
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

class SendWakeOnLan : public ::testing::Test {
protected:
    Receiver receiver;
    // Optional, because the target is known only once the receiver has its port, and a test may
    // change it midway.
    std::optional<tarq::testing::ScopedSettings> target;
    void aim_at(std::string where) { target.emplace(kWolTargetEnv, std::move(where)); }
};

TEST_F(SendWakeOnLan, OnePacketReachesTheTarget) {
    aim_at(receiver.target());
    ASSERT_TRUE(send_wake_on_lan("pc", "01:02:03:04:05:06").ok());
    auto want = expected_packet({1, 2, 3, 4, 5, 6});
    EXPECT_EQ(receiver.receive(), std::string(want.begin(), want.end()));
    EXPECT_EQ(receiver.receive(), "");  // once, no repetition
}

TEST_F(SendWakeOnLan, ErrorsAndTheirResultTexts) {
    aim_at(receiver.target());
    auto bad_mac = send_wake_on_lan("pc", "01:02");
    ASSERT_FALSE(bad_mac.ok());
    // The address is checked before anything is sent.
    EXPECT_EQ(receiver.receive(), "");
    EXPECT_EQ(wake_on_lan_message("pc", "01:02", bad_mac), "WoL failed for pc (MAC 01:02): invalid MAC address: 01:02");

    target.reset();
    aim_at("no-port-here");
    auto bad_target = send_wake_on_lan("pc", "010203040506");
    ASSERT_FALSE(bad_target.ok());
    // The outermost text names the step that failed; the cause stays further down the chain.
    EXPECT_EQ(bad_target.error().outermost(), "sending magic packet for pc");
    // Only the outermost text reaches the result.
    EXPECT_EQ(wake_on_lan_message("pc", "010203040506", bad_target),
              "WoL failed for pc (MAC 010203040506): sending magic packet for pc");
    // A default Status means success, and the message takes the name and address as given.
    EXPECT_EQ(wake_on_lan_message("pc", "m", Status{}), "Magic packet sent to pc (MAC m)");
}

}  // namespace
}  // namespace tarq::run
