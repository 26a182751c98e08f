#include "maintenance/install.hpp"

#include <unistd.h>

#include "common/paths.hpp"

namespace tarq::install {
namespace {

constexpr std::string_view kPlistHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n";
constexpr std::string_view kPlistTail = "</dict>\n</plist>\n";

// Paths are text typed by an administrator; escaping keeps a stray "<" or "&" from changing the document's structure.
std::string xml_escaped(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

Status require_root(std::string_view role) {
    if (::geteuid() == 0) return {};
    std::string r(role);
    return Error("tarq-agent " + r + " requires root (LaunchDaemon " + r +
                 " touches /Library/LaunchDaemons and /usr/local/bin). Re-run with sudo.");
}

}  // namespace

std::string launch_daemon_plist(const std::string& binary, const std::optional<std::string>& config) {
    std::string array;
    auto element = [&](std::string_view s) { array += "        <string>" + xml_escaped(s) + "</string>\n"; };
    element(binary);
    element("run");
    if (config) {
        element("--config");
        element(*config);
    }
    std::string out(kPlistHead);
    out += "    <key>Label</key>\n    <string>" + std::string(kLaunchdLabel) + "</string>\n";
    out += "    <key>ProgramArguments</key>\n    <array>\n" + array + "    </array>\n";
    out += "    <key>RunAtLoad</key>\n    <true/>\n";
    out += "    <key>KeepAlive</key>\n    <true/>\n";
    out += "    <key>StandardOutPath</key>\n    <string>" + std::string(paths::kDaemonLog) + "</string>\n";
    out += "    <key>StandardErrorPath</key>\n    <string>" + std::string(paths::kDaemonErrLog) + "</string>\n";
    out += kPlistTail;
    return out;
}

Status install(const std::optional<std::filesystem::path>&, const std::optional<std::filesystem::path>&) {
    TARQ_TRY(require_root("install"));
    return Error("install is not available in this build");
}

Status uninstall() {
    TARQ_TRY(require_root("uninstall"));
    return Error("uninstall is not available in this build");
}

}  // namespace tarq::install
