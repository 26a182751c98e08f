// tarq-test-server: a loopback management server for trying the agent by hand. It redeems any enrollment code,
// accepts agent connections, answers `hello` with `welcome`, and prints every message exchanged.
//
//   tarq-test-server [--port N] [--heartbeat SECONDS]
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "testing/ws_server.hpp"

namespace {

using namespace std::chrono_literals;
using tarq::testing::HttpReply;
using tarq::testing::HttpRequest;
using tarq::testing::WsPeer;
using tarq::testing::WsServer;

std::mutex print_mutex;
std::atomic<bool> stop{false};
std::atomic<int> enrolled{0};

// One line per message; long ones (inventory) are cut so the exchange stays readable.
void print(const std::string& direction, const std::string& text) {
    constexpr size_t kMax = 400;
    std::lock_guard lock(print_mutex);
    std::printf("%s %s%s\n", direction.c_str(), text.substr(0, kMax).c_str(), text.size() > kMax ? " ..." : "");
    std::fflush(stdout);
}

std::string now_rfc3339() {
    std::time_t t = std::time(nullptr);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    uint16_t port = 0;
    unsigned heartbeat = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        if (opt == "--port") port = static_cast<uint16_t>(std::atoi(argv[i + 1]));
        else if (opt == "--heartbeat") heartbeat = static_cast<unsigned>(std::atoi(argv[i + 1]));
        else {
            std::fprintf(stderr, "usage: tarq-test-server [--port N] [--heartbeat SECONDS]\n");
            return 2;
        }
    }
    std::signal(SIGINT, [](int) { stop = true; });
    std::signal(SIGTERM, [](int) { stop = true; });

    WsServer::Options options;
    options.port = port;
    options.http = [](const HttpRequest& req) {
        if (req.method != "POST" || req.target != "/api/enrollment/redeem") return HttpReply::json("{}", 404, "Not Found");
        print("enroll ->", req.body);
        int n = ++enrolled;
        std::string body = "{\"device_id\":\"test-device-" + std::to_string(n) +
                           "\",\"device_token\":\"test-token-" + std::to_string(n) + "\",\"heartbeat_interval_secs\":10}";
        print("enroll <-", body);
        return HttpReply::json(body);
    };
    WsServer server(
        [heartbeat](WsPeer& peer) {
            print("--", "agent connected: " + peer.upgrade().target);
            while (!stop) {
                auto frame = peer.next_frame(500ms);
                if (!frame) {
                    if (peer.ended()) break;
                    continue;
                }
                print("agent ->", frame->data);
                if (frame->type() == "hello") {
                    std::string welcome = "{\"type\":\"welcome\",\"device_id\":\"test-device\",\"server_version\":\"test\","
                                          "\"server_time\":\"" + now_rfc3339() + "\",\"heartbeat_interval_secs\":" +
                                          std::to_string(heartbeat) + "}";
                    print("server ->", welcome);
                    peer.send_text(welcome);
                }
            }
            print("--", "agent disconnected");
        },
        options);
    std::printf("listening on %s\n", server.url().c_str());
    std::fflush(stdout);
    while (!stop) std::this_thread::sleep_for(100ms);
    return 0;
}
