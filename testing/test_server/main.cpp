// tarq-test-server: a loopback management server for trying the agent by hand. It redeems any enrollment code,
// accepts agent connections, answers a `hello` with the token it issued with `welcome`, prints every message
// exchanged, and serves an operator page that starts remote desktop sessions on a connected agent and shows and
// steers them. The page's address, printed second, carries the key its connection needs: it is for the user who
// started the server alone.
//
//   tarq-test-server [--port N] [--heartbeat SECONDS]
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "testing/operator_hub.hpp"

namespace {

using namespace std::chrono_literals;

std::mutex print_mutex;
std::atomic<bool> stop{false};

// One line per message; long ones (inventory) are cut so the exchange stays readable.
void print(const std::string& direction, const std::string& text) {
    constexpr size_t kMax = 400;
    std::lock_guard lock(print_mutex);
    std::printf("%s %s%s\n", direction.c_str(), text.substr(0, kMax).c_str(), text.size() > kMax ? " ..." : "");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    tarq::testing::OperatorHub::Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        if (opt == "--port") options.port = static_cast<uint16_t>(std::atoi(argv[i + 1]));
        else if (opt == "--heartbeat") options.heartbeat_secs = static_cast<unsigned>(std::atoi(argv[i + 1]));
        else {
            std::fprintf(stderr, "usage: tarq-test-server [--port N] [--heartbeat SECONDS]\n");
            return 2;
        }
    }
    std::signal(SIGINT, [](int) { stop = true; });
    std::signal(SIGTERM, [](int) { stop = true; });

    options.log = print;
    tarq::testing::OperatorHub hub(std::move(options));
    std::printf("listening on %s\n", hub.url().c_str());
    std::printf("operator page: %s\n", hub.page_url().c_str());
    std::fflush(stdout);
    while (!stop) std::this_thread::sleep_for(100ms);
    return 0;
}
