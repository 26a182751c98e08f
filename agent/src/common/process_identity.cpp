#include "common/process_identity.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <utility>
#include <unistd.h>

#if defined(__APPLE__)
#include <sys/sysctl.h>
#include <sys/time.h>
#endif

namespace tarq::process_identity {
namespace {

#if !defined(__APPLE__)
// A /proc file we read is a line; more than this is not one we understand.
constexpr size_t kProcLineLimit = 4096;

std::optional<std::string> read_small_file(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || text.size() + static_cast<size_t>(n) > kProcLineLimit) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

// The boot's id: start times count from the boot, so one boot's start can equal another's.
const std::string& boot_id() {
    static const std::string id = [] {
        auto text = read_small_file("/proc/sys/kernel/random/boot_id");
        std::string out = text ? *text : std::string();
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        return out;
    }();
    return id;
}

// Fields 3 (the state letter) and 22 (the start in clock ticks since boot) of /proc/PID/stat. The command name
// (field 2) is in parentheses and may hold anything, spaces and parentheses too, so fields count from the last ")".
std::optional<std::pair<std::string, std::string>> state_and_start(std::string_view stat) {
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    std::string state;
    int field = 2;
    while (!rest.empty()) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        const auto end = rest.find(' ');
        const std::string_view token = rest.substr(0, end);
        if (token.empty()) break;
        ++field;
        if (field == 3) state = std::string(token);
        if (field == 22) return std::pair{std::move(state), std::string(token)};
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end);
    }
    return std::nullopt;
}
#endif

}  // namespace

std::optional<Seen> look(pid_t pid) {
    if (pid <= 0) return std::nullopt;
#if defined(__APPLE__)
    int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
    struct kinfo_proc info {};
    size_t length = sizeof info;
    if (::sysctl(mib, 4, &info, &length, nullptr, 0) != 0 || length == 0) return std::nullopt;
    int boot_mib[2] = {CTL_KERN, KERN_BOOTTIME};
    struct timeval boot {};
    size_t boot_length = sizeof boot;
    if (::sysctl(boot_mib, 2, &boot, &boot_length, nullptr, 0) != 0) return std::nullopt;
    const auto& started = info.kp_proc.p_starttime;
    return Seen{std::to_string(boot.tv_sec) + "." + std::to_string(boot.tv_usec) + ":" +
                    std::to_string(started.tv_sec) + "." + std::to_string(started.tv_usec),
                info.kp_proc.p_stat == SZOMB};
#else
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    auto stat = read_small_file(path.c_str());
    if (!stat) return std::nullopt;
    auto fields = state_and_start(*stat);
    if (!fields) return std::nullopt;
    return Seen{boot_id() + ":" + fields->second, fields->first == "Z" || fields->first == "X"};
#endif
}

}  // namespace tarq::process_identity
