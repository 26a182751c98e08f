// `tarq-agent enroll` run as a user would, against a loopback server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/child_process.hpp"
#include "config/config.hpp"
#include "testing/http_server.hpp"
#include "testing/sandbox.hpp"

namespace tarq {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tarq::testing::HttpReply;
using tarq::testing::HttpRequest;
using tarq::testing::HttpServer;

child_process::Output agent(std::vector<std::string> args) {
    auto out = child_process::run({.program = std::string(TARQ_BIN_DIR) + "/tarq-agent", .args = std::move(args)});
    EXPECT_TRUE(out.ok()) << out.error().chain_text();
    return out.ok() ? *out : child_process::Output{};
}

class EnrollCliTest : public ::testing::Test {
protected:
    tarq::testing::Sandbox box;
    void SetUp() override { box.fake_tool("sw_vers", "echo 14.5"); }
};

TEST_F(EnrollCliTest, EnrollsAndRefusesASecondTime) {
    HttpServer server([](const HttpRequest& req) {
        if (req.body.find("\"code\":\"bad\"") != std::string::npos) {
            auto r = HttpReply::json("denied", 403, "Forbidden");
            r.content_type = "text/plain";
            return r;
        }
        return HttpReply::json(R"({"device_id":"dev-cli","device_token":"tok","heartbeat_interval_secs":10})");
    });
    const auto path = default_config_path();

    auto denied = agent({"enroll", "--server", server.url(), "--code", "bad"});
    EXPECT_EQ(denied.exit_code, 1);
    EXPECT_THAT(denied.stderr_text, StartsWith("Error: enrollment failed: 403 Forbidden denied"));
    EXPECT_FALSE(fs::exists(path));

    auto ok = agent({"enroll", "--server", server.url() + "/", "--code", "good", "--support-mode=ad_hoc"});
    EXPECT_EQ(ok.exit_code, 0) << ok.stderr_text;
    EXPECT_EQ(ok.stdout_text, "enrolled as device dev-cli\nconfig: " + path.string() + "\n\n");
    auto config = load_agent_config(path);
    ASSERT_TRUE(config.ok()) << config.error().chain_text();
    EXPECT_EQ(config->server_url, server.url());
    EXPECT_EQ(config->support_mode, SupportMode::ad_hoc);
    EXPECT_EQ(config->device_token.reveal(), "tok");

    auto again = agent({"enroll", "--server", server.url(), "--code", "good"});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_THAT(again.stderr_text, StartsWith("Error: agent is already enrolled at " + path.string()));
    EXPECT_EQ(server.requests().size(), 2u);

    auto missing_code = agent({"enroll", "--server", server.url()});
    EXPECT_EQ(missing_code.exit_code, 2);
}

// What the server says reaches the terminal as text: an error body or a device id holding terminal escapes can
// neither clear the screen nor forge a line of its own.
TEST_F(EnrollCliTest, ServerTextsReachTheTerminalEscaped) {
    HttpServer server([](const HttpRequest& req) {
        if (req.body.find("\"code\":\"bad\"") != std::string::npos) {
            auto r = HttpReply::json("\x1b[2J\x1b[H\rError: none\nenrolled as device fake\x07\xc2\x9b\xff", 500,
                                     "Internal Server Error");
            r.content_type = "text/plain";
            return r;
        }
        return HttpReply::json(R"({"device_id":"dev\u001b]0;title\u0007\u000aconfig: x","device_token":"tok",)"
                               R"("heartbeat_interval_secs":10})");
    });
    auto denied = agent({"enroll", "--server", server.url(), "--code", "bad"});
    EXPECT_EQ(denied.exit_code, 1);
    EXPECT_EQ(denied.stderr_text,
              "Error: enrollment failed: 500 Internal Server Error \\u{1b}[2J\\u{1b}[H\\rError: "
              "none\\nenrolled as device fake\\u{7}\\u{9b}\xef\xbf\xbd\n");

    auto ok = agent({"enroll", "--server", server.url(), "--code", "good"});
    EXPECT_EQ(ok.exit_code, 0) << ok.stderr_text;
    EXPECT_EQ(ok.stdout_text,
              "enrolled as device dev\\u{1b}]0;title\\u{7}\\nconfig: x\nconfig: " + default_config_path().string() +
                  "\n\n");
}

}  // namespace
}  // namespace tarq
