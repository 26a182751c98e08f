#include "maintenance/install.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/child_process.hpp"
#include "common/fs_util.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "tarq/utf8.hpp"
#include "helpers/daemon/helper_process.hpp"
#include "logging/logging.hpp"
#include "maintenance/script_tools.hpp"
#include "platform/macos.hpp"

namespace tarq::install {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "tarq_agent::install";

constexpr std::string_view kPlistHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n";
constexpr std::string_view kPlistTail = "</dict>\n</plist>\n";

constexpr std::string_view kNotice =
    "\n"
    "\u26a0\ufe0f  IMPORTANT: Open System Settings \u2192 Privacy & Security \u2192\n"
    "   Screen Recording and enable Tarq Agent.\n"
    "   Also enable it under Accessibility and Input Monitoring.\n"
    "   Then restart the daemon:\n"
    "   sudo launchctl kickstart -k system/com.tarq.agent\n";

// Values are text typed by an administrator; escaping keeps a stray "<" or "&" from changing the document's structure.
std::string xml_escaped(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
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

fs::path bundle() { return paths::rooted(paths::kAppBundle); }
fs::path bundle_executable() { return paths::rooted(paths::kBundleExecutable); }
fs::path contents() { return paths::rooted(paths::kBundleContents); }
fs::path entitlements_path() { return paths::rooted(paths::kBundleEntitlements); }
fs::path plist_path() { return paths::rooted(paths::kLaunchDaemonPlist); }
fs::path compat_link() { return paths::rooted(paths::kCompatLink); }

std::string lossy_trimmed(const std::string& s) { return std::string(text::trim(utf8::decode_lossy(s))); }

// Runs a tool to its end with its outputs captured, within the tool deadline.
Result<child_process::Output> run_captured(std::string program, std::vector<std::string> args,
                                           std::chrono::milliseconds timeout = kToolTimeout) {
    child_process::Command cmd{.program = std::move(program), .args = std::move(args)};
    cmd.new_process_group = true;
    cmd.timeout = timeout;
    TARQ_TRY_ASSIGN(auto out, child_process::run(cmd));
    if (out.timed_out) return Error(fmt::format("{} did not finish within {} s", cmd.program, timeout.count() / 1000));
    return out;
}

Status replace_with(const fs::path& path, mode_t mode, const std::function<Status(int fd)>& write) {
    std::string templ = (path.parent_path() / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    int raw = ::mkostemp(templ.data(), O_CLOEXEC);
    if (raw < 0) return Error::from_errno(errno);
    fs_util::UniqueFd fd(raw);
    auto fail = [&](Error e) {
        ::unlink(templ.c_str());
        return e;
    };
    if (auto w = write(fd.get()); !w.ok()) return fail(std::move(w).error());
    if (auto m = fs_util::fchmod_retry(fd.get(), mode); !m.ok()) return fail(std::move(m).error());
    if (::fsync(fd.get()) != 0) return fail(Error::from_errno(errno));
    fd.reset();
    if (::rename(templ.c_str(), path.c_str()) != 0) return fail(Error::from_errno(errno));
    return {};
}

Status copy_file_replacing(const fs::path& source, const fs::path& dest) {
    fs_util::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return Error::from_errno(errno);
    return replace_with(dest, 0755, [&](int out) -> Status {
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(in.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return Error::from_errno(errno);
            if (n == 0) return {};
            TARQ_TRY(fs_util::write_all(out, std::string_view(buf, static_cast<size_t>(n))));
        }
    });
}

Status create_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Error::from_errno(ec.value()).context("creating " + dir.string());
    return {};
}

Status print_stdout(const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        return Error::from_errno(errno).context("writing to standard output");
    return {};
}

// Removes one installed path without following a link there; "not found" is not an error.
enum class Removal { removed, absent, failed };
Removal remove_installed(const fs::path& path, Error& error) {
    std::error_code ec;
    auto link_status = fs::symlink_status(path, ec);
    if (!ec && fs::is_symlink(link_status)) {
        fs::remove(path, ec);
    } else if (!ec && fs::is_directory(fs::status(path, ec))) {
        fs::remove_all(path, ec);
    } else if (::unlink(path.c_str()) != 0) {
        ec = std::error_code(errno, std::generic_category());
    }
    if (!ec) return Removal::removed;
    if (ec == std::errc::no_such_file_or_directory) return Removal::absent;
    error = Error::from_errno(ec.value());
    return Removal::failed;
}

}  // namespace

std::string info_plist() {
    std::string out(kPlistHead);
    auto line = [&](std::string_view key, std::string_view value) {
        out += "    <key>" + std::string(key) + "</key>" + std::string(value) + "\n";
    };
    line("CFBundleName", "<string>TarqAgent</string>");
    line("CFBundleDisplayName", "<string>Tarq Agent</string>");
    line("CFBundleIdentifier", "<string>com.tarq.agent</string>");
    line("CFBundleVersion", "<string>1</string>");
    line("CFBundleShortVersionString", "<string>1.0</string>");
    line("CFBundlePackageType", "<string>APPL</string>");
    line("CFBundleExecutable", "<string>tarq-agent</string>");
    line("LSUIElement", "<true/>");
    line("NSScreenCaptureDescription",
         "<string>Tarq RMM needs Screen Recording access to stream your desktop to remote operators.</string>");
    return out + std::string(kPlistTail);
}

std::string entitlements_plist() {
    return std::string(kPlistHead) + "    <key>com.apple.security.cs.disable-library-validation</key>\n    <true/>\n" +
           std::string(kPlistTail);
}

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

Status write_file_replacing(const fs::path& path, std::string_view text, mode_t mode) {
    return replace_with(path, mode, [&](int fd) { return fs_util::write_all(fd, text); });
}

Status write_entitlements() {
    auto path = entitlements_path();
    return write_file_replacing(path, entitlements_plist(), 0644).context("writing " + path.string());
}

std::string signing_script() {
    std::string s = "set -euo pipefail\n";
    s += script_tools::tool_functions({"security", "openssl"});
    s += "SIGNING_NAME=" + script_tools::quote(kSigningName) + "\n";
    s += "SYSTEM_KEYCHAIN=" + script_tools::quote(paths::rooted(paths::kSystemKeychain)) + "\n";
    s += R"SH(lookup() {
  security find-certificate -a -Z -c "$SIGNING_NAME" "$SYSTEM_KEYCHAIN" 2>/dev/null |
    awk '/SHA-1 hash:/ { print $3; exit }' || true
}
SIGNING_IDENTITY="$(lookup)"
if [ -z "$SIGNING_IDENTITY" ]; then
  WORK_DIR="$(mktemp -d)"
  trap 'rm -rf "$WORK_DIR"' EXIT
  cat > "$WORK_DIR/openssl.cnf" <<'CNF'
[req]
distinguished_name = dn
x509_extensions = ext
prompt = no
[dn]
CN = Tarq RMM Local Code Signing
O = Tarq RMM
[ext]
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
basicConstraints = critical,CA:true
subjectKeyIdentifier = hash
CNF
  # The pass phrase only guards the transfer file inside the private directory; openssl reads it from the
  # environment, security import takes it only as an argument.
  TARQ_P12_PASS="$(openssl rand -hex 24)"
  export TARQ_P12_PASS
  openssl req -new -newkey rsa:2048 -nodes -x509 -days 3650 -config "$WORK_DIR/openssl.cnf" \
    -keyout "$WORK_DIR/key.pem" -out "$WORK_DIR/cert.pem" >/dev/null 2>&1
  openssl pkcs12 -export -inkey "$WORK_DIR/key.pem" -in "$WORK_DIR/cert.pem" -out "$WORK_DIR/identity.p12" \
    -passout env:TARQ_P12_PASS >/dev/null 2>&1
  security import "$WORK_DIR/identity.p12" -k "$SYSTEM_KEYCHAIN" -P "$TARQ_P12_PASS" -T /usr/bin/codesign >/dev/null
  unset TARQ_P12_PASS
  SIGNING_IDENTITY="$(lookup)"
fi
if [ -z "$SIGNING_IDENTITY" ]; then
  echo "persistent Tarq code-signing identity unavailable" >&2
  exit 1
fi
printf '%s\n' "$SIGNING_IDENTITY"
)SH";
    return s;
}

std::vector<std::string> codesign_args(const std::string& identity, const fs::path& target,
                                       const std::optional<fs::path>& entitlements) {
    std::vector<std::string> args{"--force", "--sign", identity};
    if (entitlements) {
        args.push_back("--entitlements");
        args.push_back(entitlements->string());
    }
    args.push_back(target.string());
    return args;
}

Status run_codesign(const std::vector<std::string>& args) {
    std::string target = args.empty() ? "unknown path" : args.back();
    auto out = run_captured("codesign", args);
    if (!out.ok()) return std::move(out).error().context("running codesign for " + target);
    if (!out->success()) return Error("codesign failed for " + target + ": " + lossy_trimmed(out->stderr_text));
    return {};
}

Status sign_app_bundle() {
    auto script = run_captured("/bin/bash", {"-c", signing_script()}, kSigningTimeout);
    if (!script.ok()) return std::move(script).error().context("creating or locating persistent macOS code-signing identity");
    if (!script->success())
        return Error("persistent macOS code-signing identity failed: " + lossy_trimmed(script->stderr_text));
    std::string identity = lossy_trimmed(script->stdout_text);
    if (identity.empty()) return Error("persistent macOS code-signing identity returned an empty fingerprint");

    (void)run_captured("xattr", {"-cr", bundle().string()});
    TARQ_TRY(run_codesign(codesign_args(identity, bundle_executable(), entitlements_path())));
    TARQ_TRY(run_codesign(codesign_args(identity, bundle(), std::nullopt)));
    auto verified = run_captured("codesign", {"--verify", "--deep", "--strict", bundle().string()});
    if (!verified.ok()) return std::move(verified).error().context("verifying signed macOS app bundle");
    if (!verified->success()) return Error("codesign verification failed: " + lossy_trimmed(verified->stderr_text));
    return {};
}

Status bootstrap_daemon() {
    auto out = run_captured("launchctl", {"bootstrap", "system", plist_path().string()});
    if (!out.ok()) return std::move(out).error().context("running launchctl bootstrap");
    if (out->success()) return {};
    std::string err = utf8::decode_lossy(out->stderr_text);
    std::string lower = err;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (err.find("already bootstrapped") != std::string::npos || lower.find("already loaded") != std::string::npos) {
        TARQ_INFO(kTarget, "LaunchDaemon already bootstrapped; kickstarting to pick up changes");
        return platform::macos::run_command("launchctl", {"kickstart", "-k", std::string(kServiceTarget)});
    }
    return Error(fmt::format("launchctl bootstrap system {} failed: {}", plist_path().string(), err));
}

bool is_installed_bundle_binary(const fs::path& path) {
    auto components = [](const fs::path& p) {
        std::vector<std::string> out;
        for (const auto& c : p.lexically_normal())
            if (!c.empty() && c != ".") out.push_back(c.string());
        return out;
    };
    return components(path) == components(bundle_executable());
}

Status install(const std::optional<fs::path>& binary, const std::optional<fs::path>& config) {
    TARQ_TRY(require_root("install"));
    fs::path source;
    if (binary) {
        source = *binary;
    } else {
        auto exe = helper_process::current_executable();
        if (!exe.ok()) return std::move(exe).error().context("locating current executable");
        source = *exe;
    }
    const fs::path exe = bundle_executable();
    TARQ_TRY(create_dirs(contents() / "MacOS"));
    TARQ_TRY(create_dirs(contents() / "Resources"));
    const fs::path info = contents() / "Info.plist";
    TARQ_TRY(write_file_replacing(info, info_plist(), 0644).context("writing " + info.string()));
    TARQ_TRY(write_entitlements());

    std::error_code ec;
    fs::path resolved = fs::canonical(source, ec);
    if (!ec && is_installed_bundle_binary(resolved)) {
        TARQ_INFO(kTarget, "binary already in place, skipping copy", {"path", resolved});
    } else {
        TARQ_INFO(kTarget, "copying agent binary into .app bundle", {"source", source}, {"dest", exe});
        TARQ_TRY(copy_file_replacing(source, exe).context("copying " + source.string() + " -> " + exe.string()));
    }

    TARQ_TRY(sign_app_bundle());
    TARQ_INFO(kTarget, "codesigned .app bundle with persistent endpoint identity", {"path", bundle()},
              {"identity", kSigningName});

    const fs::path link = compat_link();
    TARQ_TRY(create_dirs(link.parent_path()));
    fs::create_symlink(exe, link, ec);  // an existing link or file stays as it is
    TARQ_INFO(kTarget, "created compatibility symlink", {"symlink", link}, {"target", exe});

    const fs::path plist = plist_path();
    std::optional<std::string> config_text;
    if (config) config_text = config->string();
    TARQ_INFO(kTarget, "writing LaunchDaemon plist", {"path", plist});
    TARQ_TRY(create_dirs(plist.parent_path()));
    TARQ_TRY(write_file_replacing(plist, launch_daemon_plist(exe.string(), config_text), 0644)
                 .context("writing " + plist.string()));
    TARQ_TRY(platform::macos::run_command("chown", {"root:wheel", plist.string()}));

    TARQ_INFO(kTarget, "bootstrapping LaunchDaemon " + plist.string());
    TARQ_TRY(bootstrap_daemon());

    return print_stdout(fmt::format("Tarq Agent installed as a LaunchDaemon ({}).\n", kServiceTarget) +
                        "App bundle: " + bundle().string() + "\n" + "Binary:     " + exe.string() + "\n" +
                        "Plist:      " + plist.string() + "\n" + std::string(kNotice));
}

Status uninstall() {
    TARQ_TRY(require_root("uninstall"));
    TARQ_INFO(kTarget, "booting out LaunchDaemon", {"target", kServiceTarget});
    auto out = run_captured("launchctl", {"bootout", std::string(kServiceTarget)});
    if (!out.ok()) return std::move(out).error().context("running launchctl bootout");
    if (!out->success()) {
        std::string err = utf8::decode_lossy(out->stderr_text);
        if (err.find("Could not find specified service") != std::string::npos ||
            err.find("No such process") != std::string::npos) {
            TARQ_INFO(kTarget, "LaunchDaemon was not loaded; nothing to boot out");
        } else {
            TARQ_WARN(kTarget, "launchctl bootout reported an error (continuing with file removal)", {"stderr", err});
        }
    }
    std::vector<std::string> left;
    for (const fs::path& path : {plist_path(), bundle(), compat_link()}) {
        Error error;
        switch (remove_installed(path, error)) {
            case Removal::removed: TARQ_INFO(kTarget, "removed", {"path", path}); break;
            case Removal::absent: TARQ_INFO(kTarget, "already absent", {"path", path}); break;
            case Removal::failed:
                TARQ_WARN(kTarget, "failed to remove", {"path", path}, {"error", error});
                left.push_back(path.string() + " (" + error.chain_text() + ")");
                break;
        }
    }
    // A partial removal is not reported as an uninstall.
    if (!left.empty()) {
        std::string list;
        for (const auto& l : left) list += (list.empty() ? "" : ", ") + l;
        return Error("uninstall left in place: " + list);
    }
    return print_stdout("Tarq Agent LaunchDaemon uninstalled.\nRemoved: " + bundle().string() +
                        "\nRemoved: " + plist_path().string() + "\n");
}

}  // namespace tarq::install
