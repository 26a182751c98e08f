/*
 * Turns a process number into a text of boot and start time, or into its group, from kernel state
 * read afresh on each call. On Linux, look() and group_of() pick fields from one stat line, and
 * group_members() runs group_of() over the numbers listed in /proc; on macOS all three ask sysctl.
 * No process is held, so an answer can be out of date once returned: a caller about to signal must
 * hold the process first and then look again, as the reaper does with a pidfd.
 */
#include "common/process_identity.hpp"

#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <utility>
#include <unistd.h>

#include "common/fs_util.hpp"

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
    return fs_util::read_small_file(AT_FDCWD, path, kProcLineLimit);
}

// The boot's id: start times count from the boot, so one boot's start can equal another's.
const std::string& boot_id() {
    // Read once, at the first call, since the id cannot change while this process lives;
    // concurrent first callers wait for that one read.
    static const std::string id = [] {
        auto text = read_small_file("/proc/sys/kernel/random/boot_id");
        std::string out = text ? *text : std::string();
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        return out;
    }();
    return id;
}

// Field `wanted` (3 or later) of /proc/PID/stat: 3 is the state letter, 5 the process group, 22 the start in clock
// ticks since boot. The command name (field 2) is in parentheses and may hold anything, spaces and parentheses too,
// so fields count from the last ")".
std::optional<std::string_view> stat_field(std::string_view stat, int wanted) {
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    // The text after the last ")" begins at field 3, so counting starts from 2: in "42 (a) b) S 1
    // 42", S is 3, 1 is 4 and the final 42 is 5.
    int field = 2;
    while (!rest.empty()) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        const auto end = rest.find(' ');
        const std::string_view token = rest.substr(0, end);
        if (token.empty()) break;
        if (++field == wanted) return token;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end);
    }
    return std::nullopt;
}

std::optional<std::string> read_stat(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    return read_small_file(path.c_str());
}

std::optional<pid_t> number(std::string_view text) {
    pid_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The digits must reach the end of the text, so /proc entries such as "self" or "12x" give
    // none, as does a number too large for pid_t.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}
#else
std::optional<kinfo_proc> process_info(pid_t pid) {
    int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
    struct kinfo_proc info {};
    size_t length = sizeof info;
    // For a number no process has, the call can succeed and write nothing, hence the check of the
    // length.
    if (::sysctl(mib, 4, &info, &length, nullptr, 0) != 0 || length == 0) return std::nullopt;
    return info;
}
#endif

}  // namespace

std::optional<Seen> look(pid_t pid) {
    // A caller whose parsing failed may pass 0, which must match no process.
    if (pid <= 0) return std::nullopt;
#if defined(__APPLE__)
    auto info = process_info(pid);
    if (!info) return std::nullopt;
    int boot_mib[2] = {CTL_KERN, KERN_BOOTTIME};
    struct timeval boot {};
    size_t boot_length = sizeof boot;
    if (::sysctl(boot_mib, 2, &boot, &boot_length, nullptr, 0) != 0) return std::nullopt;
    const auto& started = info->kp_proc.p_starttime;
    return Seen{std::to_string(boot.tv_sec) + "." + std::to_string(boot.tv_usec) + ":" +
                    std::to_string(started.tv_sec) + "." + std::to_string(started.tv_usec),
                info->kp_proc.p_stat == SZOMB};
#else
    auto stat = read_stat(pid);
    if (!stat) return std::nullopt;
    // Both fields are views into *stat, which has to outlive them; the identity below takes a
    // copy.
    auto state = stat_field(*stat, 3);
    auto start = stat_field(*stat, 22);
    if (!state || !start) return std::nullopt;
    return Seen{boot_id() + ":" + std::string(*start), *state == "Z" || *state == "X"};
#endif
}

std::optional<pid_t> group_of(pid_t pid) {
    if (pid <= 0) return std::nullopt;
#if defined(__APPLE__)
    auto info = process_info(pid);
    if (!info) return std::nullopt;
    return info->kp_eproc.e_pgid;
#else
    auto stat = read_stat(pid);
    if (!stat) return std::nullopt;
    auto group = stat_field(*stat, 5);
    return group ? number(*group) : std::nullopt;
#endif
}

std::vector<pid_t> group_members(pid_t pgid) {
    std::vector<pid_t> members;
    if (pgid <= 0) return members;
#if defined(__APPLE__)
    int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PGRP, static_cast<int>(pgid)};
    size_t length = 0;
    if (::sysctl(mib, 4, nullptr, &length, nullptr, 0) != 0) return members;
    // The first call only asks for the size, and the group may gain members before the second, so
    // there is room for eight more.
    std::vector<kinfo_proc> infos(length / sizeof(kinfo_proc) + 8);
    length = infos.size() * sizeof(kinfo_proc);
    if (::sysctl(mib, 4, infos.data(), &length, nullptr, 0) != 0) return members;
    // The second call has set length to the bytes it filled, so the spare entries are left out.
    for (size_t i = 0; i < length / sizeof(kinfo_proc); ++i) members.push_back(infos[i].kp_proc.p_pid);
#else
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return members;
    while (const dirent* e = ::readdir(proc)) {
        auto pid = number(e->d_name);
        // A process that went away since it was listed has no group to report, and none never
        // equals pgid, so it is passed over.
        if (pid && *pid > 0 && group_of(*pid) == pgid) members.push_back(*pid);
    }
    ::closedir(proc);
#endif
    return members;
}

}  // namespace tarq::process_identity
