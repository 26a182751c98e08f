// The loopback test server as its clients meet it on the wire: raw HTTP and upgrade exchanges, enrollment, the
// hello an agent greets with, and the operator socket's address as the page derives it from its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tarq/agent_message.hpp"
#include "tarq/wire/json.hpp"

namespace tarq::testing {

// Writes `request` to the port as it is and gives back what comes until the server closes or `timeout` passes.
inline std::string raw_exchange(uint16_t port, const std::string& request,
                                std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return got;
}

// The port of "http://127.0.0.1:{port}..." .
inline uint16_t port_of(const std::string& url) {
    auto colon = url.find(':', url.find("//"));
    return static_cast<uint16_t>(std::stoi(url.substr(colon + 1)));
}

// A WebSocket upgrade of `target`, with an Origin header unless `origin` is empty.
inline std::string upgrade_request(uint16_t port, const std::string& target, const std::string& origin = {}) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           (origin.empty() ? std::string() : "Origin: " + origin + "\r\n") + "\r\n";
}

struct Enrolled {
    std::string device_id, device_token;
};

// Redeems an enrollment code at the server as `tarq-agent enroll` does; none when the answer does not read.
inline std::optional<Enrolled> enroll_at(uint16_t port) {
    const std::string body = R"({"enrollment_code":"TEST-CODE","hostname":"test-host"})";
    std::string reply = raw_exchange(port, "POST /api/enrollment/redeem HTTP/1.1\r\nHost: 127.0.0.1:" +
                                               std::to_string(port) +
                                               "\r\nContent-Type: application/json\r\nContent-Length: " +
                                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    auto head_end = reply.find("\r\n\r\n");
    if (!reply.starts_with("HTTP/1.1 200") || head_end == std::string::npos) return std::nullopt;
    auto v = wire::parse(reply.substr(head_end + 4));
    if (!v.ok() || !v->is_object()) return std::nullopt;
    const auto* id = v->find("device_id");
    const auto* token = v->find("device_token");
    if (!id || !id->is_string() || !token || !token->is_string()) return std::nullopt;
    return Enrolled{id->as_string(), token->as_string()};
}

inline std::string hello(const std::string& device_id, const std::string& token,
                         std::vector<std::string> transports = {"relay"}) {
    AgentMessage::Hello h;
    h.device_token = token;
    h.agent_version = "9.9.9";
    h.device_id = device_id;
    h.capabilities.supported_transports = std::move(transports);
    return AgentMessage{std::move(h)}.to_json();
}

inline std::string hello(const Enrolled& device, std::vector<std::string> transports = {"relay"}) {
    return hello(device.device_id, device.device_token, std::move(transports));
}

// What the operator page opens from its address "http://HOST:PORT/#key=KEY": "ws://HOST:PORT/operator?key=KEY".
inline std::string operator_socket_url(const std::string& page_url) {
    auto hash = page_url.find("#key=");
    auto base = page_url.substr(0, page_url.find('/', page_url.find("//") + 2));
    std::string key = hash == std::string::npos ? std::string() : page_url.substr(hash + 5);
    return "ws" + base.substr(4) + "/operator?key=" + key;
}

}  // namespace tarq::testing
