#include "platform/macos_system.hpp"

#include <charconv>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace tarq::platform::macos::system {

std::shared_ptr<void> begin_activity(uint64_t, const std::string&) { return nullptr; }

void* lookup_symbol(const char* name) { return ::dlsym(RTLD_DEFAULT, name); }

std::optional<uint64_t> process_start_time(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    std::string_view stat(buf, static_cast<size_t>(n));
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so fields count from the last ')'.
    auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    stat.remove_prefix(close + 1);
    for (int field = 3; field <= 22; ++field) {  // the start time is field 22
        auto begin = stat.find_first_not_of(' ');
        if (begin == std::string_view::npos) return std::nullopt;
        stat.remove_prefix(begin);
        auto end = stat.find(' ');
        auto token = stat.substr(0, end);
        if (field == 3 && token == "Z") return std::nullopt;  // ended, only not yet reaped
        if (field == 22) {
            uint64_t value = 0;
            auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
            if (ec != std::errc() || ptr != token.data() + token.size()) return std::nullopt;
            return value;
        }
        if (end == std::string_view::npos) return std::nullopt;
        stat.remove_prefix(end);
    }
    return std::nullopt;
}

}  // namespace tarq::platform::macos::system
