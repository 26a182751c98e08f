// The server's URL as people type it, through `tarq-agent enroll` and then `tarq-agent run`, both run as a user runs
// them: the daemon connects to the server that enrolled it, at the endpoint beside the one enrollment posted to.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "../operations/daemon_fixture.hpp"
#include "common/child_process.hpp"

namespace tarq {
namespace {

using namespace std::chrono_literals;

class EnrollThenConnect : public testing::DaemonFixture {};

TEST_F(EnrollThenConnect, EveryFormOfTheServersUrlThatEnrollsConnects) {
    sandbox.fake_tool("sw_vers", "echo 14.5");
    struct Case {
        std::string what;
        std::string server;  // "PORT" stands for the server's port
        std::string base;    // the endpoints' folder on the server
        std::string query;   // what follows each endpoint's path
    } cases[] = {
        {"a scheme in capitals", "HTTP://127.0.0.1:PORT", "", ""},
        {"a scheme in mixed case and trailing slashes", "Http://127.0.0.1:PORT//", "", ""},
        {"user info", "http://operator:secret@127.0.0.1:PORT/", "", ""},
        {"a base path", "http://127.0.0.1:PORT/tarq/", "/tarq", ""},
        {"a base path and a query", "http://127.0.0.1:PORT/tarq/?tenant=7", "/tarq", "?tenant=7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string redeem = c.base + "/api/enrollment/redeem" + c.query;
        testing::WsServer::Options options;
        options.ws_path = c.base + "/api/agents/connect" + c.query;
        std::mutex mutex;
        std::string posted_to, host_header;
        options.http = [&](const testing::HttpRequest& req) {
            if (req.method != "POST" || req.target != redeem) return testing::HttpReply::json("{}", 404, "Not Found");
            std::lock_guard lock(mutex);
            posted_to = req.target;
            host_header = req.header("Host");
            return testing::HttpReply::json(
                R"({"device_id":"dev-url","device_token":"tok-url","heartbeat_interval_secs":10})");
        };
        testing::WsServer server(nullptr, options);
        const std::string port = std::to_string(server.port());
        std::string server_text = c.server;
        server_text.replace(server_text.find("PORT"), 4, port);
        const auto config = sandbox.dir() / ("config-" + std::to_string(&c - cases)) / "agent.toml";

        auto enrolled = child_process::run({.program = testing::agent_binary().string(),
                                            .args = {"enroll", "--server", server_text, "--code", "CODE", "--config",
                                                     config.string()}});
        ASSERT_TRUE(enrolled.ok()) << enrolled.error().chain_text();
        ASSERT_EQ(enrolled->exit_code, 0) << enrolled->stderr_text;
        {
            std::lock_guard lock(mutex);
            EXPECT_EQ(posted_to, redeem);
            EXPECT_EQ(host_header, "127.0.0.1:" + port) << "user info goes into no header";
        }

        agent = testing::start_run(config, sandbox.dir() / ("agent-" + std::to_string(&c - cases) + ".out"));
        ASSERT_TRUE(server.wait_connections(1, 30s)) << agent->output();
        auto peer = server.connection(0);
        ASSERT_TRUE(peer);
        EXPECT_EQ(peer->upgrade().target, options.ws_path);
        EXPECT_EQ(peer->upgrade().header("Host"), "127.0.0.1:" + port);
        auto hello = peer->next_of_type("hello", 30s);
        ASSERT_TRUE(hello) << agent->output();
        EXPECT_NE(hello->data.find(R"("device_token":"tok-url")"), std::string::npos);
        EXPECT_EQ(agent->output().find("URL scheme not supported"), std::string::npos) << agent->output();
        agent.reset();
    }
}

}  // namespace
}  // namespace tarq
