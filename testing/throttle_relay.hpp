// A TCP relay on 127.0.0.1 that stands in for a slow or stalled uplink: each accepted connection is forwarded to a
// port on 127.0.0.1; what the server sends passes at once, what the client sends is read at a set rate (0: not at
// all, as a server that stops reading). The client's side has a small receive buffer, so the backlog stays with the
// client, as behind a real slow link, instead of in this relay's kernel buffers.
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

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarq::testing
