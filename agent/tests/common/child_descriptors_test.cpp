// A child started through the spawn path gets its standard streams and nothing else of the agent: not the live,
// authenticated server connection, not a stray /dev/null, not a descriptor some library opened.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "common/child_process.hpp"
#include "config/config.hpp"
#include "testing/agent_process.hpp"
#include "testing/agent_run.hpp"
#include "testing/poll_until.hpp"
#include "testing/sandbox.hpp"
#include "testing/ws_server.hpp"

namespace tarq {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A tool body that writes the numbers of its open descriptors (one a line) into `file`. `ls` lists its own
// descriptors; the one it holds on the directory it is reading is left out.
std::string list_descriptors_into(const fs::path& file) {
    return "ls -l /proc/self/fd/ | awk 'NR > 1 && $NF !~ /^\\/proc\\/[0-9]+\\/fd$/ { print $9 }' | sort -n > \"" +
           file.string() + ".tmp\"\nmv \"" + file.string() + ".tmp\" \"" + file.string() + "\"\n";
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

const std::vector<std::string> kStandardOnly = {"0", "1", "2"};

TEST(ChildDescriptors, OnlyTheStandardStreamsReachAChild) {
    testing::Sandbox box;
    // Descriptors opened the careless way, as a library might: no close-on-exec.
    int plain_file = ::open("/dev/null", O_RDONLY);
    int plain_socket = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(plain_file, 3);
    ASSERT_GE(plain_socket, 3);
    const auto listing = box.dir() / "fds";
    box.fake_tool("launchctl", list_descriptors_into(listing));
    for (bool piped : {false, true}) {
        fs::remove(listing);
        if (piped) {
            auto out = child_process::run({.program = "launchctl", .stdin_data = "x"});
            ASSERT_TRUE(out.ok()) << out.error().chain_text();
        } else {
            auto child = child_process::spawn({.program = "launchctl"}, {});
            ASSERT_TRUE(child.ok()) << child.error().chain_text();
            ASSERT_TRUE(child_process::wait(*child).ok());
        }
        EXPECT_EQ(lines_of(testing::read_file(listing)), kStandardOnly) << "piped: " << piped;
    }
    ::close(plain_file);
    ::close(plain_socket);
}

TEST(ChildDescriptors, TheDesktopHelperLaunchDoesNotInheritTheServerConnection) {
    testing::Sandbox box;
    const auto listing = box.dir() / "fds";
    box.fake_tool("stat", "echo alice");
    box.fake_tool("id", "echo 1000");
    box.fake_tool("launchctl", list_descriptors_into(listing) + "exit 1\n");
    testing::WsServer server([](testing::WsPeer&) {});
    auto running = testing::start_run(testing::enrolled_config(server.url(), "device-1"), box.dir() / "agent.toml",
                                      box.dir() / "agent.out");
    ASSERT_TRUE(running);
    testing::AgentProcess& agent = *running;
    ASSERT_TRUE(server.wait_connections(1, 10s)) << agent.output();
    testing::poll_until([&] { return fs::exists(listing); }, 10s, 10ms);
    ASSERT_TRUE(fs::exists(listing)) << agent.output();
    EXPECT_FALSE(server.connection(0)->ended()) << "the session must be live while the helper starts";
    EXPECT_EQ(lines_of(testing::read_file(listing)), kStandardOnly) << agent.output();
}

}  // namespace
}  // namespace tarq
