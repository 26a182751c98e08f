// A TCP relay on 127.0.0.1 that stands in for a slow or stalled uplink: each accepted connection is forwarded to a
// port on 127.0.0.1; what the server sends passes at once, what the client sends is read at a set rate (0: not at
// all, as a server that stops reading). The client's side has a small receive buffer, so the backlog stays with the
// client, as behind a real slow link, instead of in this relay's kernel buffers.
//
// It can also stand in for a path that carries nothing and then loses its connections, as a NAT or a Wi-Fi change
// does: stall() stops every byte either way and every new connection; reset() then resets each connection it had
// (the client gets an RST), having first passed to the server what this relay's side had already acknowledged to
// the client, so that what the client's kernel counts as acknowledged did reach the server.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tarq::testing {

class ThrottleRelay {
public:
    // `bytes_per_second`: how fast the client's bytes are read; 0 reads none.
    ThrottleRelay(uint16_t target_port, size_t bytes_per_second);
    // With the client's side given a receive buffer of `client_receive_buffer` bytes (the kernel doubles it and
    // keeps a floor): the smaller it is, the less of what the client sends is acknowledged while nothing is read.
    ThrottleRelay(uint16_t target_port, size_t bytes_per_second, int client_receive_buffer);
    ~ThrottleRelay();  // ends every forwarded connection and joins its threads
    ThrottleRelay(const ThrottleRelay&) = delete;
    ThrottleRelay& operator=(const ThrottleRelay&) = delete;

    uint16_t port() const;
    // The base URL a configuration names: "http://127.0.0.1:{port}".
    std::string url() const;
    // Applies to every connection at once, the open ones included.
    void set_rate(size_t bytes_per_second);
    // Bytes of the clients' taken and passed on so far, over every connection.
    uint64_t forwarded_up() const;
    // Bytes the clients have sent that wait, acknowledged and unread, on this relay's side of their connections.
    uint64_t pending_up() const;
    // Nothing passes either way from here on, and no connection is taken; returns once no byte moves.
    void stall();
    // After stall(): every connection so far is reset, and connections are taken and passed as before.
    void reset();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarq::testing
