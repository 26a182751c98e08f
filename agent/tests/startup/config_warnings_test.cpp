// `tarq-agent run` with a configuration a person mistyped, as a user runs it: the daemon reads the file as before and
// says once, whatever the log filter, which key it did not know and which log_filter directive names no level.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>

#include "testing/agent_process.hpp"
#include "testing/agent_run.hpp"
#include "testing/sandbox.hpp"
#include "testing/scoped_env.hpp"
#include "testing/ws_server.hpp"

namespace tarq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ConfigWarnings, AnUnknownKeyAndALevellessFilterAreEachSaidOnceAndTheFileIsReadAsBefore) {
    struct Case {
        std::string what, extra;
        std::vector<std::string> warned;  // a part of each WARN line, each once
        bool default_filter;              // the INFO lines of the default filter show
    } cases[] = {
        {"a misspelt key", "log_filtr = \"debug\"\n",
         {"agent config key is unknown and not read key=\"log_filtr\""}, true},
        {"keys in the linux tables", "[linux.shm_capture]\nenabled = true\nenable = false\n[linux.gpu]\non = 1\n",
         {"key=\"linux.gpu\"", "key=\"linux.shm_capture.enable\""}, true},
        // Read as a target at trace, the filter silences everything else: its own warning passes anyway.
        {"a misspelt level", "log_filter = \"debgu\"\nlog_filtr = 1\n",
         {"log_filter directive names no level: it is read as a target, shown at every level directive=\"debgu\"",
          "key=\"log_filtr\""},
         false},
        // A directive whose level is none refuses the whole filter: the default is used.
        {"a misspelt level after a target", "log_filter = \"info,tarq_agent=loud\"\n",
         {"log_filter directive names no level: the log_filter is not used directive=\"tarq_agent=loud\""}, true},
        {"nothing amiss", "log_filter = \"info\"\n", {}, true},
    };
    // The daemon's own filter choice is under test: none from the environment.
    const char* env_filter = std::getenv("TARQ_LOG");
    const std::optional<std::string> saved = env_filter ? std::optional<std::string>(env_filter) : std::nullopt;
    ::unsetenv("TARQ_LOG");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::Sandbox box;
        testing::ScopedEnv no_colour("NO_COLOR", "1");
        // A server that closes each session once greeted: the daemon connects again, and says nothing again.
        testing::WsServer server([](testing::WsPeer& peer) {
            peer.next_of_type("hello", 30s);
            peer.close();
        });
        const fs::path config = box.dir() / "conf" / "agent.toml";
        fs::create_directories(config.parent_path());
        // As a person writes it: the token in plain text, which the first load moves into the keychain.
        testing::write_file(config, "server_url = \"" + server.url() + "\"\ndevice_id = \"dev-typo\"\n"
                                    "device_token = \"tok\"\nagent_version = \"0.1.0\"\n" + c.extra);
        ::chmod(config.c_str(), 0600);
        testing::AgentProcess agent(testing::agent_binary(), {"run", "--config", config.string()}, box.dir() / "out");
        ASSERT_TRUE(server.wait_connections(2, 60s)) << agent.output();
        const auto first = server.connection(0)->frames();
        ASSERT_FALSE(first.empty());
        EXPECT_EQ(first.front().type(), "hello") << "the file reads as before\n" << agent.output();
        const std::string out = agent.output();
        for (const auto& w : c.warned) {
            EXPECT_EQ(testing::count_of(out, w), 1u) << w << "\n" << out;
            const auto at = out.find(w);
            if (at == std::string::npos) continue;
            const auto line = out.rfind('\n', at) + 1;
            EXPECT_NE(out.substr(line, at - line).find(" WARN "), std::string::npos) << out;
        }
        EXPECT_EQ(testing::count_of(out, "agent config key") + testing::count_of(out, "log_filter directive"),
                  c.warned.size())
            << out;
        EXPECT_EQ(out.find("INFO tarq-agent starting") != std::string::npos, c.default_filter) << out;
    }
    if (saved) ::setenv("TARQ_LOG", saved->c_str(), 1);
}

}  // namespace
}  // namespace tarq
