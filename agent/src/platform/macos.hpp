// macOS utilities other subsystems call: run a command, the macOS version, the console user, App Nap suppression,
// the open-file limit, the permission summary line and the Screen Recording access request. Blocking (most run a
// tool and wait for it): a coroutine calls them only through runtime::spawn_blocking.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarq/error.hpp"

namespace tarq {
enum class PowerActionKind : uint8_t;
}

namespace tarq::platform::macos {

// Runs `program` with `args`, inheriting the standard streams, and requires exit status 0.
// Errors: "spawning {program}: {system error}", "{program} exited with {status}".
Status run_command(const std::string& program, const std::vector<std::string>& args);

struct MacosVersion {
    uint32_t major = 0, minor = 0, patch = 0;
    bool operator==(const MacosVersion&) const = default;
};

// The deadline of each query tool (sw_vers, stat, id): generous, so that only a hung tool meets it.
inline constexpr std::chrono::seconds kQueryToolDeadline{30};

// The trimmed output of "sw_vers -productVersion" (the product version as the system names it); none when it cannot
// be run. Every reader of the macOS product version takes it from here.
std::optional<std::string> product_version_text();
// From "sw_vers -productVersion"; none when it cannot be run or read.
std::optional<MacosVersion> macos_version();
// "sw_vers" output to a version: "14.4.1", "26.0"; none when the first piece is not a number.
std::optional<MacosVersion> parse_macos_version(std::string_view output);
std::string format_macos_version(const MacosVersion& v);
std::string unknown_macos_version_text();
// Succeeds on macOS 12.3 or later, where ScreenCaptureKit exists.
Status require_screencapturekit_macos();
bool screencapturekit_available(const std::optional<MacosVersion>& v);

// The owner of /dev/console, or none.
std::optional<std::string> console_user();

struct ConsoleUser {
    std::string name;
    uint32_t uid;
};
// The console user with its uid, only for a regular login user (never root, uid below 500, or a "_" account).
std::optional<ConsoleUser> console_user_uid();

// Holds an App Nap suppression activity in force for as long as it lives.
class AppNapActivity {
public:
    explicit AppNapActivity(std::shared_ptr<void> token) : token_(std::move(token)) {}

private:
    std::shared_ptr<void> token_;
};
AppNapActivity begin_app_nap_suppression(const std::string& reason);

// The open-file limit a daemon asks for: what macOS gives one process at most (OPEN_MAX), as launchd daemons that
// serve many clients set for themselves. A LaunchDaemon starts with a soft limit of 256.
inline constexpr uint64_t kWantedDescriptorLimit = 10240;
struct DescriptorLimit {
    uint64_t soft = 0;  // what the process may open now
    uint64_t hard = 0;  // what the soft limit may be raised to
};
DescriptorLimit descriptor_limit();
// Raises the soft open-file limit toward the hard one, up to kWantedDescriptorLimit (never lowers it); the limits
// as they then stand, or the system's error ("raising the open-file limit to {}").
Result<DescriptorLimit> raise_descriptor_limit();

// "macos: uid={}, console_user={}, capture={}, accessibility={}".
std::string permission_summary();

// Shows the Screen Recording access request, at most once per process.
void request_screen_capture_access();

// Performs a power action on this machine, blocking until its tool has ended.
Status perform_power_action(PowerActionKind action);
inline constexpr const char* kCgSessionTool =
    "/System/Library/CoreServices/Menu Extras/User.menu/Contents/Resources/CGSession";

}  // namespace tarq::platform::macos
