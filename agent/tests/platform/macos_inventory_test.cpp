#include "platform/macos_inventory.hpp"

#include <ctime>
#include <gtest/gtest.h>

#include "testing/sandbox.hpp"

namespace tarq::platform::macos {
namespace {

using Strings = std::vector<std::string>;

struct FakeFacts : SystemInfo {
    SystemSnapshot snap;
    std::optional<std::string> host = "mac-1", version = std::string("15.1\0junk", 9);
    std::optional<int32_t> physical;
    std::optional<int64_t> boot;
    SystemSnapshot snapshot() override { return snap; }
    std::optional<std::string> hostname() override { return host; }
    std::optional<std::string> os_product_version() override { return version; }
    std::optional<int32_t> physical_cpu() override { return physical; }
    std::optional<int64_t> boot_time_secs() override { return boot; }
};

TEST(Ifconfig, MacAddressFromTheFirstEtherLine) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"en0: flags=8863<UP>\n\tether a4:83:e7:0b:1c:2d \n\tinet 10.0.0.2", "a4:83:e7:0b:1c:2d"},
        {"\tether A4-83-E7-0B-1C-2D\r\n", "a4:83:e7:0b:1c:2d"},
        {"\tether a:83:e7:0b:1c:2d\n", std::nullopt},         // one-digit part
        {"\tether 00:00:00:00:00:00\n", std::nullopt},        // all zero
        {"\tether zz:83:e7:0b:1c:2d\n", std::nullopt},
        {"\tether a4:83:e7:0b:1c\n", std::nullopt},
        {"\tether bad\n\tether a4:83:e7:0b:1c:2d\n", std::nullopt},  // only the first counts
        {"lo0: flags=8049<UP,LOOPBACK>\n\tinet 127.0.0.1\n", std::nullopt},
    };
    for (const auto& [output, mac] : cases) EXPECT_EQ(parse_ifconfig_mac(output), mac) << output;
}

TEST(Ifconfig, AddressesSortedByBytesWithoutRepeats) {
    auto ips = parse_ifconfig_ip_addresses(
        "en0: flags\n\tinet 10.0.0.2 netmask 0xffffff00\n\tinet6 fe80::1%en0 prefixlen 64\n"
        "\tinet 10.0.0.10 netmask 0xffffff00\n\tinet 10.0.0.2 netmask 0xffffff00\n\tinet6x ::9\n");
    EXPECT_EQ(ips, (Strings{"10.0.0.10", "10.0.0.2", "fe80::1%en0"}));
}

TEST(Homebrew, LinesAndOrder) {
    auto two = parse_brew_line("  openssl@3 3.1.4 3.2.0 ");
    ASSERT_TRUE(two);
    EXPECT_EQ(two->name, "openssl@3");
    EXPECT_EQ(two->version, "3.1.4 3.2.0");
    EXPECT_EQ(two->publisher, "Homebrew");
    EXPECT_FALSE(two->install_date || two->install_location);
    EXPECT_EQ(parse_brew_line("wget")->version, std::nullopt);
    EXPECT_FALSE(parse_brew_line("   "));

    auto apps = parse_brew_list("b 1\r\na 2\na\nb 1\n\n");
    ASSERT_EQ(apps.size(), 3u);
    EXPECT_EQ(apps[0].name, "a");
    EXPECT_EQ(apps[0].version, std::nullopt);
    EXPECT_EQ(apps[1].version, "2");
    EXPECT_EQ(apps[2].name, "b");
}

TEST(Accounts, RegularAccountsSortedWithTheConsoleUserMarked) {
    auto users = parse_dscl_users("zoe 502\n_spotlight 89\nnobody -2\ndaemon 1\nbob 499\nx +abc\nsolo\n"
                                  "alice 501\nalice 503\nroot 0\ncarl +600\n",
                                  std::string("alice"));
    EXPECT_EQ(users, (std::vector<OsUser>{{"alice", true}, {"carl", false}, {"zoe", false}}));
    for (const auto& u : parse_dscl_users("alice 501\n", std::nullopt)) EXPECT_FALSE(u.is_current);
}

TEST(Accounts, CollectedFromDsclWithRootNotCountingAsConsoleUser) {
    testing::Sandbox box;
    box.fake_tool("dscl", "[ \"$*\" = '. -list /Users UniqueID' ] || exit 9\nprintf 'root 0\\nalice 501\\n'");
    box.fake_tool("stat", "echo alice");
    EXPECT_EQ(collect_os_users(), (std::vector<OsUser>{{"alice", true}}));
    box.fake_tool("stat", "echo root");
    EXPECT_EQ(collect_os_users(), (std::vector<OsUser>{{"alice", false}}));
    box.fake_tool("dscl", "echo 'alice 501'; exit 1");
    EXPECT_TRUE(collect_os_users().empty());
}

class Collectors : public ::testing::Test {
protected:
    void SetUp() override {
        box.fake_tool("ifconfig",
                      "case \"$1\" in\n"
                      "en0) printf '\\tether AA:BB:CC:00:11:22\\n\\tinet 10.0.0.2 netmask 0\\n' ;;\n"
                      "lo0) printf '\\tinet 127.0.0.1 netmask 0\\n' ;;\n"
                      "*) exit 1 ;;\nesac");
        facts.snap.processors = {{"  Apple M2  ", 3500}, {"Apple M2", 3500}};
        facts.snap.cpu_usage_pct = 12.5f;
        facts.snap.memory_total_bytes = 1000;
        facts.snap.memory_used_bytes = 250;
        facts.snap.memory_available_bytes = 700;
        facts.snap.disks = {{"disk1", "apfs", "/", 100, 40}, {"disk2\xff", "apfs", "/Volumes/B", 100, 200}};
        facts.snap.interface_names = {"lo0", "en0", "gone0"};
    }
    testing::Sandbox box;
    FakeFacts facts;
};

TEST_F(Collectors, Hardware) {
    auto hw = collect_hardware(facts);
    EXPECT_EQ(hw.hostname, "mac-1");
    EXPECT_EQ(hw.os_version, "15.1");
    EXPECT_EQ(hw.agent_version, "0.1.0");
    EXPECT_EQ(hw.cpu.model, "Apple M2");
    EXPECT_EQ(hw.cpu.logical_cores, 2u);
    EXPECT_EQ(hw.cpu.physical_cores, 2u);  // the sysctl failed
    EXPECT_FLOAT_EQ(hw.cpu.base_ghz, 3.5f);
    EXPECT_EQ(hw.memory, (MemoryInfo{1000, 700}));
    ASSERT_EQ(hw.disks.size(), 2u);
    EXPECT_EQ(hw.disks[1], (DiskInfo{"disk2\xef\xbf\xbd", std::nullopt, DiskKind::Unknown, 100, 200, "apfs",
                                     "/Volumes/B"}));
    EXPECT_EQ(hw.nics, (std::vector<NicInfo>{{"lo0", std::nullopt, {"127.0.0.1"}, true},
                                             {"en0", "aa:bb:cc:00:11:22", {"10.0.0.2"}, true},
                                             {"gone0", std::nullopt, {}, true}}));
    EXPECT_TRUE(hw.displays.empty() && hw.usb_devices.empty() && !hw.battery);
    EXPECT_EQ(hw.bios, BiosInfo{});

    facts.physical = 0;
    facts.snap.processors.clear();
    facts.host = "\xff\xfe";
    facts.version = std::string("\0", 1);
    hw = collect_hardware(facts);
    EXPECT_EQ(hw.cpu.model, "unknown");
    EXPECT_EQ(hw.cpu.logical_cores, 1u);
    EXPECT_EQ(hw.cpu.physical_cores, 1u);
    EXPECT_EQ(hw.cpu.base_ghz, 0.0f);
    EXPECT_EQ(hw.hostname, "unknown");
    EXPECT_EQ(hw.os_version, "unknown");
}

TEST_F(Collectors, Telemetry) {
    facts.boot = static_cast<int64_t>(std::time(nullptr)) - 100;
    auto t = collect_telemetry(facts);
    EXPECT_GE(t.uptime_secs, 100u);
    EXPECT_LT(t.uptime_secs, 200u);
    EXPECT_EQ(t.cpu_cores, 2u);
    EXPECT_FLOAT_EQ(t.cpu_pct, 12.5f);
    EXPECT_EQ(t.mem_total_bytes, 1000u);
    EXPECT_EQ(t.mem_used_bytes, 250u);
    EXPECT_FLOAT_EQ(t.mem_pct, 25.0f);
    // Two disks of equal size: the later one, whose free space exceeds its size.
    EXPECT_EQ(t.disk_total_bytes, 100u);
    EXPECT_EQ(t.disk_used_bytes, 0u);
    EXPECT_EQ(t.disk_pct, 0.0f);
    EXPECT_EQ(t.net_iface_count, 3u);
    EXPECT_EQ(t.primary_mac, "aa:bb:cc:00:11:22");

    facts.snap.disks = {{"disk1", "apfs", "/", 200, 50}};
    facts.snap.memory_total_bytes = 0;
    facts.snap.interface_names = {"lo0"};
    facts.boot.reset();
    t = collect_telemetry(facts);
    EXPECT_EQ(t.disk_used_bytes, 150u);
    EXPECT_FLOAT_EQ(t.disk_pct, 75.0f);
    EXPECT_EQ(t.mem_pct, 0.0f);
    EXPECT_EQ(t.net_iface_count, 1u);
    EXPECT_FALSE(t.primary_mac);
    EXPECT_GT(t.uptime_secs, 1'700'000'000u);  // no boot time: seconds since the epoch

    facts.snap.disks.clear();
    t = collect_telemetry(facts);
    EXPECT_EQ(t.disk_total_bytes, 0u);
    EXPECT_EQ(t.disk_pct, 0.0f);
}

TEST_F(Collectors, SoftwareServicesAndTasks) {
    box.fake_tool("brew", "[ \"$*\" = 'list --versions' ] || exit 9\nprintf 'wget 1.21\\ngit 2.4 2.5\\n'");
    auto sw = collect_software(facts);
    ASSERT_EQ(sw.installed_apps.size(), 2u);
    EXPECT_EQ(sw.installed_apps[0].name, "git");
    EXPECT_EQ(sw.hostname, "mac-1");
    box.fake_tool("brew", "echo 'wget 1'; exit 1");
    EXPECT_TRUE(collect_software(facts).installed_apps.empty());
    EXPECT_TRUE(collect_services(facts).services.empty());
    EXPECT_EQ(collect_scheduled_tasks(facts).os_version, "15.1");
}

TEST(SystemFacts, TheLinuxStandInReadsThisMachine) {
    auto& facts = system_info();
    auto snap = facts.snapshot();
    EXPECT_FALSE(snap.processors.empty());
    EXPECT_GT(snap.memory_total_bytes, 0u);
    EXPECT_FALSE(snap.interface_names.empty());
    EXPECT_TRUE(facts.hostname());
    EXPECT_TRUE(facts.boot_time_secs());
}

TEST(SystemFacts, TheProductVersionIsWhatSwVersReportsEverywhere) {
    testing::Sandbox box;
    box.fake_tool("sw_vers", "[ \"$1\" = -productVersion ] && echo ' 14.4.1 '");
    EXPECT_EQ(system_info().os_product_version(), "14.4.1");
    EXPECT_EQ(collect_hardware().os_version, "14.4.1");
    EXPECT_EQ(collect_telemetry().os_version, "14.4.1");
    box.fake_tool("sw_vers", "exit 1");
    EXPECT_EQ(collect_software().os_version, "unknown");
}

}  // namespace
}  // namespace tarq::platform::macos
