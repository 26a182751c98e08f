#include "maintenance/patch_scan.hpp"

#include <gtest/gtest.h>

#include "testing/sandbox.hpp"

namespace tarq::patch_install {
namespace {

using Updates = std::vector<SystemUpdate>;

TEST(SoftwareUpdateList, EntriesNeedALabelAndATitle) {
    const std::pair<const char*, Updates> cases[] = {
        {"Software Update Tool\n\nFinding available software\nNo new software available.\n", {}},
        {"* Label: macOS Sonoma 14.2-23C64\n\tTitle: macOS Sonoma 14.2, Version: 14.2, Size: 1G, Recommended: YES,\n",
         {{"Label: macOS Sonoma 14.2-23C64", "macOS Sonoma 14.2", "14.2", false}}},
        {"* lone label\n**Safari17\r\n\tTitle: Safari\n", {{"Safari17", "Safari", std::nullopt, false}}},
        {"*A\n\tTitle: x, Title: Real, Version:\n\tAction: restart\n",
         {{"A", "Real", "", true}}},
        {"*A\n\tTitle: T, Action: restart\n", {{"A", "T", std::nullopt, false}}},
        {"*A\n\tTitle: First, Version: 1\n\tTitle: Second, Version: 2\n", {{"A", "First", "2", false}}},
        {"*A\n\tTitle: , Version: 3\n*B\n\tTitle:Named\n", {{"B", "Named", std::nullopt, false}}},
        {"\tTitle: orphan\n*C\n", {}},
    };
    for (const auto& [output, expected] : cases) EXPECT_EQ(parse_softwareupdate_list(output), expected) << output;
}

TEST(BrewOutdated, FormulaeThenCasks) {
    auto updates = parse_brew_outdated(R"({"casks":[{"name":"firefox","installed_versions":["1"],
        "current_version":"2"},{"name":"zoom","installed_version":"5.0","current_version":"5.1"}],
        "formulae":[{"name":"wget","installed_versions":["1.21","1.20"],"current_version":"1.24"},
        {"installed_versions":[]},"x",{"name":7},{"name":"jq","installed_versions":[],"current_version":3}]})");
    using K = HomebrewUpdate::Kind;
    EXPECT_EQ(updates, (std::vector<HomebrewUpdate>{{K::formula, "wget", "1.21", "1.24"},
                                                    {K::formula, "jq", std::nullopt, std::nullopt},
                                                    {K::cask, "firefox", std::nullopt, "2"},
                                                    {K::cask, "zoom", "5.0", "5.1"}}));
    for (const char* odd : {"", "  \n", "not json", "[1]", R"({"formulae":{}})"})
        EXPECT_TRUE(parse_brew_outdated(odd).empty()) << odd;
}

class Scan : public ::testing::Test {
protected:
    testing::Sandbox box;
};

TEST_F(Scan, BothToolsMissing) {
    auto s = scan_patches();
    EXPECT_EQ(s.os, OsFamily::Macos);
    EXPECT_EQ(s.agent_version, "0.1.0");
    EXPECT_TRUE(s.patches.empty());
    ASSERT_TRUE(s.error);
    EXPECT_EQ(s.error->message,
              "Failed to launch softwareupdate: No such file or directory (os error 2); "
              "Failed to launch brew: No such file or directory (os error 2)");
    EXPECT_FALSE(s.error->stdout_text || s.error->stderr_text);
}

TEST_F(Scan, AFailedSourceIsReportedOnlyWhenNothingWasFound) {
    box.fake_tool("softwareupdate", "echo out; echo err >&2; exit 1");
    box.fake_tool("brew", "echo '{}'");
    auto s = scan_patches();
    ASSERT_TRUE(s.error);
    EXPECT_EQ(s.error->message, "softwareupdate failed: err\n\nout\n");

    box.fake_tool("brew", R"([ "$*" = 'outdated --json=v2' ] || exit 9
echo '{"formulae":[{"name":"wget","installed_versions":["1.21"],"current_version":"1.24"}],"casks":[]}')");
    s = scan_patches();
    EXPECT_FALSE(s.error);
    ASSERT_EQ(s.patches.size(), 1u);
    const auto& p = s.patches[0];
    EXPECT_EQ(p.patch_id, "3pp:homebrew.wget");
    EXPECT_EQ(p.title, "wget");
    EXPECT_EQ(p.categories, std::vector<std::string>{"Homebrew Formula"});
    EXPECT_EQ(p.app_name, "wget");
    EXPECT_EQ(p.app_publisher, "Homebrew");
    EXPECT_EQ(p.app_current_version, "1.21");
    EXPECT_EQ(p.app_available_version, "1.24");
    EXPECT_EQ(p.app_key, "homebrew.wget");
    EXPECT_EQ(p.source, "native");
    EXPECT_EQ(p.patch_type, PatchType::ThirdParty);
    EXPECT_TRUE(p.uninstall_supported);
    EXPECT_FALSE(p.reboot_required || p.size_bytes || p.native_update_id || p.target_release);
}

TEST_F(Scan, SystemUpdatesComeFirst) {
    box.fake_tool("softwareupdate", "[ \"$*\" = '--list' ] || exit 9\n"
                                    "printf '* Label: Sec-1\\n\\tTitle: Security, Version: 1\\n  Action: restart\\n'");
    box.fake_tool("brew", R"(echo '{"casks":[{"name":"zoom","installed_version":"5.0"}]}')");
    auto s = scan_patches();
    EXPECT_FALSE(s.error);
    ASSERT_EQ(s.patches.size(), 2u);
    const auto& os = s.patches[0];
    EXPECT_EQ(os.patch_id, "Label: Sec-1");
    EXPECT_EQ(os.title, "Security");
    EXPECT_EQ(os.categories, std::vector<std::string>{"macOS Update"});
    EXPECT_EQ(os.app_available_version, "1");
    EXPECT_TRUE(os.reboot_required);
    EXPECT_EQ(os.patch_type, PatchType::Os);
    EXPECT_FALSE(os.uninstall_supported || os.app_key || os.app_name || os.app_publisher);
    EXPECT_EQ(os.status, PatchStatus::Missing);
    EXPECT_EQ(os.severity, PatchSeverity::Unspecified);
    EXPECT_EQ(s.patches[1].categories, std::vector<std::string>{"Homebrew Cask"});
    EXPECT_EQ(s.patches[1].app_current_version, "5.0");
}

}  // namespace
}  // namespace tarq::patch_install
