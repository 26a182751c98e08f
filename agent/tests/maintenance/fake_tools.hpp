// Fake launchd, code-signing and keychain tools for the maintenance tests. Each records its arguments, one call per
// line, in "{sandbox}/{tool}.log"; launchd's state lives in marker files beside them. openssl is the real one.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "testing/sandbox.hpp"

namespace tarq::testing {

inline void install_maintenance_tools(const Sandbox& sandbox) {
    const std::string here = "S=\"$(cd \"$(dirname \"$0\")/..\" && pwd)\"\n";
    const std::string log = "echo \"$*\" >> \"$S/$(basename \"$0\").log\"\n";
    sandbox.fake_tool("launchctl", here + log + R"SH(
case "$1" in
  bootstrap)
    if [ -e "$S/launchd-loaded" ]; then echo "Bootstrap failed: 5: Input/output error: service already bootstrapped" >&2; exit 5; fi
    : > "$S/launchd-loaded" ;;
  bootout)
    if [ ! -e "$S/launchd-loaded" ]; then echo "Boot-out failed: 3: No such process" >&2; exit 3; fi
    rm -f "$S/launchd-loaded" ;;
  print)
    if [ -e "$S/launchd-running" ]; then printf 'system/com.tarq.agent = {\n\tstate = running\n}\n'; fi ;;
  submit)
    if [ -e "$S/launchctl-submit-fails" ]; then echo "submit refused" >&2; exit 1; fi ;;
esac
exit 0)SH");
    sandbox.fake_tool("codesign", here + log + "exit 0");
    sandbox.fake_tool("chown", here + log + "exit 0");
    // The keychain: "certs" holds one "SHA-1 hash:" line per imported identity.
    sandbox.fake_tool("security", here + log + R"SH(
case "$1" in
  find-certificate)
    if [ -s "$S/certs" ]; then cat "$S/certs"; exit 0; fi
    echo "security: SecKeychainSearchCopyNext: The specified item could not be found in the keychain." >&2; exit 44 ;;
  import)
    p12="$2"; pass=""
    shift 2
    while [ $# -gt 0 ]; do [ "$1" = "-P" ] && pass="$2"; shift; done
    fp=$(/usr/bin/openssl pkcs12 -in "$p12" -passin "pass:$pass" -nokeys 2>/dev/null |
         /usr/bin/openssl x509 -noout -fingerprint -sha1 -subject -nameopt compat 2>/dev/null) || exit 1
    echo "$fp" > "$S/imported-cert"
    echo "SHA-1 hash: $(echo "$fp" | sed -n 's/.*Fingerprint=//p' | tr -d :)" >> "$S/certs" ;;
esac
exit 0)SH");
    std::error_code ec;
    std::filesystem::create_symlink("/usr/bin/openssl", sandbox.tools() / "openssl", ec);
}

inline std::string tool_calls(const Sandbox& sandbox, const std::string& tool) {
    return read_file(sandbox.dir() / (tool + ".log"));
}

}  // namespace tarq::testing
