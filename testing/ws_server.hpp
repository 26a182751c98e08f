// A WebSocket server on 127.0.0.1 for tests, plain or TLS. It records each connection's upgrade request and every
// frame the client sends with its arrival time, and a script per connection (on a thread of its own) sends frames,
// closes, drops or stalls the connection. Requests that are not upgrades go to an optional HTTP handler.
// In raw-frame mode the client's frames are recorded as they come on the wire (fragments and control frames too,
// with their FIN bit and opcode), and the server answers nothing on its own: no pong, no close reply.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/http_server.hpp"

namespace tarq::testing {

struct TestCa;

struct WsFrame {
    enum class Kind { text, binary, close, other };  // other: a continuation, ping or pong (raw-frame mode)
    Kind kind = Kind::text;
    std::string data;
    std::chrono::steady_clock::time_point at;
    bool fin = true;      // raw-frame mode: the frame's FIN bit
    uint8_t opcode = 1;   // raw-frame mode: the frame's opcode (1 text, 2 binary, 0 continuation, 8 close, ...)
    uint16_t close_code = 0;  // a close frame's status code (1000 normal, 1001 going away); its reason is `data`
    // The "type" member of a JSON text frame, empty when there is none.
    std::string type() const;
};

class WsServer;

// One accepted connection. Every method may be called from any thread.
class WsPeer {
public:
    const HttpRequest& upgrade() const { return upgrade_; }

    // Queued in call order on the connection's writer; they return at once.
    void send_text(std::string text);
    void send_binary(std::string data);
    void ping();
    void close();          // a normal close frame
    void drop();           // the TCP connection closed without a close frame
    void reset();          // the TCP connection reset (RST) at once
    void stop_reading();   // reads nothing more, so the client's writes back up
    // Raw-frame mode: a close frame with `code`, written as it is; the connection then stays open, unanswered,
    // until drop(), reset() or the server's end.
    void send_close_frame(uint16_t code = 1000);
    // Bytes written as they are, outside any frame of the server's own: a frame begun and fed piece by piece.
    void send_raw(std::string bytes);

    // Every frame that arrived (with forget_taken_frames: those not yet taken by next_frame()).
    std::vector<WsFrame> frames() const;
    // Waits until at least `n` frames have arrived; false on time-out or when the client went away first.
    bool wait_frames(size_t n, std::chrono::milliseconds timeout) const;
    // The next frame after those already taken by this method, or none on time-out / end.
    std::optional<WsFrame> next_frame(std::chrono::milliseconds timeout);
    // The next text frame whose "type" is `type`, skipping others.
    std::optional<WsFrame> next_of_type(const std::string& type, std::chrono::milliseconds timeout);
    bool ended() const;  // the client closed or the connection broke
    bool wait_ended(std::chrono::milliseconds timeout) const;
    // Waits until the server has answered at least `n` pings of the client's; false on time-out or when the client
    // went away first. Not in raw-frame mode, where a ping is a frame and goes unanswered.
    bool wait_pings(size_t n, std::chrono::milliseconds timeout) const;
    // The connection proved who it is (a key, a token): it no longer counts against Options::max_unproved.
    void proved();
    // The frames and other operations handed to the writer and not yet written out, and the bytes of their data:
    // what a client that reads slowly has left waiting.
    size_t queued() const;
    size_t queued_bytes() const;

    struct Impl;
    explicit WsPeer(std::shared_ptr<Impl> impl, HttpRequest upgrade) : impl_(std::move(impl)), upgrade_(std::move(upgrade)) {}

private:
    std::shared_ptr<Impl> impl_;
    HttpRequest upgrade_;
    size_t cursor_ = 0;
};

class WsServer {
public:
    using Script = std::function<void(WsPeer&)>;
    using HttpHandler = std::function<HttpReply(const HttpRequest&)>;
    struct Options {
        uint16_t port = 0;              // 0: any free port
        const TestCa* tls = nullptr;    // speak TLS with the CA's server certificate
        HttpHandler http;               // plain requests; none: 404
        std::string ws_path = "/api/agents/connect";  // upgrades elsewhere are refused with 404
        // Further paths that accept upgrades, with or without a query (see upgrade().target).
        std::vector<std::string> more_ws_paths;
        // An upgrade to an accepted path for which this gives a reply is answered with it and closed instead of
        // accepted. It runs on the server's I/O thread, so it only looks at the request.
        std::function<std::optional<HttpReply>(const HttpRequest&)> refuse_upgrade;
        // Frames taken by next_frame() are let go instead of kept for frames(): for long-running servers whose
        // clients stream (a remote desktop's pictures), where keeping every frame would grow without end.
        bool forget_taken_frames = false;
        bool raw_frames = false;        // see the raw-frame mode above
        // Each message goes out as one frame, as most servers send them; otherwise the library's own way, in
        // frames of 4 KiB.
        bool whole_frames = false;
        // A connection that ends is let go at once: its record and its script's thread, not only its socket. For
        // long-running servers whose clients come and go; connection_count() and connection() then cover the open
        // connections alone.
        bool forget_ended_connections = false;
        // At most this many connections at once that have not proved themselves (see WsPeer::proved()), counted
        // from their accept: one beyond makes the oldest of them close. Plain requests count until answered.
        // 0: no bound.
        size_t max_unproved = 0;
        // How long a connection may take to send its request (and finish its TLS handshake) before it is closed.
        std::chrono::milliseconds request_deadline{30000};
        // What happened that no connection sees: connections closed for the bound, accept failures.
        std::function<void(const std::string&)> note;
    };

    explicit WsServer(Script script = nullptr);
    WsServer(Script script, Options options);
    ~WsServer();  // NOLINT(bugprone-exception-escape): a throw here ends the test
    WsServer(const WsServer&) = delete;
    WsServer& operator=(const WsServer&) = delete;

    uint16_t port() const;
    // The base URL a configuration names: "http://127.0.0.1:{port}" (https with TLS, host as given).
    std::string url(const std::string& host = "127.0.0.1") const;

    size_t connection_count() const;
    bool wait_connections(size_t n, std::chrono::milliseconds timeout) const;
    std::shared_ptr<WsPeer> connection(size_t i) const;
    std::vector<std::chrono::steady_clock::time_point> connection_times() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarq::testing
