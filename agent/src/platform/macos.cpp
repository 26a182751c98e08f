#include "platform/macos.hpp"

#include <array>
#include <charconv>
#include <algorithm>
#include <cerrno>
#include <mutex>
#include <sys/resource.h>
#include <unistd.h>

#include "common/child_process.hpp"
#include "logging/logging.hpp"
#include "platform/core_graphics.hpp"
#include "platform/macos_system.hpp"
#include "tarq/value_sets.hpp"
#include "common/text.hpp"
#include "tarq/utf8.hpp"
#include "platform/log_target.hpp"

namespace tarq::platform::macos {
namespace {

constexpr MacosVersion kScreenCaptureKitMinimum{12, 3, 0};

std::optional<uint32_t> parse_u32(std::string_view s) {
    uint32_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// The trimmed standard output of a tool that exited with status 0 within its deadline, or none.
std::optional<std::string> tool_output(const std::string& program, std::vector<std::string> args) {
    child_process::Command cmd{.program = program,
                               .args = std::move(args),
                               .stdin_data = std::string(),
                               .new_process_group = true,
                               .timeout = kQueryToolDeadline};
    auto out = child_process::run(cmd);
    if (!out.ok() || !out->success()) return std::nullopt;
    return std::string(text::trim(utf8::decode_lossy(out->stdout_text)));
}

}  // namespace

Status run_command(const std::string& program, const std::vector<std::string>& args) {
    child_process::Command cmd{.program = program, .args = args};
    auto child = child_process::spawn(cmd, {});
    if (!child.ok()) return Error("spawning " + program + ": " + child.error().message());
    auto out = child_process::wait(*child);
    if (!out.ok()) return Error("spawning " + program + ": " + out.error().message());
    if (!out->success()) return Error(program + " exited with " + child_process::describe_exit(*out));
    return {};
}

std::optional<MacosVersion> parse_macos_version(std::string_view output) {
    auto trimmed = text::trim(output);
    std::array<uint32_t, 3> parts{};
    size_t pos = 0;
    for (size_t i = 0; i < 3 && pos <= trimmed.size(); ++i) {
        auto dot = trimmed.find('.', pos);
        auto piece = trimmed.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        auto n = parse_u32(piece);
        if (i == 0 && !n) return std::nullopt;
        parts[i] = n.value_or(0);
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
    }
    return MacosVersion{parts[0], parts[1], parts[2]};
}

std::optional<std::string> product_version_text() { return tool_output("sw_vers", {"-productVersion"}); }

std::optional<MacosVersion> macos_version() {
    auto out = product_version_text();
    if (!out) return std::nullopt;
    return parse_macos_version(*out);
}

std::string format_macos_version(const MacosVersion& v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

std::string unknown_macos_version_text() { return "unknown"; }

bool screencapturekit_available(const std::optional<MacosVersion>& v) {
    if (!v) return false;
    return v->major > kScreenCaptureKitMinimum.major ||
           (v->major == kScreenCaptureKitMinimum.major && v->minor >= kScreenCaptureKitMinimum.minor);
}

Status require_screencapturekit_macos() {
    auto v = macos_version();
    if (screencapturekit_available(v)) return {};
    auto shown = v ? format_macos_version(*v) : unknown_macos_version_text();
    return Error("macOS 12.3 or later is required (this Mac is running " + shown +
                 "). Remote desktop needs ScreenCaptureKit, which macOS 12.3 introduced. Enrollment refused.");
}

std::optional<std::string> console_user() {
    auto out = tool_output("stat", {"-f", "%Su", "/dev/console"});
    if (!out || out->empty()) return std::nullopt;
    return out;
}

std::optional<ConsoleUser> console_user_uid() {
    auto name = console_user();
    if (!name) return std::nullopt;
    auto out = tool_output("id", {"-u", *name});
    auto uid = out ? parse_u32(*out) : std::nullopt;
    if (!uid) return std::nullopt;
    // Root, system and service accounts never count as the console user.
    if ((*name == "root" && *uid == 0) || *uid < 500 || name->empty() || name->starts_with("_")) return std::nullopt;
    return ConsoleUser{*name, *uid};
}

AppNapActivity begin_app_nap_suppression(const std::string& reason) {
    auto token = system::begin_activity(system::kAppNapActivityOptions, reason);
    TARQ_INFO(kTarget, "App-Nap suppression activity started", {"reason", reason});
    return AppNapActivity(std::move(token));
}

DescriptorLimit descriptor_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
    auto count = [](rlim_t v) { return v == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(v); };
    return {count(limit.rlim_cur), count(limit.rlim_max)};
}

Result<DescriptorLimit> raise_descriptor_limit() {
    const DescriptorLimit now = descriptor_limit();
    const uint64_t wanted = std::min(now.hard, kWantedDescriptorLimit);
    if (now.soft >= wanted) return now;
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return Error::from_errno(errno).context("reading the open-file limit");
    limit.rlim_cur = static_cast<rlim_t>(wanted);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return Error::from_errno(errno).context("raising the open-file limit to " + std::to_string(wanted));
    return descriptor_limit();
}

std::string permission_summary() {
    auto user = console_user();
    std::string shown = (!user || *user == "root") ? "<none>" : *user;
    std::string capture = screencapturekit_available(macos_version()) ? "screencapturekit" : "unavailable(macos<12.3)";
    // The trust the input layer posts its events under (core_graphics()), not a second answer of its own.
    std::string access = core_graphics()->accessibility_trusted() ? "granted" : "NOT granted";
    return "macos: uid=" + std::to_string(::getuid()) + ", console_user=" + shown + ", capture=" + capture +
           ", accessibility=" + access;
}

void request_screen_capture_access() {
    static std::once_flag once;
    std::call_once(once, [] {
        using RequestFn = bool (*)();
        if (void* sym = system::lookup_symbol("CGRequestScreenCaptureAccess")) {
            TARQ_INFO(kTarget, "Requesting Screen Recording TCC permission via CGRequestScreenCaptureAccess");
            (void)reinterpret_cast<RequestFn>(sym)();
        } else {
            TARQ_DEBUG(kTarget, "Screen Recording not granted; CGRequestScreenCaptureAccess unavailable on this macOS build");
        }
    });
}

Status perform_power_action(PowerActionKind action) {
    switch (action) {
        case PowerActionKind::Lock: return run_command(kCgSessionTool, {"-suspend"});
        case PowerActionKind::Logoff:
            return run_command("osascript", {"-e", "tell application \"System Events\" to log out"});
        case PowerActionKind::Reboot: return run_command("shutdown", {"-r", "now"});
        case PowerActionKind::Shutdown: return run_command("shutdown", {"-h", "now"});
        case PowerActionKind::Sas: return Error("Ctrl+Alt+Del has no macOS equivalent");
        case PowerActionKind::RestartService: return Error("service self-restart is not yet implemented on macOS");
    }
    return Error("unknown power action");
}

}  // namespace tarq::platform::macos
