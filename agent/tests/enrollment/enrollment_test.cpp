#include "enrollment/enrollment.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/protected_token.hpp"
#include "testing/http_server.hpp"
#include "testing/sandbox.hpp"
#include "testing/test_ca.hpp"

namespace tarq::enrollment {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tarq::testing::HttpReply;
using tarq::testing::HttpRequest;
using tarq::testing::HttpServer;

constexpr std::string_view kGood = R"({"device_id":"dev-42","device_token":"tok-secret","heartbeat_interval_secs":10})";

class EnrollmentTest : public ::testing::Test {
protected:
    tarq::testing::Sandbox box;
    fs::path config_path = default_config_path();

    void SetUp() override { box.fake_tool("sw_vers", "echo 14.5"); }

    Status enroll(const std::string& server, std::string support_mode = "persistent",
                  std::chrono::milliseconds timeout = kRedeemTimeout) {
        return enroll_device(EnrollOptions{
            .server = server, .code = "CODE-1", .support_mode = std::move(support_mode), .timeout = timeout});
    }
};

TEST_F(EnrollmentTest, RedeemsTheCodeAndWritesConfigAndToken) {
    HttpServer server([](const HttpRequest&) { return HttpReply::json(std::string(kGood)); });
    ::testing::internal::CaptureStdout();
    auto result = enroll(server.url() + "//");
    auto out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result.ok()) << result.error().chain_text();
    EXPECT_EQ(out, "enrolled as device dev-42\nconfig: " + config_path.string() + "\n\n");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/enrollment/redeem");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    EXPECT_EQ(requests[0].body, std::string(R"({"code":"CODE-1","hostname":")") + host +
                                    R"(","os":"macos","os_version":"14.5","agent_version":"0.1.0",)"
                                    R"("support_mode":"persistent"})");

    auto config = load_agent_config(config_path);
    ASSERT_TRUE(config.ok()) << config.error().chain_text();
    EXPECT_EQ(config->server_url, server.url());
    EXPECT_EQ(config->device_id, "dev-42");
    EXPECT_EQ(config->device_token.reveal(), "tok-secret");
    EXPECT_EQ(config->agent_version, "0.1.0");
    EXPECT_EQ(config->support_mode, SupportMode::persistent);
    EXPECT_EQ(config->log_filter, std::nullopt);
    EXPECT_EQ(tarq::testing::read_file(config_path).find("tok-secret"), std::string::npos);
}

TEST_F(EnrollmentTest, RuntimeEntryPointEnrollsToTheGivenPath) {
    HttpServer server([](const HttpRequest&) { return HttpReply::json(std::string(kGood)); });
    auto path = box.dir() / "other" / "tarq" / "agent.toml";
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, enroll_device(server.url(), "CODE-1", path, "ad_hoc"), boost::asio::use_future);
    ::testing::internal::CaptureStdout();
    io.run();
    auto out = ::testing::internal::GetCapturedStdout();
    auto result = done.get();
    ASSERT_TRUE(result.ok()) << result.error().chain_text();
    EXPECT_EQ(out, "enrolled as device dev-42\nconfig: " + path.string() + "\n\n");
    EXPECT_EQ(load_agent_config(path)->support_mode, SupportMode::ad_hoc);
    EXPECT_FALSE(fs::exists(config_path));
}

TEST_F(EnrollmentTest, SupportModeIsAdHocOnlyForTheExactText) {
    for (auto [option, sent] : {std::pair{"ad_hoc", "ad_hoc"}, {"AD_HOC", "persistent"}}) {
        HttpServer server([](const HttpRequest&) { return HttpReply::json(std::string(kGood)); });
        fs::remove(config_path);
        ::testing::internal::CaptureStdout();
        auto result = enroll(server.url(), option);
        ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(result.ok()) << result.error().chain_text();
        EXPECT_THAT(server.requests().at(0).body, HasSubstr(std::string("\"support_mode\":\"") + sent + "\"}"));
        EXPECT_EQ(to_text(load_agent_config(config_path)->support_mode), sent);
    }
}

TEST_F(EnrollmentTest, ExistingConfigIsRefusedBeforeAnyTraffic) {
    HttpServer server([](const HttpRequest&) { return HttpReply::json(std::string(kGood)); });
    tarq::testing::write_file(config_path, "");
    auto file = enroll(server.url());
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().chain_text(), "agent is already enrolled at " + config_path.string() +
                                             ". Use --config to override or remove the file to re-enroll.");
    fs::remove(config_path);
    fs::create_directories(config_path);
    EXPECT_FALSE(enroll(server.url()).ok());
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(EnrollmentTest, MacosVersionGate) {
    HttpServer server([](const HttpRequest&) { return HttpReply::json(std::string(kGood)); });
    const std::string tail = "). Remote desktop needs ScreenCaptureKit, which macOS 12.3 introduced. Enrollment refused.";
    struct Case {
        const char* script;
        const char* running;  // null: accepted
    };
    for (auto c : {Case{"echo 12.2.1", "12.2.1"}, Case{"echo 11.7", "11.7.0"}, Case{"exit 1", "unknown"},
                   Case{"true", "unknown"}, Case{"echo 26.0", nullptr}, Case{"echo 12.3", nullptr}}) {
        box.fake_tool("sw_vers", c.script);
        fs::remove(config_path);
        ::testing::internal::CaptureStdout();
        auto result = enroll(server.url());
        ::testing::internal::GetCapturedStdout();
        if (c.running == nullptr) {
            EXPECT_TRUE(result.ok()) << c.script << ": " << result.error().chain_text();
            continue;
        }
        ASSERT_FALSE(result.ok()) << c.script;
        EXPECT_EQ(result.error().chain_text(),
                  std::string("macOS 12.3 or later is required (this Mac is running ") + c.running + tail);
    }
    fs::remove(box.tools() / "sw_vers");
    fs::remove(config_path);
    EXPECT_THAT(enroll(server.url()).error().chain_text(), HasSubstr("running unknown)"));
}

TEST_F(EnrollmentTest, ServerErrorsCarryStatusAndBody) {
    HttpServer server([](const HttpRequest&) {
        auto r = HttpReply::json("no such code", 404, "Not Found");
        r.content_type = "text/plain";
        return r;
    });
    EXPECT_EQ(enroll(server.url()).error().chain_text(), "enrollment failed: 404 Not Found no such code");
    EXPECT_FALSE(fs::exists(config_path));

    HttpServer teapot([](const HttpRequest&) { return HttpReply::json("{\"error\":\"x\"}", 542, "Whatever"); });
    EXPECT_EQ(enroll(teapot.url()).error().chain_text(),
              "enrollment failed: 542 <unknown status code> {\"error\":\"x\"}");
}

TEST_F(EnrollmentTest, InvalidResponseBodiesAreRefused) {
    struct Case {
        std::string body, error;
    };
    const std::vector<Case> cases = {
        {R"({"device_id":"d","device_token":"t"})", "missing field `heartbeat_interval_secs` at line 1 column 36"},
        {R"({"device_id":"d","device_id":"e","device_token":"t","heartbeat_interval_secs":1})",
         "duplicate field `device_id`"},
        {R"({"device_id":1,"device_token":"t","heartbeat_interval_secs":1})", "invalid type: integer `1`"},
        {R"({"device_id":"d","device_token":"t","heartbeat_interval_secs":-5})", "invalid value: integer `-5`"},
        {R"({"device_id":"d","device_token":"t","heartbeat_interval_secs":1.5})", "invalid type: floating point"},
        {std::string(kGood) + " x", "trailing characters at line 1 column"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"<html>", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        HttpServer server([&](const HttpRequest&) { return HttpReply::json(c.body); });
        auto result = enroll(server.url());
        ASSERT_FALSE(result.ok()) << c.body;
        EXPECT_EQ(result.error().outermost(), "parsing enrollment response") << c.body;
        EXPECT_THAT(result.error().chain().back(), StartsWith(c.error)) << c.body;
        EXPECT_FALSE(fs::exists(config_path)) << c.body;
    }
    HttpServer extra([](const HttpRequest&) {
        return HttpReply::json(R"({"welcome":true,"device_token":"t","heartbeat_interval_secs":0,"device_id":"d"})");
    });
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(enroll(extra.url()).ok());
    ::testing::internal::GetCapturedStdout();
}

TEST_F(EnrollmentTest, ConnectionFailuresNameTheRequest) {
    const std::chrono::milliseconds short_deadline{300};
    {
        HttpServer silent([](const HttpRequest&) { return HttpReply::of(HttpReply::Kind::never_answer); });
        auto result = enroll(silent.url(), "persistent", short_deadline);
        EXPECT_EQ(result.error().chain_text(), "POST " + silent.url() + "/api/enrollment/redeem: operation timed out");
        EXPECT_TRUE(result.error().is(ErrorKind::timed_out));
    }
    {
        HttpServer half([](const HttpRequest&) { return HttpReply::of(HttpReply::Kind::head_then_hang); });
        EXPECT_EQ(enroll(half.url(), "persistent", short_deadline).error().chain_text(),
                  "parsing enrollment response: operation timed out");
    }
    {
        HttpServer closing([](const HttpRequest&) { return HttpReply::of(HttpReply::Kind::close_immediately); });
        auto result = enroll(closing.url());
        EXPECT_THAT(result.error().chain_text(),
                    StartsWith("POST " + closing.url() + "/api/enrollment/redeem: reading response: "));
    }
    EXPECT_EQ(enroll("not-a-url").error().chain_text(),
              "POST not-a-url/api/enrollment/redeem: relative URL without a base");
    EXPECT_EQ(enroll("ftp://127.0.0.1").error().chain_text(),
              "POST ftp://127.0.0.1/api/enrollment/redeem: URL scheme is not allowed: ftp");
    EXPECT_FALSE(fs::exists(config_path));
}

TEST_F(EnrollmentTest, TlsVerifiesTheServerAgainstTheTrustedCa) {
    auto ca = tarq::testing::TestCa::generate();
    ca.write_ca(box.dir() / "ca.pem");
    HttpServer server([](const HttpRequest&) { return HttpReply::json(std::string(kGood)); }, &ca);

    // Without the test CA in the trust store the certificate is refused.
    {
        tarq::testing::ScopedCertFile none(box.dir() / "empty.pem");
        tarq::testing::write_file(box.dir() / "empty.pem", "");
        auto untrusted = enroll(server.url("localhost"));
        EXPECT_THAT(untrusted.error().chain_text(),
                    StartsWith("POST " + server.url("localhost") + "/api/enrollment/redeem: TLS handshake with "
                               "localhost: certificate verify failed"));
    }
    tarq::testing::ScopedCertFile trust(box.dir() / "ca.pem");
    auto wrong_name = tarq::testing::TestCa::generate("other.example");
    HttpServer impostor([](const HttpRequest&) { return HttpReply::json(std::string(kGood)); }, &wrong_name);
    tarq::testing::write_file(box.dir() / "ca.pem", wrong_name.ca_cert_pem);
    EXPECT_THAT(enroll(impostor.url("localhost")).error().chain_text(), HasSubstr("certificate verify failed"));
    EXPECT_EQ(impostor.requests().size(), 0u);

    ca.write_ca(box.dir() / "ca.pem");
    for (const auto& host : {"localhost", "127.0.0.1"}) {
        fs::remove(config_path);
        ::testing::internal::CaptureStdout();
        auto result = enroll(server.url(host) + "/");
        ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(result.ok()) << host << ": " << result.error().chain_text();
        EXPECT_EQ(load_agent_config(config_path)->server_url, server.url(host));
    }
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(EnrollmentTest, SaveFailureIsReportedAndLeavesNoToken) {
    HttpServer server([](const HttpRequest&) { return HttpReply::json(std::string(kGood)); });
    auto custom = box.dir() / "open-dir";
    fs::create_directories(custom);
    ::chmod(custom.c_str(), 0777);
    auto path = custom / "agent.toml";
    auto result = enroll_device(EnrollOptions{.server = server.url(), .code = "C", .config = path});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().outermost(), "saving config to " + path.string());
    EXPECT_THAT(result.error().chain_text(), HasSubstr("custom config parent directory is group or world writable"));
    EXPECT_FALSE(protected_token::unprotect_token(path, "dev-42", protected_token::kMarker).ok());
}

}  // namespace
}  // namespace tarq::enrollment
