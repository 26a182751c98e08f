// `tarq-agent enroll` run as a user would, against a loopback server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <set>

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

// Runs the built binary and waits for its output. A non-zero exit is an ordinary result for the
// caller to check; a failure to run at all is reported here, and an empty Output is returned so
// that the test can go on.
child_process::Output agent(std::vector<std::string> args) {
    auto out = child_process::run({.program = std::string(TARQ_BIN_DIR) + "/tarq-agent", .args = std::move(args)});
    EXPECT_TRUE(out.ok()) << out.error().chain_text();
    return out.ok() ? *out : child_process::Output{};
}

class EnrollCliTest : public ::testing::Test {
protected:
    tarq::testing::Sandbox box;
    // sw_vers belongs to macOS; the fake gives an agent that asks for the system version the same
    // answer on any host.
    void SetUp() override { box.fake_tool("sw_vers", "echo 14.5"); }
};

TEST_F(EnrollCliTest, EnrollsAndRefusesASecondTime) {
    HttpServer server([](const HttpRequest& req) {
        // The code in the request body picks the reply, so one server covers both the refused and
        // the accepted enrollment.
        if (req.body.find("\"code\":\"bad\"") != std::string::npos) {
            auto r = HttpReply::json("denied", 403, "Forbidden");
            r.content_type = "text/plain";
            return r;
        }
        return HttpReply::json(R"({"device_id":"dev-cli","device_token":"tok","heartbeat_interval_secs":10})");
    });
    // No --config is passed in this test, so the agent must settle on this same path by itself.
    const auto path = default_config_path();

    auto denied = agent({"enroll", "--server", server.url(), "--code", "bad"});
    EXPECT_EQ(denied.exit_code, 1);
    EXPECT_THAT(denied.stderr_text, StartsWith("Error: enrollment failed: 403 Forbidden denied"));
    EXPECT_FALSE(fs::exists(path));

    // The added slash checks that the address is normalized: the saved server_url below has to
    // equal the plain one. The support mode is given in the `--name=value` form, unlike the other
    // options.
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
    // The two requests are the denied one and the successful one; the repeated enrollment was
    // refused without contacting the server.
    EXPECT_EQ(server.requests().size(), 2u);

    auto missing_code = agent({"enroll", "--server", server.url()});
    // A wrong command line exits with 2, while a command that ran and failed exits with 1.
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
    // The whole output is compared: the final newline is the single real one, so the forged
    // `enrolled as device` stays inside the error line.
    EXPECT_EQ(denied.stderr_text,
              "Error: enrollment failed: 500 Internal Server Error \\u{1b}[2J\\u{1b}[H\\rError: "
              "none\\nenrolled as device fake\\u{7}\\u{9b}\xef\xbf\xbd\n");

    auto ok = agent({"enroll", "--server", server.url(), "--code", "good"});
    EXPECT_EQ(ok.exit_code, 0) << ok.stderr_text;
    EXPECT_EQ(ok.stdout_text,
              "enrolled as device dev\\u{1b}]0;title\\u{7}\\nconfig: x\nconfig: " + default_config_path().string() +
                  "\n\n");
}

// A one-shot code is spent by its POST: a configuration the save would refuse is refused before the POST, and the
// same code enrolls once the folder is mended.
TEST_F(EnrollCliTest, AConfigTheSaveWouldRefuseIsRefusedBeforeTheCodeIsSpent) {
    // Held while `spent` is used, so that two requests served at once cannot both find a code
    // unused.
    std::mutex mutex;
    std::set<std::string> spent;
    HttpServer server([&](const HttpRequest& req) {
        const auto at = req.body.find("\"code\":\"");
        // The searched text is 8 characters long, so `at + 8` is where the value starts and the
        // next quote ends it. The result keeps the key in front, as in `"code":"code-1`, which is
        // still distinct for each code.
        const auto code = at == std::string::npos ? std::string() : req.body.substr(at, req.body.find('"', at + 8) - at);
        std::lock_guard lock(mutex);
        if (!spent.insert(code).second) return HttpReply::json("code already used", 410, "Gone");
        return HttpReply::json(R"({"device_id":"dev-cli","device_token":"tok","heartbeat_interval_secs":10})");
    });
    const bool root = ::geteuid() == 0;
    // These build a step for later use. ASSERT_EQ leaves just the inner lambda, so a failed set-up
    // is reported but the case still continues.
    auto chmod_to = [](mode_t mode) { return [mode](const fs::path& d) { ASSERT_EQ(::chmod(d.c_str(), mode), 0); }; };
    auto chown_to = [](uid_t uid) { return [uid](const fs::path& d) { ASSERT_EQ(::chown(d.c_str(), uid, 0), 0); }; };
    // One folder the save would refuse: `make` spoils it, `mend` puts it right, and `causes` is
    // the error expected in between.
    struct Case {
        std::string name;
        fs::path dir;                               // the configuration's folder
        bool needs_root;                            // the set-up gives the folder to another account
        std::function<void(const fs::path&)> make;  // after the folder exists
        std::function<void(const fs::path&)> mend;
        // Under "saving config to {path}", {dir} standing for the folder; an empty one is a system error's text.
        std::vector<std::string> causes;
    };
    const fs::path base = box.dir() / "configs";
    fs::create_directories(base);
    // The sticky bit does not excuse a world-writable folder. The two ownership rows differ in the
    // folder's name: one called `tarq` is reported as the config parent directory, another as a
    // custom one.
    const std::vector<Case> cases = {
        {"group-writable folder", base / "group", false, chmod_to(0775), chmod_to(0755),
         {"securing config dir {dir}", "custom config parent directory is group or world writable"}},
        {"world-writable folder with the sticky bit, as /tmp", base / "sticky", false, chmod_to(01777),
         chmod_to(0755), {"securing config dir {dir}", "custom config parent directory is group or world writable"}},
        {"folder of another account", base / "other", true, chown_to(65534), chown_to(0),
         {"securing config dir {dir}", "custom config parent directory is not owned by root"}},
        {"dedicated folder of another account", base / "mine" / "tarq", true, chown_to(65534), chown_to(0),
         {"securing config dir {dir}", "config parent directory is not owned by root"}},
        {"folder that is a symbolic link", base / "link", false,
         [&](const fs::path& d) {
             // The folder was already created by the loop and has to go before a link can take its
             // name. The link leads to an ordinary directory, so it is the link itself that is
             // refused.
             fs::remove(d);
             fs::create_directory(base / "real");
             fs::create_directory_symlink(base / "real", d);
         },
         [](const fs::path& d) {
             // Removes the link and leaves its target alone.
             fs::remove(d);
             fs::create_directory(d);
         },
         {"securing config dir {dir}", "opening config parent directory {dir}", ""}},
        {"folder below a regular file", base / "file" / "sub", false,
         [&](const fs::path&) {
             // The loop has made `file` as a directory with `sub` inside, so the whole tree is
             // removed before a regular file takes its place.
             fs::remove_all(base / "file");
             testing::write_file(base / "file", "x");
         },
         [&](const fs::path& d) {
             fs::remove(base / "file");
             fs::create_directories(d);
         },
         {"creating config dir {dir}", ""}},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Giving a folder to another account takes root, so those cases are skipped for other
        // users.
        if (c.needs_root && !root) continue;
        // Each case gets a code of its own, since the server remembers the ones spent by earlier
        // cases.
        const std::string code = "code-" + std::to_string(++n);
        fs::create_directories(c.dir);
        c.make(c.dir);
        const fs::path path = c.dir / "agent.toml";
        // Counting from here makes the check independent of earlier cases: the refused run must
        // add no request, and the mended run exactly one.
        const size_t posts = server.requests().size();

        auto refused = agent({"enroll", "--server", server.url(), "--code", code, "--config", path.string()});
        EXPECT_EQ(refused.exit_code, 1);
        std::string error = "Error: saving config to " + path.string() + "\n\nCaused by:\n";
        // Builds the numbered cause list. An empty cause adds its number but no newline, so for
        // the link case the expected text stops at `    2: ` and the prefix match accepts whatever
        // the system says after it.
        for (size_t i = 0; i < c.causes.size(); ++i)
            error += "    " + std::to_string(i) + ": " + c.causes[i] + (c.causes[i].empty() ? "" : "\n");
        for (auto at = error.find("{dir}"); at != std::string::npos; at = error.find("{dir}"))
            error.replace(at, 5, c.dir.string());
        EXPECT_THAT(refused.stderr_text, StartsWith(error));
        EXPECT_EQ(server.requests().size(), posts) << "the code went to the server";
        // symlink_status looks at the name itself, so even a dangling link left at this path would
        // count as existing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(path)));

        c.mend(c.dir);
        // Sends the same code again: had the refused run posted it, the server would now answer
        // 410.
        auto enrolled = agent({"enroll", "--server", server.url(), "--code", code, "--config", path.string()});
        EXPECT_EQ(enrolled.exit_code, 0) << enrolled.stderr_text;
        EXPECT_EQ(server.requests().size(), posts + 1);
        EXPECT_TRUE(load_agent_config(path).ok());
        for (const auto& entry : fs::directory_iterator(c.dir))
            EXPECT_EQ(entry.path().filename(), "agent.toml") << "left behind by the check or the save";
    }
}

// The check before the POST makes the folders the save needs; a redemption that fails takes them away again, and
// leaves a folder that was there before.
TEST_F(EnrollCliTest, AFailedRedemptionLeavesNoFolderTheCheckMade) {
    HttpServer server([](const HttpRequest&) { return HttpReply::json("code already used", 410, "Gone"); });
    const fs::path base = box.dir() / "configs";
    fs::create_directories(base);
    // Neither folder exists yet. The first path needs two levels created and the second needs one,
    // so the clean-up is tried on a chain as well as on a single folder.
    for (const auto& path : {base / "fresh" / "tarq" / "agent.toml", base / "custom" / "agent.toml"}) {
        auto denied = agent({"enroll", "--server", server.url(), "--code", "spent", "--config", path.string()});
        EXPECT_EQ(denied.exit_code, 1);
        EXPECT_THAT(denied.stderr_text, StartsWith("Error: enrollment failed: 410 Gone"));
    }
    // Both runs reached the server, so they had passed the check that creates the folders; their
    // absence below comes from the clean-up and not from an early refusal.
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_FALSE(fs::exists(base / "fresh"));
    EXPECT_FALSE(fs::exists(base / "custom"));
    // The base is empty by now, yet it stays because it was there before the runs.
    EXPECT_TRUE(fs::is_directory(base));
}

}  // namespace
}  // namespace tarq
