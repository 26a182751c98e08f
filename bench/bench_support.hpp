#pragma once
// What the benchmarks that drive the built daemon share: their failure, their test data, the daemon's memory as
// the kernel reports it, the members of the JSON messages they read, and their numeric arguments.

#include <fmt/core.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tarq/wire/json.hpp"

namespace tarq::bench {

// Ends a benchmark run that can no longer give a true figure; main prints why.
struct BenchFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// `n` bytes of a pattern that neither repeats within a chunk nor compresses away.
inline std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    return s;
}

// `s` as a JSON string.
inline std::string json_string(std::string_view s) {
    std::string out;
    wire::write_string(out, s);
    return out;
}

// A figure of /proc/PID/status in KiB (VmRSS, VmHWM, ...), or -1 once the process is gone.
inline long long status_kib(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0) return std::atoll(line.c_str() + name.size() + 1);
    return -1;
}

// The processor time a process has used so far, user and system, all its threads (fields 14 and 15 of
// /proc/PID/stat), in seconds; -1 once it is gone.
inline double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) stime = std::stoll(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Members of a message read with the wire reader; a missing or mistyped member reads as empty, max or false.
inline std::string str(const wire::Value& v, std::string_view key) {
    const auto* m = v.is_object() ? v.find(key) : nullptr;
    return m && m->is_string() ? m->as_string() : std::string();
}
inline uint64_t u64(const wire::Value& v, std::string_view key) {
    const auto* m = v.is_object() ? v.find(key) : nullptr;
    return m && m->kind() == wire::Value::Kind::u64 ? m->as_u64() : UINT64_MAX;
}
inline bool flag(const wire::Value& v, std::string_view key) {
    const auto* m = v.is_object() ? v.find(key) : nullptr;
    return m && m->kind() == wire::Value::Kind::boolean && m->as_bool();
}

// The whole number argv[i] within [lo, hi], or `fallback` when it is not given; anything else prints `usage` and
// exits with status 2.
inline long argument(int argc, char** argv, int i, long fallback, long lo, long hi, std::string_view usage) {
    if (argc <= i) return fallback;
    char* end = nullptr;
    long v = std::strtol(argv[i], &end, 10);
    if (*end != '\0' || v < lo || v > hi) {
        fmt::print(stderr, "usage: {}\n", usage);
        std::exit(2);
    }
    return v;
}

}  // namespace tarq::bench
