// Probe registrations for the shared records: input events, remote desktop, files, inventory, telemetry, patches.
#include "testing/wire_probe_types.hpp"
#include "tarq/input_event.hpp"
#include "tarq/os_user.hpp"
#include "tarq/remote_fs.hpp"
#include "tarq/remote_desktop.hpp"

namespace tarq::testing {

namespace {
// A record and the list reader its messages use, as "X" and "list of X".
template <class T>
void add_with_list(ProbeTable& t, const std::string& name, bool has_debug) {
    add_value<T>(t, name, has_debug);
    add_value<std::vector<T>>(t, "list of " + name, has_debug);
}
}  // namespace

void register_record_types(ProbeTable& t) {
    add_with_list<InputEvent>(t, "InputEvent", true);
    add_value<MouseButton>(t, "MouseButton");
    add_value<KeyCode>(t, "KeyCode");

    add_with_list<DisplayInfo>(t, "DisplayInfo", true);
    add_value<RemoteDesktopCapabilities>(t, "RemoteDesktopCapabilities", false);
    add_value<NegotiatedCodec>(t, "NegotiatedCodec");
    add_with_list<IceServer>(t, "IceServer", true);
    add_value<PermissionState>(t, "PermissionState");

    add_with_list<RemoteFsEntry>(t, "RemoteFsEntry", false);
    add_with_list<OsUser>(t, "OsUser", false);
}

}  // namespace tarq::testing
