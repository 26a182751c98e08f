#include "logging/logging.hpp"
#include "logging/log_file.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/crashlog.hpp"
#include "logging/log_format.hpp"
#include "logging/log_pipeline.hpp"
#include "logging/logbuf.hpp"
#include "common/text.hpp"
#include "tarq/check.hpp"
#include "tarq/utf8.hpp"

namespace tarq::logging {
namespace {

struct Pipeline {
    Filter filter;
    bool colour;
    int helper_fd;
    std::mutex console_mutex;
    std::mutex file_mutex;
};

std::atomic<Pipeline*> g_pipeline{nullptr};

void report_write_failure(const char* output, int err) {
    std::string text = std::string("tarq-agent: failed to write a log event to ") + output + ": " +
                       Error::os_error_text(err) + "\n";
    (void)!::write(2, text.data(), text.size());
}

bool write_all(int fd, std::string_view data, int& err) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void to_console(Pipeline& p, const Event& ev) {
    auto line = format_line(ev, {.show_target = false, .colour = p.colour});
    std::lock_guard lock(p.console_mutex);
    // Through stdio, so events and what a role prints with printf keep their order.
    bool ok = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
    ok = std::fflush(stdout) == 0 && ok;
    if (!ok) {
        int err = errno;
        std::clearerr(stdout);
        report_write_failure("standard output", err);
    }
}

void to_file(Pipeline& p, const Event& ev) {
    auto line = format_line(ev, {.show_target = false, .colour = false});
    std::lock_guard lock(p.file_mutex);
    int err = 0;
    if (!write_all(p.helper_fd, line, err)) report_write_failure("the helper log file", err);
}

}  // namespace

Field::Field(std::string_view n, double v) : name(n) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    value.assign(buf, res.ptr);
    size = value.size();
}

void Field::keep_head(std::string_view v) {
    size = v.size();
    value.assign(v.substr(0, utf8::char_boundary(v, kMaxFieldBytes)));
}

void Field::keep_head(std::string&& v) {
    if (v.size() <= kMaxFieldBytes) {
        size = v.size();
        value = std::move(v);
        return;
    }
    keep_head(std::string_view(v));  // a copy of the head: the whole value's buffer goes with `v`
}

bool enabled(Level level, std::string_view target) {
    auto* p = g_pipeline.load(std::memory_order_acquire);
    return p != nullptr && p->filter.enabled(level, target);
}

Level max_level() {
    auto* p = g_pipeline.load(std::memory_order_acquire);
    return p ? p->filter.max_level() : Level::error;
}

bool filter_names(std::string_view target) {
    auto* p = g_pipeline.load(std::memory_order_acquire);
    return p != nullptr && p->filter.names(target);
}

void report_panic(const std::string& report) {
    emit(Level::error, "tarq_agent::crashlog", "process panicked", {{"panic", display(report)}});
}

namespace {

void deliver(Pipeline& p, Level level, std::string_view target, std::string_view message,
             std::initializer_list<Field> fields) {
    Event ev{level, target, message, std::span<const Field>(fields.begin(), fields.size()),
             std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())};
    to_console(p, ev);
    if (p.helper_fd >= 0) to_file(p, ev);
    logbuf::log_ring_write(format_line(ev, {.show_target = true, .colour = false}));
}

}  // namespace

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    auto* p = g_pipeline.load(std::memory_order_acquire);
    if (p == nullptr || !p->filter.enabled(level, target)) return;
    deliver(*p, level, target, message, fields);
}

void emit_unfiltered(Level level, std::string_view target, std::string_view message,
                     std::initializer_list<Field> fields) {
    if (auto* p = g_pipeline.load(std::memory_order_acquire)) deliver(*p, level, target, message, fields);
}

bool colour_wanted() {
    const char* v = std::getenv("NO_COLOR");
    return v == nullptr || *v == '\0' || !utf8::valid(v);
}

bool helper_log_wanted(const std::vector<std::string>& args) {
    const char* token = std::getenv("TARQ_HELPER_TOKEN");
    if (token != nullptr && utf8::valid(token)) return true;
    // The helpers run as the console user with their standard output on the null device: their lines go here.
    for (const auto& a : args)
        if (a == "remote-helper" || a == "macos-desktop-helper") return true;
    return false;
}

namespace {

// The standard error of this process is the file now at `path` (looked at without following a link).
bool standard_error_is(const std::filesystem::path& path) {
    struct stat err {}, at {};
    return ::fstat(STDERR_FILENO, &err) == 0 && S_ISREG(err.st_mode) && ::lstat(path.c_str(), &at) == 0 &&
           err.st_dev == at.st_dev && err.st_ino == at.st_ino;
}

}  // namespace

int open_helper_log(const std::filesystem::path& path) {
    constexpr int kAppend = O_WRONLY | O_APPEND | O_NOCTTY;
    // Created fresh, or an existing file that passes every check; a file planted in between is caught by the second.
    int fd = ::open(path.c_str(), kAppend | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
    fd = open_log_checked(path, kAppend, own_log_owners());
    if (fd >= 0 || errno != EPERM) return fd;
    // Another owner's log is still this process's to write when its launcher made it this process's standard error:
    // the daemon hands each helper the console user's log so, whichever account the helper runs as.
    return standard_error_is(path) ? ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3) : -1;
}

void install(PipelineSettings settings) {
    auto* fresh = new Pipeline{std::move(settings.filter), settings.colour, settings.helper_fd, {}, {}};
    Pipeline* expected = nullptr;
    const bool first = g_pipeline.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel);
    // Installed once per process, by start-up, before anything logs: a second installation is a broken invariant.
    TARQ_CHECK(first, "failed to set global default subscriber");
    // The pipeline lives until the process ends: events may come from any thread up to the last moment.
}

}  // namespace tarq::logging
