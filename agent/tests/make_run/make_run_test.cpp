// `make run` as a newcomer meets it: scripts/main-job run as a user would, against the built programs, and its
// parts: the daemon's log lines as it shows them and the set-up step on a machine that lacks packages.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include "../operations/daemon_fixture.hpp"
#include "testing/local_user.hpp"
#include "testing/processes.hpp"

namespace tarq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kScripts = fs::path(TARQ_SOURCE_DIR) / "scripts";

std::string text_member(const wire::Value& v, std::string_view key) {
    const auto* m = v.find(key);
    return m && m->is_string() ? m->as_string() : std::string{};
}

// The JSON of the first line that starts with `prefix`, or none.
std::optional<wire::Value> json_after(const std::string& output, const std::string& prefix) {
    for (size_t at = 0; at < output.size();) {
        size_t end = output.find('\n', at);
        if (end == std::string::npos) end = output.size();
        std::string_view line(output.data() + at, end - at);
        if (line.starts_with(prefix)) {
            auto v = wire::parse(line.substr(prefix.size()));
            if (!v.ok()) return std::nullopt;
            return std::move(v).value();
        }
        at = end + 1;
    }
    return std::nullopt;
}

TEST(AgentLines, EachLineIsMarkedAsItsSourcesWarningsStandOutAndNothingPassesRaw) {
    testing::Sandbox box;
    const std::string long_line(40000, 'a');
    struct Case {
        std::string what, source, in;
        std::optional<std::string> out;  // none: left out
    } cases[] = {
        {"an INFO line", "agent", "2026-01-01T10:00:00.000001Z  INFO connected url=ws://x", "agent |  2026-01-01T10:00:00.000001Z  INFO connected url=ws://x"},
        {"a WARN line", "agent", "2026-01-01T10:00:00.000001Z  WARN slow", "agent !! 2026-01-01T10:00:00.000001Z  WARN slow"},
        {"an ERROR line", "agent", "2026-01-01T10:00:00.000001Z ERROR failed", "agent !! 2026-01-01T10:00:00.000001Z ERROR failed"},
        {"a WARN in the message only", "agent", "2026-01-01T10:00:00.000001Z  INFO WARN x", "agent |  2026-01-01T10:00:00.000001Z  INFO WARN x"},
        {"terminal escapes", "agent", "a\x1b[2J\x1b]0;t\x07 b", "agent |  a\\x1b[2J\\x1b]0;t\\x07 b"},
        {"a carriage return and a forged line's start", "agent", "x\rserver -> {}", "agent |  x\\x0dserver -> {}"},
        {"a C1 control and DEL", "agent", "a\xc2\x9b" "1m\x7f", "agent |  a\\xc2\\x9b1m\\x7f"},
        {"bytes that are not UTF-8, and UTF-8 that is", "agent", "\xff\xfe é", "agent |  \\xff\\xfe é"},
        {"bidirectional controls, and a character beside them that is none", "agent",
         "name\u202egpj.exe \u2066x\u2069 \u061c \u200f \u2010",
         "agent |  name\\xe2\\x80\\xaegpj.exe \\xe2\\x81\\xa6x\\xe2\\x81\\xa9 \\xd8\\x9c \\xe2\\x80\\x8f \u2010"},
        {"the empty line the enrollment ends with", "agent", "", std::nullopt},
        {"a line of blanks", "agent", "  \t", std::nullopt},
        {"a line longer than the daemon's own limit", "agent", long_line,
         "agent |  " + long_line.substr(0, 16384) + " [cut at 16384 bytes, 23616 more left out]"},
        {"a helper's INFO line", "helper", "2026-01-01T10:00:00.000001Z  INFO started", "helper |  2026-01-01T10:00:00.000001Z  INFO started"},
        {"a helper's WARN line", "helper", "2026-01-01T10:00:00.000001Z  WARN no input", "helper !! 2026-01-01T10:00:00.000001Z  WARN no input"},
        {"what a helper's tool wrote", "helper", "sudo: \x1b[31mdenied", "helper |  sudo: \\x1b[31mdenied"},
    };
    for (const std::string source : {"agent", "helper"}) {
        std::string input;
        std::vector<std::pair<std::string, std::string>> expected;  // what, line
        for (const auto& c : cases) {
            if (c.source != source) continue;
            input += c.in + "\n";
            if (c.out) expected.emplace_back(c.what, *c.out);
        }
        std::vector<std::string> args{(kScripts / "agent-lines").string()};
        if (source != "agent") args.push_back(source);
        testing::AgentProcess filter("/usr/bin/python3", args, box.dir() / ("out-" + source), input);
        ASSERT_EQ(filter.wait_exit(30s), 0) << filter.output();
        std::istringstream lines(filter.output());
        for (const auto& [what, out] : expected) {
            SCOPED_TRACE(what);
            std::string line;
            ASSERT_TRUE(std::getline(lines, line));
            EXPECT_EQ(line, out);
        }
        std::string extra;
        EXPECT_FALSE(std::getline(lines, extra)) << "a line no case gave: " << extra;
    }
}

class MakeRun : public testing::DaemonFixture {};

TEST_F(MakeRun, ShowsAGreetingAMacWouldSendTheAgentsLogAndKeepsItsFilesToItsUser) {
    testing::AgentProcess run("/bin/bash", {(kScripts / "main-job").string(), TARQ_BIN_DIR}, sandbox.dir() / "run.out");
    ASSERT_TRUE(run.wait_for_output("\nagent -> {\"type\":\"patch_scan\"", 90s)) << run.output();
    ASSERT_TRUE(run.wait_for_output("agent -> heartbeat: 1 (more are summed up once a minute)", 30s)) << run.output();
    const std::string out = run.output();

    // The greeting as JSON, whole, its token left out.
    auto hello = json_after(out, "agent -> ");
    ASSERT_TRUE(hello) << out;
    EXPECT_EQ(text_member(*hello, "type"), "hello");
    EXPECT_EQ(text_member(*hello, "device_token"), "(not shown)");
    EXPECT_NE(hello->find("capabilities"), nullptr);
    // The console user among the local accounts, and a patch scan that found nothing to update and failed nowhere.
    const bool root = ::geteuid() == 0;
    const std::string console_user = root ? "nobody" : std::string(::getenv("USER") ? ::getenv("USER") : "");
    const auto listed = std::regex(R"("users":\[\{"username":")" + (root ? console_user : std::string("[^\"]+")) +
                                   R"(","is_current":true\}\])");
    EXPECT_TRUE(std::regex_search(out, listed)) << out;
    std::smatch scan;
    ASSERT_TRUE(std::regex_search(out, scan, std::regex("agent -> (\\{\"type\":\"patch_scan\"[^\\n]*)"))) << out;
    EXPECT_EQ(scan[1].str().find("error"), std::string::npos) << scan[1];
    EXPECT_NE(scan[1].str().find(R"("patches":[])"), std::string::npos) << scan[1];
    // The daemon's own lines, marked as its own; no message shown raw in between.
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\nagent \|  \S+Z  INFO )"))) << out;
    EXPECT_EQ(out.find(R"({"type":"heartbeat")"), std::string::npos) << out;
    EXPECT_EQ(out.find("Hello {"), std::string::npos) << out;

    // The run's own folder, with the page's key in the test server's output, is its user's alone.
    std::optional<fs::path> own;
    for (const auto& entry : fs::directory_iterator(tmp_dir()))
        if (fs::exists(entry.path() / "server.out")) own = entry.path();
    ASSERT_TRUE(own) << "no folder of the run's own under " << tmp_dir();
    struct stat st{};
    ASSERT_EQ(::stat(own->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    const std::string key_file = (*own / "server.out").string();
    ASSERT_NE(testing::read_file(key_file).find("#key="), std::string::npos);
    if (root) {
        auto readable = testing::output_as_user([&] { return std::to_string(::access(key_file.c_str(), R_OK)); });
        EXPECT_EQ(readable, "-1") << "another account reads the page's key";
    }

    // Ctrl-C ends it all and leaves nothing behind.
    ::kill(-run.pid(), SIGINT);
    EXPECT_EQ(run.wait_exit(30s), 130) << run.output();
    EXPECT_TRUE(fs::is_empty(tmp_dir())) << "the run's folders are left";
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (testing::count_live_descendants(::getpid()) > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(testing::count_live_descendants(::getpid()), 0) << "a process of the run outlived it";
    EXPECT_EQ(run.output().find("Traceback"), std::string::npos) << run.output();
}

// scripts/setup on a machine where every package is missing, with stand-ins of the Debian tools that record what
// they were asked; the script itself copied into a checkout of its own (with no webrtcbin headers unpacked).
struct SetupRun {
    SetupRun(const fs::path& dir, bool as_root, bool with_sudo) {
        checkout = dir / "checkout";
        bin = dir / "bin";
        fs::create_directories(checkout / "scripts");
        fs::create_directories(bin);
        fs::copy_file(kScripts / "setup", checkout / "scripts" / "setup");
        for (const char* tool : {"bash", "dirname", "mktemp", "chmod", "chown", "rm", "mkdir", "cat", "stat", "touch"})
            fs::create_symlink(fs::path("/usr/bin") / tool, bin / tool);
        const std::string calls = (dir / "calls").string();
        auto tool = [&](const std::string& name, const std::string& body) {
            testing::write_file(bin / name, "#!/bin/bash\n" + body + "\n");
            fs::permissions(bin / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
        };
        // Only the user the run is said to be; every other question goes to the real tool.
        tool("id", std::string("[ \"$*\" = -u ] && { echo ") + (as_root ? "0" : "1000") + "; exit; }\nexec /usr/bin/id \"$@\"");
        tool("dpkg", "if [ \"$1\" = -x ]; then mkdir -p \"$3/usr/include/gstreamer-1.0/gst/webrtc\"; "
                     "touch \"$3/usr/include/gstreamer-1.0/gst/webrtc/webrtc.h\"; exit 0; fi\nexit 1");
        tool("dpkg-query", "echo 1.22.0-4");
        tool("apt-get", "echo \"apt-get $* (in a folder of $(stat -c %U .))\" >> " + calls +
                            "\n[ \"$1\" = download ] && touch libgstreamer-plugins-bad1.0-dev_1.22.0-4_amd64.deb\nexit 0");
        if (with_sudo) tool("sudo", "echo \"sudo $*\" >> " + calls + "\nexec \"$@\"");
        process = std::make_unique<testing::AgentProcess>(
            "/usr/bin/env", std::vector<std::string>{"-i", "PATH=" + bin.string(), "/usr/bin/bash",
                                                     (checkout / "scripts" / "setup").string()},
            dir / "setup.out");
        status = process->wait_exit(60s);
        this->calls = fs::exists(calls) ? testing::read_file(calls) : "";
    }
    fs::path checkout, bin;
    std::unique_ptr<testing::AgentProcess> process;
    int status = -1;
    std::string calls;
};

TEST(Setup, AnOrdinaryUserWithoutSudoIsToldWhatIsMissingAndToRunItAsRoot) {
    testing::Sandbox box;
    SetupRun setup(box.dir(), false, false);
    const std::string out = setup.process->output();
    EXPECT_EQ(setup.status, 1) << out;
    EXPECT_EQ(setup.calls, "") << "nothing is installed";
    EXPECT_NE(out.find("these packages are missing: build-essential cmake ninja-build"), std::string::npos) << out;
    EXPECT_NE(out.find("run `make setup` as root (or `sudo make setup` where sudo is"), std::string::npos) << out;
    EXPECT_EQ(out.find("command not found"), std::string::npos) << out;
}

TEST(Setup, InstallsTheMissingPackagesAsRootOrThroughSudo) {
    for (bool as_root : {true, false}) {
        SCOPED_TRACE(as_root ? "as root" : "with sudo");
        if (as_root && ::geteuid() != 0) continue;  // it gives a folder to _apt
        testing::Sandbox box;
        SetupRun setup(box.dir(), as_root, !as_root);
        EXPECT_EQ(setup.status, 0) << setup.process->output();
        const std::string sudo = as_root ? "" : "sudo apt-get update -q\n";
        EXPECT_TRUE(setup.calls.starts_with(sudo + "apt-get update -q")) << setup.calls;
        EXPECT_NE(setup.calls.find("apt-get install -y -q --no-install-recommends build-essential cmake"),
                  std::string::npos) << setup.calls;
        EXPECT_NE(setup.calls.find("apt-get download -q libgstreamer-plugins-bad1.0-dev=1.22.0-4"), std::string::npos)
            << setup.calls;
        EXPECT_TRUE(fs::exists(setup.checkout / ".deps/gst-webrtc/usr/include/gstreamer-1.0/gst/webrtc/webrtc.h"));
        // Run by root, apt downloads as _apt into a folder of _apt's, so it never warns that it downloads as root.
        if (as_root && ::system("id -u _apt >/dev/null 2>&1") == 0) {
            EXPECT_NE(setup.calls.find("download -q libgstreamer-plugins-bad1.0-dev=1.22.0-4 (in a folder of _apt)"),
                      std::string::npos) << setup.calls;
        }
    }
}

}  // namespace
}  // namespace tarq
