// `tarq-agent diag` as an administrator runs it: one pretty JSON document on standard output, status 0.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "common/paths.hpp"
#include "config/config.hpp"
#include "operations/diag.hpp"
#include "tarq/wire/json.hpp"
#include "testing/agent_process.hpp"
#include "testing/sandbox.hpp"
#include "testing/scoped_env.hpp"

namespace tarq {
namespace {

using namespace std::chrono_literals;

// Runs the built agent binary with `diag` as a child process and checks its exit status, the JSON
// it prints and the log tail inside it. Tests first put a configuration, a log or environment
// variables in place, then start the child, parse its output and look up single keys. Cases about
// which log files are refused mostly call the tail reader directly, since they need no whole
// document. The environment is shared by the whole test process, so a changed USER outlasts the
// test that set it.
class DiagTest : public ::testing::Test {
protected:
    struct Run {
        int status;
        std::string out;
    };
    // Waits for the exit before reading the output, so the text is that of a finished run.
    Run run_diag() {
        testing::AgentProcess agent(std::filesystem::path(TARQ_BIN_DIR) / "tarq-agent", {"diag"},
                                    box.dir() / "diag.out");
        int status = agent.wait_exit(10s);
        return {status, agent.output()};
    }
    // A parse failure is recorded without ending the test, and the caller then gets a
    // default-constructed value.
    wire::Value document(const Run& r) {
        auto v = wire::parse(r.out);
        EXPECT_TRUE(v.ok()) << r.out;
        return v.ok() ? *v : wire::Value();
    }
    std::filesystem::path log_path() const { return paths::rooted(paths::kAgentTmpLog); }
    void write_log(const std::string& text) {
        std::filesystem::create_directories(log_path().parent_path());
        testing::write_file(log_path(), text);
    }
    // The key must be present and hold an array of strings: the found pointer is dereferenced
    // unchecked.
    std::vector<std::string> tail(const wire::Value& doc) {
        std::vector<std::string> out;
        for (const auto& l : doc.find("agent_log_tail")->as_array()) out.push_back(l.as_string());
        return out;
    }
    void write_config() {
        AgentConfig config;
        config.server_url = "https://tarq.example";
        config.device_id = "dev-1";
        config.device_token = SecretString("very-secret-token");
        // Differs from the 0.1.0 expected at the top level of the document, so the two versions
        // cannot be mixed up unnoticed.
        config.agent_version = "0.0.9";
        ASSERT_TRUE(save_agent_config(config, default_config_path()).ok());
    }

    testing::Sandbox box;
};

TEST_F(DiagTest, SnapshotWithAConfigurationHidesTheToken) {
    // An ASSERT inside the helper only leaves the helper; this wrapper makes it end the test too.
    ASSERT_NO_FATAL_FAILURE(write_config());
    tarq::testing::set_env("USER", "root");
    auto r = run_diag();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("very-secret-token"), std::string::npos) << r.out;
    const std::string path = default_config_path().string();
    const std::string want =
        "{\n"
        "  \"agent_log_tail\": [],\n"
        "  \"agent_version\": \"0.1.0\",\n"
        "  \"build_id\": \"0.616\",\n"
        "  \"config\": {\n"
        "    \"agent_version\": \"0.0.9\",\n"
        "    \"device_id\": \"dev-1\",\n"
        "    \"device_token\": \"<redacted>\",\n"
        "    \"server_url\": \"https://tarq.example\"\n"
        "  },\n"
        "  \"config_path\": \"" + path + "\",\n"
        "  \"config_present\": true,\n";
    // Comparing the raw prefix also pins key order and indentation, which the parsed checks below
    // cannot see.
    EXPECT_EQ(r.out.substr(0, want.size()), want) << r.out;
    auto doc = document(r);
    EXPECT_TRUE(doc.find("is_elevated")->as_bool());
    EXPECT_EQ(doc.find("os_version")->as_string(), "unknown");
    EXPECT_FALSE(doc.find("hostname")->as_string().empty());
    EXPECT_EQ(doc.find("service")->find("note")->as_string(), "service status is only tracked on Windows");
    EXPECT_EQ(doc.find("service_install_path")->as_string(), "C:\\Program Files\\Tarq\\tarq-agent.exe");
    EXPECT_NE(r.out.find("  \"tarq_agent_pids\": []\n}\n"), std::string::npos) << r.out;
}

TEST_F(DiagTest, ConfigurationErrors) {
    tarq::testing::set_env("USER", nullptr);
    // Has to run before the file below is written, as it covers the case of no configuration.
    auto missing = document(run_diag());
    EXPECT_FALSE(missing.find("config_present")->as_bool());
    EXPECT_NE(missing.find("config")->find("error"), nullptr);
    EXPECT_FALSE(missing.find("is_elevated")->as_bool());

    std::filesystem::create_directories(default_config_path().parent_path());
    // The unclosed bracket is invalid TOML: the file counts as present, yet its content yields an
    // error.
    testing::write_file(default_config_path(), "not = [toml");
    ::chmod(default_config_path().c_str(), 0600);
    auto bad = document(run_diag());
    EXPECT_TRUE(bad.find("config_present")->as_bool());
    const auto& error = bad.find("config")->find("error")->as_string();
    EXPECT_TRUE(error.starts_with("parsing agent config: ")) << error;
    tarq::testing::set_env("USER", "root");
}

TEST_F(DiagTest, LogTailKeepsTheLastFiftyLines) {
    std::string ten, five_hundred;
    // The CRLF endings must be stripped whole, as the expected lines carry no carriage return.
    for (int i = 1; i <= 10; ++i) ten += "line " + std::to_string(i) + "\r\n";
    write_log(ten);
    auto t = tail(document(run_diag()));
    ASSERT_EQ(t.size(), 10u);
    EXPECT_EQ(t.front(), "line 1");
    EXPECT_EQ(t.back(), "line 10");

    for (int i = 1; i <= 500; ++i) five_hundred += "line " + std::to_string(i) + "\n";
    write_log(five_hundred);
    t = tail(document(run_diag()));
    ASSERT_EQ(t.size(), 50u);
    // With 500 lines and a limit of 50, the first one kept is 500 - 50 + 1 = 451.
    EXPECT_EQ(t.front(), "line 451");
    EXPECT_EQ(t.back(), "line 500");

    // Bytes that are not valid UTF-8 empty the whole tail, including the good line before them.
    write_log("ok\n\xff\xfe bad\n");
    EXPECT_TRUE(tail(document(run_diag())).empty());
}

// The log is read as root from /tmp: only a regular file of root's, and only its end.
TEST_F(DiagTest, LogTailRefusesLinksFifosAndOthersFiles) {
    auto secret = box.dir() / "secret";
    testing::write_file(secret, "root-only secret\n");
    std::filesystem::create_directories(log_path().parent_path());
    std::filesystem::create_symlink(secret, log_path());
    EXPECT_TRUE(diag::log_tail(log_path()).empty());
    std::filesystem::remove(log_path());
    // A hard link is itself a regular file with the secret's owner, so type and owner alone would
    // not tell it apart.
    std::filesystem::create_hard_link(secret, log_path());
    EXPECT_TRUE(diag::log_tail(log_path()).empty());
    std::filesystem::remove(log_path());

    ASSERT_EQ(::mkfifo(log_path().c_str(), 0600), 0);
    auto r = run_diag();  // would hang on a FIFO opened for blocking reads
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(tail(document(r)).empty());
    std::filesystem::remove(log_path());

    write_log("someone else's\n");
    // Giving a file to another user needs root. Handing it back shows the same content is then
    // returned, so the owner alone made the difference.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(log_path().c_str(), 1234, 1234), 0);
        EXPECT_TRUE(diag::log_tail(log_path()).empty());
        ASSERT_EQ(::chown(log_path().c_str(), 0, 0), 0);
        EXPECT_EQ(diag::log_tail(log_path()), std::vector<std::string>{"someone else's"});
    }

    // Only the end of a large log is read; its first, cut line is not shown.
    std::string big;
    // Each entry takes at least 99 bytes, and the loop ends only once the text is three times the
    // read limit or more.
    for (int i = 0; big.size() < 3 * diag::kLogTailBytes; ++i) big += "entry " + std::to_string(i) + " " + std::string(90, 'x') + "\n";
    write_log(big + "last\n");
    auto lines = diag::log_tail(log_path());
    // The 50 lines are "last" and the 49 entries before it.
    ASSERT_EQ(lines.size(), 50u);
    EXPECT_EQ(lines.back(), "last");
    EXPECT_TRUE(lines.front().starts_with("entry "));
}

}  // namespace
}  // namespace tarq
