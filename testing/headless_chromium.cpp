#include "testing/headless_chromium.hpp"

#include "testing/sanitizer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

extern char** environ;

namespace tarq::testing {
namespace {

constexpr const char* kInNamespace = "TARQ_BROWSER_TEST_IN_NETNS";

}  // namespace

std::optional<std::string> browser_test_skip_reason() {
    if (kAddressSanitizer) return "runs once per CI run, in the plain build";
    if (!std::filesystem::exists(kChromium)) return "chromium is not installed (scripts/setup installs it)";
    return std::nullopt;
}

std::optional<int> rerun_in_loopback_namespace(const std::string& gtest_filter) {
    if (std::getenv(kInNamespace) != nullptr || ::geteuid() != 0 || std::system("unshare -n true") != 0)
        return std::nullopt;
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::string ip = std::filesystem::exists("/usr/sbin/ip") ? "/usr/sbin/ip" : "ip";
    std::string script = ip + " link set lo up && ";
    script += std::string("exec env ") + kInNamespace + "=1 '" + self + "' --gtest_filter=" + gtest_filter;
    return std::system(("unshare -n sh -c \"" + script + "\"").c_str());
}

HeadlessChromium::HeadlessChromium(const std::string& url, const std::filesystem::path& profile_dir) {
    std::filesystem::create_directories(profile_dir);
    std::vector<std::string> args = {kChromium,
                                     "--headless=new",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--disable-dev-shm-usage",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--allow-loopback-in-peer-connection",
                                     "--disable-features=WebRtcHideLocalIpsWithMdns",
                                     // Without both a page that has no camera permission offers only the
                                     // interface of the default route, and a loopback-only namespace has none.
                                     "--force-webrtc-ip-handling-policy=default",
                                     "--use-fake-ui-for-media-stream",
                                     "--autoplay-policy=no-user-gesture-required",
                                     "--user-data-dir=" + profile_dir.string(),
                                     url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group: the browser's helpers end with it
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    if (posix_spawn(&pid, kChromium, &actions, &attr, argv.data(), environ) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
}

HeadlessChromium::~HeadlessChromium() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

}  // namespace tarq::testing
