// Probe registrations for the shared records: input events, remote desktop, files, inventory, telemetry, patches.
#include "testing/wire_probe_types.hpp"
#include "tarq/input_event.hpp"
#include "tarq/inventory.hpp"
#include "tarq/os_user.hpp"
#include "tarq/patching.hpp"
#include "tarq/remote_desktop.hpp"
#include "tarq/remote_fs.hpp"
#include "tarq/telemetry.hpp"

namespace tarq::testing {

namespace {
// A record and the list reader its messages use, as "X" and "list of X".
template <class T>
void add_with_list(ProbeTable& t, const std::string& name, bool has_debug) {
    // Both entries get the same has_debug, so a record without a debug text has none for its list
    // either.
    add_value<T>(t, name, has_debug);
    // With the name "DiskInfo" this adds "list of DiskInfo", whose input is the JSON of the whole
    // list, not of one element.
    add_value<std::vector<T>>(t, "list of " + name, has_debug);
}
}  // namespace

// Each name is written out beside its type, and nothing checks that the two agree: a wrong string
// would file a type under another's name. A new record needs its line here before probe can find
// it; until then its name gives nullopt.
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

    // A snapshot is registered as a single value, while records such as DiskInfo below also get a
    // list reader of their own, so that an element, a list and a whole snapshot can each be probed
    // separately.
    add_value<HardwareSnapshot>(t, "HardwareSnapshot", false);
    add_value<CpuInfo>(t, "CpuInfo", false);
    add_value<MemoryInfo>(t, "MemoryInfo", false);
    add_value<BiosInfo>(t, "BiosInfo", false);
    add_value<BatteryInfo>(t, "BatteryInfo", false);
    add_with_list<DiskInfo>(t, "DiskInfo", false);
    add_with_list<NicInfo>(t, "NicInfo", false);
    add_with_list<InventoryDisplayInfo>(t, "InventoryDisplayInfo", false);
    add_with_list<UsbDevice>(t, "UsbDevice", false);
    add_value<SoftwareSnapshot>(t, "SoftwareSnapshot", false);
    add_with_list<InstalledApp>(t, "InstalledApp", false);
    add_value<ServiceSnapshot>(t, "ServiceSnapshot", false);
    add_with_list<ServiceInfo>(t, "ServiceInfo", false);
    add_value<ScheduledTaskSnapshot>(t, "ScheduledTaskSnapshot", false);
    add_with_list<ScheduledTaskInfo>(t, "ScheduledTaskInfo", false);
    add_value<Telemetry>(t, "Telemetry", false);

    add_value<PatchScanSnapshot>(t, "PatchScanSnapshot", false);
    add_value<PatchScanError>(t, "PatchScanError", false);
    add_with_list<PendingPatch>(t, "PendingPatch", false);
}

}  // namespace tarq::testing
