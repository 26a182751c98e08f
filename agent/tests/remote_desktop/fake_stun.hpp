// STUN servers on 127.0.0.1 for the tests: one that answers every binding request with a chosen mapped address
// (so the agent gathers a server-reflexive candidate that names it), and one that takes requests and never answers,
// as a blocked host does.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarq::testing_rd {

class FakeStunServer {
public:
    // `mapped` is the address the answers report ("192.0.2.7", port `mapped_port`); `answer` false: never answers.
    explicit FakeStunServer(bool answer = true, std::string mapped = "192.0.2.7", uint16_t mapped_port = 40000)
        : answer_(answer), mapped_(std::move(mapped)), mapped_port_(mapped_port) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeStunServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    std::string url() const { return "stun:127.0.0.1:" + std::to_string(port_); }
    size_t requests() const { return requests_.load(); }

private:
    static uint32_t crc32(const uint8_t* data, size_t size) {
        uint32_t crc = 0xFFFFFFFFu;
        for (size_t i = 0; i < size; ++i) {
            crc ^= data[i];
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        return ~crc;
    }
    static void put16(std::vector<uint8_t>& out, uint16_t v) {
        out.push_back(static_cast<uint8_t>(v >> 8));
        out.push_back(static_cast<uint8_t>(v));
    }
    static void put32(std::vector<uint8_t>& out, uint32_t v) {
        put16(out, static_cast<uint16_t>(v >> 16));
        put16(out, static_cast<uint16_t>(v));
    }

    // A binding success: XOR-MAPPED-ADDRESS, then FINGERPRINT, as RFC 8489 servers send it.
    std::vector<uint8_t> success_for(const uint8_t* request) const {
        constexpr uint32_t kCookie = 0x2112A442;
        // The request's header, its type made a success (the length is set below): its cookie and transaction id
        // stay.
        std::vector<uint8_t> out(request, request + 20);
        out[0] = 0x01;
        out[1] = 0x01;
        in_addr mapped{};
        ::inet_pton(AF_INET, mapped_.c_str(), &mapped);
        put16(out, 0x0020);
        put16(out, 8);
        put16(out, 0x0001);  // IPv4
        put16(out, static_cast<uint16_t>(mapped_port_ ^ (kCookie >> 16)));
        put32(out, ntohl(mapped.s_addr) ^ kCookie);
        auto set_length = [&out](size_t body) {
            out[2] = static_cast<uint8_t>(body >> 8);
            out[3] = static_cast<uint8_t>(body);
        };
        set_length(out.size() - 20 + 8);  // the fingerprint is counted in the length it covers
        const uint32_t fingerprint = crc32(out.data(), out.size()) ^ 0x5354554Eu;
        put16(out, 0x8028);
        put16(out, 4);
        put32(out, fingerprint);
        return out;
    }

    void serve() {
        std::array<uint8_t, 1500> buffer{};
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 20 || buffer[0] != 0x00 || buffer[1] != 0x01) continue;  // binding requests only
            ++requests_;
            if (!answer_) continue;
            auto reply = success_for(buffer.data());
            ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    bool answer_;
    std::string mapped_;
    uint16_t mapped_port_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> requests_{0};
    std::thread thread_;
};

}  // namespace tarq::testing_rd
