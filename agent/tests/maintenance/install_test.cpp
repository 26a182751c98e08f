/*
 * Checks what installing and uninstalling the agent as a LaunchDaemon writes, runs and reports.
 * The plain tests call the install functions in this process and compare their texts and argument
 * lists. The fixture tests start the built agent as a child, with system paths mapped under a
 * sandbox root and fake system tools that log their arguments, then read back the exit status,
 * output, files and logs. State in the sandbox carries over from one run to the next within a
 * test, so the order of install, second install and the two uninstalls matters. The fixture tests
 * are skipped unless the user is root.
 */
#include "maintenance/install.hpp"

#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fake_tools.hpp"
#include "testing/agent_process.hpp"
#include "testing/sandbox.hpp"

namespace tarq::install {
namespace {

// Returns the text from the opening array tag up to, but not including, the closing one, so
// expected texts end with the last string element. The four-space indent is part of both searches,
// so the plist's layout matters here too.
std::string array_of(const std::string& plist) {
    auto b = plist.find("    <array>\n"), e = plist.find("    </array>\n");
    return plist.substr(b, e - b);
}

TEST(LaunchDaemonPlist, ProgramArgumentsWithAndWithoutConfig) {
    auto plain = launch_daemon_plist("/Applications/TarqAgent.app/Contents/MacOS/tarq-agent", std::nullopt);
    EXPECT_EQ(array_of(plain),
              "    <array>\n"
              "        <string>/Applications/TarqAgent.app/Contents/MacOS/tarq-agent</string>\n"
              "        <string>run</string>\n");
    // The relative config path must come out exactly as it went in; the plist text does not make
    // it absolute.
    auto with = launch_daemon_plist("/x/tarq-agent", std::string("conf/agent.toml"));
    EXPECT_EQ(array_of(with),
              "    <array>\n"
              "        <string>/x/tarq-agent</string>\n"
              "        <string>run</string>\n"
              "        <string>--config</string>\n"
              "        <string>conf/agent.toml</string>\n");
    EXPECT_TRUE(plain.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC"));
    EXPECT_NE(plain.find("    <key>Label</key>\n    <string>com.tarq.agent</string>\n"), std::string::npos);
    // One search string covers both keys, so they must also stay next to each other and in this
    // order.
    EXPECT_NE(plain.find("    <key>RunAtLoad</key>\n    <true/>\n    <key>KeepAlive</key>\n    <true/>\n"),
              std::string::npos);
    EXPECT_NE(plain.find("    <key>StandardErrorPath</key>\n    <string>/var/log/tarq-agent.err</string>\n"),
              std::string::npos);
    EXPECT_TRUE(plain.ends_with("</dict>\n</plist>\n"));
}

TEST(LaunchDaemonPlist, MarkupInAPathCannotAddKeys) {
    // Unescaped, this value would close its own string element and open a second program argument.
    // Escaped, it stays one string: "<" becomes "&lt;", ">" becomes "&gt;" and "&" becomes
    // "&amp;".
    auto p = launch_daemon_plist("/x", std::string("a</string><string>--evil&"));
    EXPECT_NE(p.find("<string>a&lt;/string&gt;&lt;string&gt;--evil&amp;</string>"), std::string::npos) << p;
}

// Holds the checks shared by the direct call and the forked child. A failing ASSERT returns from
// this function only, so the child has to ask for the recorded failures afterwards.
void expect_root_refusals() {
    auto r = install::install(std::nullopt, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain_text(),
              "tarq-agent install requires root (LaunchDaemon install touches /Library/LaunchDaemons and "
              "/usr/local/bin). Re-run with sudo.");
    auto u = uninstall();
    ASSERT_FALSE(u.ok());
    EXPECT_NE(u.error().chain_text().find("tarq-agent uninstall requires root (LaunchDaemon uninstall"), std::string::npos);
}

TEST(InstallRoles, RequireRoot) {
    if (::geteuid() != 0) {
        expect_root_refusals();
        return;
    }
    // As root, check from a child that has given root up.
    pid_t pid = ::fork();
    // Failures recorded in the child stay in the child's memory, so they travel back as an exit
    // status: 0 for passed, 1 for a failed check, 2 when root could not be given up. Using _exit
    // ends the child here; returning would let it go on with the remaining tests as a second test
    // runner.
    if (pid == 0) {
        // The real, effective and saved ids change together, so no saved root id is left to return
        // to.
        if (::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        expect_root_refusals();
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Both parts are needed, because the exit status has a meaning only if the child exited rather
    // than died from a signal. The printed value is the raw wait status, so an exit with 1 shows
    // as 256.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The comparison covers the whole text, including spacing and key order. The install test below
// compares the files on disk with these same functions, so this is the place that pins down the
// contents themselves.
TEST(BundlePlists, ExactTexts) {
    EXPECT_EQ(info_plist(), R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
    <key>CFBundleName</key><string>TarqAgent</string>
    <key>CFBundleDisplayName</key><string>Tarq Agent</string>
    <key>CFBundleIdentifier</key><string>com.tarq.agent</string>
    <key>CFBundleVersion</key><string>1</string>
    <key>CFBundleShortVersionString</key><string>1.0</string>
    <key>CFBundlePackageType</key><string>APPL</string>
    <key>CFBundleExecutable</key><string>tarq-agent</string>
    <key>LSUIElement</key><true/>
    <key>NSScreenCaptureDescription</key><string>Tarq RMM needs Screen Recording access to stream your desktop to remote operators.</string>
</dict>
</plist>
)");
    EXPECT_EQ(entitlements_plist(), R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
    <key>com.apple.security.cs.disable-library-validation</key>
    <true/>
</dict>
</plist>
)");
}

TEST(BundleBinary, ComparedComponentByComponent) {
    testing::Sandbox sandbox;
    auto exe = sandbox.rooted("/Applications/TarqAgent.app/Contents/MacOS/tarq-agent");
    EXPECT_TRUE(is_installed_bundle_binary(exe));
    // The doubled slash and the "." add no path component of their own, so this is still the same
    // path. The next check differs only in the case of one letter and must be refused, even though
    // some macOS volumes would treat both names as one file.
    EXPECT_TRUE(is_installed_bundle_binary(exe.parent_path().string() + "//./tarq-agent"));
    EXPECT_FALSE(is_installed_bundle_binary(exe.parent_path() / "Tarq-agent"));
    // The entitlements option and its file go in as a pair before the target, which stays last.
    EXPECT_EQ(codesign_args("ID", "/t", std::filesystem::path("/e")),
              (std::vector<std::string>{"--force", "--sign", "ID", "--entitlements", "/e", "/t"}));
}

// `tarq-agent install` and `uninstall` as an administrator runs them, under a test root with fake launchd and
// keychain tools (openssl is real).
class InstallRoleTest : public ::testing::Test {
protected:
    // A skip in SetUp returns at once and keeps the test body from running, so without root no
    // role is started. The file to install can be a tiny script, because the tests only compare
    // its bytes.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the install roles require root";
        testing::install_maintenance_tools(sandbox);
        testing::write_file(binary, "#!/bin/sh\necho agent\n");
    }

    // Runs the built agent from TARQ_BIN_DIR; the member "binary" is just the file that agent is
    // told to install. The output string is overwritten by each call, so one variable can serve
    // several runs.
    int run_role(const std::vector<std::string>& args, std::string& output) {
        testing::AgentProcess p(std::filesystem::path(TARQ_BIN_DIR) / "tarq-agent", args, sandbox.dir() / "role.out");
        int status = p.wait_exit(std::chrono::seconds(60));
        output = p.output();
        return status;
    }

    // Lists whatever is not a plain directory, with the sandbox prefix replaced by "/", so that
    // results read like real system paths. Directories left empty do not show up, so an empty
    // result after an uninstall says nothing about leftover folders.
    std::set<std::string> files_under_root() const {
        std::set<std::string> out;
        for (auto it = std::filesystem::recursive_directory_iterator(sandbox.root());
             it != std::filesystem::recursive_directory_iterator(); ++it) {
            // is_directory follows links, so a link to a directory would be dropped without the
            // second test.
            if (!it->is_directory() || it->is_symlink())
                out.insert((std::filesystem::path("/") / it->path().lexically_relative(sandbox.root())).string());
        }
        return out;
    }

    std::filesystem::path rooted(std::string_view p) const { return sandbox.rooted(p); }

    // Must stay declared before "binary", whose initializer calls sandbox.dir(); members are
    // initialized in the order of declaration.
    testing::Sandbox sandbox;
    std::filesystem::path binary = sandbox.dir() / "build" / "tarq-agent";
};

TEST_F(InstallRoleTest, InstallWritesExactlyTheBundleLinkAndDaemonThenUninstallRemovesThem) {
    std::string out;
    ASSERT_EQ(run_role({"install", "--binary", binary.string(), "--config", "conf/agent.toml"}, out), 0) << out;
    const auto exe = rooted("/Applications/TarqAgent.app/Contents/MacOS/tarq-agent");
    const auto plist = rooted("/Library/LaunchDaemons/com.tarq.agent.plist");
    const auto app = rooted("/Applications/TarqAgent.app");
    const auto ent = rooted("/Applications/TarqAgent.app/Contents/Resources/tarq-agent.entitlements");

    // Comparing whole sets makes an unexpected extra file fail the test just as a missing one
    // does.
    EXPECT_EQ(files_under_root(), (std::set<std::string>{"/Applications/TarqAgent.app/Contents/Info.plist",
                                                         "/Applications/TarqAgent.app/Contents/MacOS/tarq-agent",
                                                         "/Applications/TarqAgent.app/Contents/Resources/tarq-agent.entitlements",
                                                         "/Library/LaunchDaemons/com.tarq.agent.plist",
                                                         "/usr/local/bin/tarq-agent"}));
    EXPECT_EQ(testing::read_file(rooted("/Applications/TarqAgent.app/Contents/Info.plist")), info_plist());
    EXPECT_EQ(testing::read_file(ent), entitlements_plist());
    EXPECT_EQ(testing::read_file(exe), testing::read_file(binary));
    // The mask keeps the nine read, write and execute bits and drops setuid, setgid and sticky
    // from the comparison.
    EXPECT_EQ(std::filesystem::status(exe).permissions() & std::filesystem::perms::all, std::filesystem::perms(0755));
    EXPECT_EQ(std::filesystem::read_symlink(rooted("/usr/local/bin/tarq-agent")), exe);
    EXPECT_EQ(testing::read_file(plist), launch_daemon_plist(exe.string(), std::string("conf/agent.toml")));
    EXPECT_EQ(std::filesystem::status(plist).permissions() & std::filesystem::perms::all, std::filesystem::perms(0644));

    // One identity made with the real openssl, imported once, used by fingerprint for both signatures.
    auto imported = testing::read_file(sandbox.dir() / "imported-cert");
    EXPECT_NE(imported.find("CN=Tarq RMM Local Code Signing"), std::string::npos) << imported;
    auto certs = testing::read_file(sandbox.dir() / "certs");
    ASSERT_EQ(testing::count_of(certs, "SHA-1 hash: "), 1u) << certs;
    // "SHA-1 hash: " is 12 characters long and a SHA-1 in hex is 40, so this cuts out just the
    // fingerprint.
    std::string fp = certs.substr(12, 40);
    // The whole log is compared, so the order counts. The executable is signed before the bundle
    // because the bundle's signature covers its contents, and signing the executable afterwards
    // would break that seal. Only the executable gets the entitlements, and verification comes
    // last.
    EXPECT_EQ(testing::tool_calls(sandbox, "codesign"),
              "--force --sign " + fp + " --entitlements " + ent.string() + " " + exe.string() + "\n" +
                  "--force --sign " + fp + " " + app.string() + "\n" + "--verify --deep --strict " + app.string() + "\n");
    EXPECT_EQ(testing::tool_calls(sandbox, "chown"), "root:wheel " + plist.string() + "\n");
    // The first install makes this one launchctl call, and the fake then marks the daemon as
    // loaded. The log keeps growing over the later runs, so those are checked by searching instead
    // of by equality.
    EXPECT_EQ(testing::tool_calls(sandbox, "launchctl"), "bootstrap system " + plist.string() + "\n");
    EXPECT_NE(out.find("Tarq Agent installed as a LaunchDaemon (system/com.tarq.agent).\nApp bundle: " + app.string() +
                       "\nBinary:     " + exe.string() + "\nPlist:      " + plist.string() + "\n\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("   sudo launchctl kickstart -k system/com.tarq.agent\n"), std::string::npos);

    // A second install from the installed binary (through the link): no copy, the same identity, a kickstart.
    ASSERT_EQ(run_role({"install", "--binary", rooted("/usr/local/bin/tarq-agent").string()}, out), 0) << out;
    EXPECT_NE(out.find("binary already in place, skipping copy"), std::string::npos) << out;
    // The fake keychain still holds the first run's certificate, so a count of one shows that the
    // second install looked for an identity before making another.
    EXPECT_EQ(testing::count_of(testing::read_file(sandbox.dir() / "certs"), "SHA-1 hash: "), 1u);
    // The first run's log was shown above to hold only the bootstrap, so this line can only come
    // from the second run.
    EXPECT_NE(testing::tool_calls(sandbox, "launchctl").find("kickstart -k system/com.tarq.agent\n"), std::string::npos);
    // This run had no --config, so the plist must be written anew without the two config arguments
    // of the first.
    EXPECT_EQ(testing::read_file(plist), launch_daemon_plist(exe.string(), std::nullopt));

    ASSERT_EQ(run_role({"uninstall"}, out), 0) << out;
    EXPECT_TRUE(files_under_root().empty()) << out;
    EXPECT_NE(out.find("Tarq Agent LaunchDaemon uninstalled.\nRemoved: " + app.string() + "\nRemoved: " +
                       plist.string() + "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(testing::tool_calls(sandbox, "launchctl").find("bootout system/com.tarq.agent\n"), std::string::npos);

    // Nothing left: the same summary, every path already absent.
    ASSERT_EQ(run_role({"uninstall"}, out), 0) << out;
    // The first uninstall's bootout removed the fake's loaded marker, so another one would answer
    // "No such process" with status 3. The role takes this state as nothing to do and still exits
    // with 0.
    EXPECT_NE(out.find("LaunchDaemon was not loaded; nothing to boot out"), std::string::npos) << out;
    EXPECT_EQ(testing::count_of(out, "already absent"), 3u) << out;
}

TEST_F(InstallRoleTest, UninstallRemovesALinkWithoutItsTargetAndAPartialBundle) {
    // The target lies outside the sandbox root. An uninstall that followed the link instead of
    // working on the link itself would destroy it.
    auto target = sandbox.dir() / "elsewhere";
    testing::write_file(target, "keep me");
    std::filesystem::create_directories(rooted("/usr/local/bin"));
    std::filesystem::create_symlink(target, rooted("/usr/local/bin/tarq-agent"));
    // The bundle holds only its executable, with no Info.plist or entitlements. There is no daemon
    // plist and nothing is loaded either, and the role must still exit with 0.
    testing::write_file(rooted("/Applications/TarqAgent.app/Contents/MacOS/tarq-agent"), "x");
    std::string out;
    ASSERT_EQ(run_role({"uninstall"}, out), 0) << out;
    EXPECT_EQ(testing::read_file(target), "keep me");
    EXPECT_FALSE(std::filesystem::exists(rooted("/Applications/TarqAgent.app")));

}

TEST_F(InstallRoleTest, InstallFailsWhenSigningFails) {
    // Replaces the fake from SetUp, so the very first signature fails. That one is for the
    // executable, which is why the error names its path and not the bundle's; the tool's stderr
    // ends the message.
    sandbox.fake_tool("codesign", "echo 'no identity usable' >&2; exit 1");
    std::string out;
    EXPECT_EQ(run_role({"install", "--binary", binary.string()}, out), 1);
    EXPECT_NE(out.find("Error: codesign failed for " +
                       rooted("/Applications/TarqAgent.app/Contents/MacOS/tarq-agent").string() + ": no identity usable"),
              std::string::npos)
        << out;
    // The daemon plist must not exist yet when signing fails, so a failed install leaves launchd
    // no job that points at an unsigned bundle.
    EXPECT_FALSE(std::filesystem::exists(rooted("/Library/LaunchDaemons/com.tarq.agent.plist")));
}

}  // namespace
}  // namespace tarq::install
