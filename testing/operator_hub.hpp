// The loopback management server behind tarq-test-server and the operator tests: it redeems any enrollment code
// (issuing a random device token), accepts agent connections and answers a `hello` that carries the token issued to
// its device with `welcome` (any other with `rejected`, and closes it), serves the operator page at "/", and relays
// between the pages on its operator WebSocket and the agents' sessions. Bound to 127.0.0.1 only.
//
// Agents connect at /api/agents/connect without an Origin (an upgrade with one is refused with 403). One connection
// speaks for a device: a later one whose hello carries the device's token replaces it (the earlier is closed).
//
// The operator WebSocket, /operator?key=KEY: KEY is the random key the page's address carries after "#key=" (see
// page_url()); an upgrade without it, from a page of another origin, or from a socket of an account that is not an
// operator's (told apart on the loopback connection itself, loopback_peer.hpp) is refused with 403. The key is a
// second factor: another account that read the address in a kept log still steers nothing.
//   server -> page  {"type":"agents","agents":[{"device_id":..,"agent_version":..,"transports":[..]}]}
//                   on connect and whenever the list changes
//                   {"type":"agent_message","device_id":..,"message":<the agent's message as it came>}
//                   every message of a connected agent but its hello (which holds its token), under the device id
//                   its connection proved; a session's messages to the page that started it alone and only from the
//                   device it was ordered from (another device's are relayed to nobody), its pictures left out while
//                   that page has a backlog (video until the next key chunk)
//                   {"type":"error","error":".."} for a frame that could not be relayed
//                   {"type":"sent","to":DEVICE_ID,"message_type":KIND} once a message was sent on to its agent
//                   (but for a session's input and ICE candidates)
//   page -> server  {"type":"send","to":DEVICE_ID,"message":"<a server message's JSON text>"}
//                   the message is read as a server message and sent to that agent in its own spelling; one about
//                   another page's session is refused. When a page's connection ends, each session it started and
//                   did not close is closed (`remote_desktop_close`, operator_closed), as a management server does.
// A connection has 5 s to send its request; of those that proved nothing yet, the oldest makes room for a new one
// beyond 32.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "testing/ws_server.hpp"

namespace tarq::testing {

// The page's frame that sends `message` (a server message's JSON text) to the agent `to`.
std::string send_frame(const std::string& to, const std::string& message);

class OperatorHub {
public:
    struct Options {
        uint16_t port = 0;  // 0: any free port
        unsigned heartbeat_secs = 10;
        // Each message exchanged, as one line: a direction ("agent ->", "server ->", "operator ->", "--", ...) and
        // the text. Pictures and input are summed up every 10 s per session instead of shown one by one, and
        // counted in all when the session ends.
        std::function<void(const std::string& direction, const std::string& text)> log;
        std::string page_script;  // appended to the operator page (tests drive the page with it)
        WsServer::HttpHandler http;  // other plain requests; none: 404
        // The accounts whose sockets may be operators, besides the one running the server.
        std::vector<uid_t> operator_uids;
    };

    explicit OperatorHub(Options options);
    ~OperatorHub();
    OperatorHub(const OperatorHub&) = delete;
    OperatorHub& operator=(const OperatorHub&) = delete;

    std::string url() const;       // "http://127.0.0.1:{port}": what agents enroll against
    // The operator page's address, "http://127.0.0.1:{port}/#key={KEY}": whoever has it may steer the agents.
    std::string page_url() const;
    // Waits until `n` agents proved their tokens and are still connected.
    bool wait_agents(size_t n, std::chrono::milliseconds timeout) const;

    struct State;

private:
    std::shared_ptr<State> state_;
    std::unique_ptr<WsServer> server_;
};

}  // namespace tarq::testing
