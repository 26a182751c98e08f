// The member writers that messages call: each appends its own key after a comma, in the object being written.
#include <gtest/gtest.h>

#include "tarq/inventory.hpp"
#include "tarq/os_user.hpp"
#include "tarq/patching.hpp"
#include "tarq/remote_fs.hpp"
#include "tarq/telemetry.hpp"

namespace tarq {
namespace {

const wire::Timestamp kAt = wire::Timestamp::from_unix(1'800'000'000);

TEST(RecordMembers, FileEntriesAndUsers) {
    std::string out = "{\"type\":\"x\"";
    RemoteFsEntry::serialize_list(out, {RemoteFsEntry{"a", false, 3, 9}, RemoteFsEntry{"d", true, 0, std::nullopt}});
    OsUser::serialize_list(out, {});
    out += '}';
    EXPECT_EQ(out,
              R"({"type":"x","entries":[{"name":"a","is_dir":false,"size_bytes":3,"modified_unix_secs":9},)"
              R"({"name":"d","is_dir":true,"size_bytes":0}],"users":[]})");
}

TEST(RecordMembers, InventorySnapshotsAndAbsentOnesAsNull) {
    HardwareSnapshot hw{.hostname = "h", .os_version = "14.5", .agent_version = "1", .captured_at = kAt};
    hw.cpu = CpuInfo{"m", 1, 2, 3.5f};
    SoftwareSnapshot sw{"h", OsFamily::Macos, "14.5", "1", kAt, {InstalledApp{.name = "jq"}}};
    ScheduledTaskSnapshot tasks{"h", OsFamily::Macos, "14.5", "1", kAt, {}};

    std::string out = "{\"type\":\"inventory\"";
    ASSERT_TRUE(hw.serialize(out).ok());
    sw.serialize(out);
    ServiceSnapshot::serialize(out, std::nullopt);
    ScheduledTaskSnapshot::serialize(out, tasks);
    out += '}';
    const std::string header = R"("hostname":"h","os":"macos","os_version":"14.5","agent_version":"1",)"
                               R"("captured_at":"2027-01-15T08:00:00Z")";
    EXPECT_EQ(out, R"({"type":"inventory","hardware":{)" + header +
                       R"(,"cpu":{"model":"m","physical_cores":1,"logical_cores":2,"base_ghz":3.5},)"
                       R"("memory":{"total_bytes":0,"available_bytes":0},"disks":[],"nics":[],"displays":[],)"
                       R"("bios":{"vendor":null,"version":null,"release_date":null},"battery":null,"usb_devices":[]},)"
                       R"("software":{)" + header +
                       R"(,"installed_apps":[{"name":"jq","version":null,"publisher":null,"install_date":null,)"
                       R"("install_location":null}]},"services":null,"scheduled_tasks":{)" + header +
                       R"(,"tasks":[]}})");
}

TEST(RecordMembers, SameInterfaceListUnderEitherKey) {
    const std::vector<NicInfo> nics{NicInfo{"en0", std::nullopt, {"10.0.0.2"}, true}};
    std::string nics_member, telemetry_member;
    NicInfo::serialize_list(nics_member, "nics", nics);
    NicInfo::serialize_list(telemetry_member, "network_interfaces", nics);
    const std::string element = R"([{"name":"en0","mac_address":null,"ip_addresses":["10.0.0.2"],"is_up":true}])";
    EXPECT_EQ(nics_member, ",\"nics\":" + element);
    EXPECT_EQ(telemetry_member, ",\"network_interfaces\":" + element);
}

TEST(RecordMembers, TelemetryIsWrittenAsAValueAndReadsBack) {
    Telemetry t{.os_version = "14.5", .agent_version = "1", .hostname = "h", .cpu_pct = 0.1f, .captured_at = kAt};
    std::string out;
    t.serialize(out);
    EXPECT_EQ(out.front(), '{');
    auto parsed = wire::parse(out);
    ASSERT_TRUE(parsed.ok());
    auto back = Telemetry::deserialize(*parsed);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, t);
}

TEST(RecordMembers, PatchScanWritesErrorOnlyWhenPresent) {
    PatchScanSnapshot scan{"h", OsFamily::Macos, "14.5", "1", kAt, {}, std::nullopt};
    std::string out = "{\"type\":\"patch_scan\"";
    scan.serialize(out);
    scan.error = PatchScanError{"Patch scan panicked", std::nullopt, std::string("trace")};
    scan.patches.push_back(PendingPatch{.patch_id = "p", .title = "t"});
    scan.serialize(out);
    out += '}';
    const std::string header = R"("hostname":"h","os":"macos","os_version":"14.5","agent_version":"1",)"
                               R"("captured_at":"2027-01-15T08:00:00Z")";
    EXPECT_EQ(out, R"({"type":"patch_scan","scan":{)" + header + R"(,"patches":[]},"scan":{)" + header +
                       R"(,"patches":[{"patch_id":"p","title":"t","severity":"unspecified","status":"missing",)"
                       R"("kb_article_ids":[],"categories":[],"size_bytes":null,"reboot_required":false,)"
                       R"("patch_type":"os","source":"native","uninstall_supported":false}],)"
                       R"("error":{"message":"Patch scan panicked","stderr":"trace"}}})");

    std::string error_member;
    PatchScanError{"m", std::string("o"), std::nullopt}.serialize(error_member);
    EXPECT_EQ(error_member, R"(,"error":{"message":"m","stdout":"o"})");
}

}  // namespace
}  // namespace tarq
