#include "config/config_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "common/paths.hpp"
#include "testing/fake_keychain.hpp"
#include "testing/sandbox.hpp"

namespace tarq {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tarq::testing::read_file;
using tarq::testing::write_file;

constexpr std::string_view kPlain = R"(agent_version = "0.1.0"
device_id = "dev-1"
device_token = "secret-token"
server_url = "https://tarq.example"
zzz_unknown = "gone after save"
)";
constexpr std::string_view kProtected = R"(agent_version = "0.1.0"
device_id = "dev-1"
device_token_protected = "macos-system-keychain-v1"
server_url = "https://tarq.example"
)";

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

AgentConfig sample() {
    AgentConfig c;
    c.server_url = "https://tarq.example";
    c.device_id = "dev-1";
    c.device_token = SecretString("secret-token");
    c.agent_version = "0.1.0";
    return c;
}

std::vector<std::string> temp_files(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) {
        auto name = e.path().filename().string();
        if (name.starts_with(".") && name.ends_with(".tmp")) out.push_back(name);
    }
    return out;
}

class ConfigStoreTest : public ::testing::Test {
protected:
    tarq::testing::Sandbox box;
    tarq::testing::FakeKeychain keychain;
    protected_token::platform::ScopedServices scoped{keychain};
    fs::path path = default_config_path();
    fs::path dir = path.parent_path();

    void write_config(std::string_view text, mode_t mode = 0600) {
        write_file(path, text);
        ::chmod(path.c_str(), mode);
    }
};

TEST_F(ConfigStoreTest, DefaultPathsLieUnderTheRoot) {
    EXPECT_EQ(path, box.rooted("/Library/Application Support/tarq/agent.toml"));
    EXPECT_EQ(patch_queue_path(), box.rooted("/Library/Application Support/tarq/patch-queue.json"));
}

TEST_F(ConfigStoreTest, SaveWritesMarkerNotTokenWithPrivateModesAndLoadReadsItBack) {
    auto saved = save_agent_config(sample(), path);
    ASSERT_TRUE(saved.ok()) << saved.error().chain_text();
    auto text = read_file(path);
    EXPECT_THAT(text, HasSubstr("device_token_protected = 'macos-system-keychain-v1'"));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("secret-token")));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("device_token =")));
    EXPECT_EQ(keychain.get("dev-1"), "secret-token");
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_TRUE(temp_files(dir).empty());

    auto loaded = load_agent_config(path);
    ASSERT_TRUE(loaded.ok()) << loaded.error().chain_text();
    EXPECT_EQ(*loaded, sample());
}

TEST_F(ConfigStoreTest, PlainTextTokenIsMovedToTheKeychainOnFirstLoad) {
    write_config(kPlain);
    auto loaded = load_agent_config(path);
    ASSERT_TRUE(loaded.ok()) << loaded.error().chain_text();
    EXPECT_EQ(loaded->device_token.reveal(), "secret-token");
    EXPECT_EQ(keychain.get("dev-1"), "secret-token");
    auto text = read_file(path);
    EXPECT_THAT(text, ::testing::Not(HasSubstr("secret-token")));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("zzz_unknown")));
    EXPECT_THAT(text, HasSubstr("device_token_protected"));
    // Keys in lexicographic order.
    const std::vector<std::string> order = {"agent_version", "device_id", "device_token_protected", "server_url",
                                            "support_mode"};
    std::size_t last = 0;
    for (const auto& key : order) {
        auto at = text.find(key + " =");
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_GT(at + 1, last) << key;
        last = at + 1;
    }
}

TEST_F(ConfigStoreTest, LoadTightensFileAndDedicatedDirectoryModes) {
    write_config(kPlain, 0644);
    ::chmod(dir.c_str(), 0755);
    ASSERT_TRUE(load_agent_config(path).ok());
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(dir), 0700u);
}

TEST_F(ConfigStoreTest, DedicatedDirectoryIsRecognisedInAnyLetterCaseAnywhere) {
    auto upper = box.dir() / "elsewhere" / "TARQ" / "agent.toml";
    write_file(upper, kPlain);
    ::chmod(upper.parent_path().c_str(), 0775);  // group-writable: a custom directory would be refused
    ASSERT_TRUE(load_agent_config(upper).ok());
    EXPECT_EQ(mode_of(upper.parent_path()), 0700u);
    EXPECT_TRUE(config_store::is_dedicated_config_dir("/x/TaRq"));
    EXPECT_FALSE(config_store::is_dedicated_config_dir("/x/tarq2"));
}

TEST_F(ConfigStoreTest, WritableCustomDirectoryIsRefusedAndLeftAlone) {
    for (mode_t mode : {0775, 01777}) {
        auto custom = box.dir() / "custom";
        auto file = custom / "agent.toml";
        write_file(file, kPlain);
        ::chmod(custom.c_str(), mode);
        auto loaded = load_agent_config(file);
        ASSERT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.error().chain_text(), "validating agent config parent directory " + custom.string() +
                                                   ": custom config parent directory is group or world writable");
        EXPECT_EQ(mode_of(custom), mode);
        auto saved = save_agent_config(sample(), file);
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error().outermost(), "securing config dir " + custom.string());
        EXPECT_FALSE(keychain.get("dev-1"));
        fs::remove_all(custom);
    }
}

TEST_F(ConfigStoreTest, DirectoriesOfAnotherUserAreRefusedUnchanged) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
    auto custom = box.dir() / "custom";
    write_file(custom / "agent.toml", kPlain);
    ::chmod(custom.c_str(), 0755);
    ASSERT_EQ(::chown(custom.c_str(), 1000, 1000), 0);
    EXPECT_EQ(load_agent_config(custom / "agent.toml").error().chain().back(),
              "custom config parent directory is not owned by root");

    // A directory named tarq that belongs to someone else is not taken over: its mode and owner stay.
    auto theirs = box.dir() / "home" / "tarq";
    write_file(theirs / "agent.toml", kPlain);
    ::chmod(theirs.c_str(), 0755);
    ASSERT_EQ(::chown(theirs.c_str(), 1000, 1000), 0);
    EXPECT_EQ(load_agent_config(theirs / "agent.toml").error().chain().back(),
              "config parent directory is not owned by root");
    struct stat st {};
    ::stat(theirs.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(st.st_uid, 1000u);
}

TEST_F(ConfigStoreTest, LinksNulBytesAndBareNamesFailAtTheirOpen) {
    write_config(kPlain);
    auto link = dir / "link.toml";
    fs::create_symlink(path, link);
    auto via_link = load_agent_config(link);
    ASSERT_FALSE(via_link.ok());
    EXPECT_EQ(via_link.error().outermost(), "opening agent config at " + link.string());

    auto link_dir = box.dir() / "linkdir";
    fs::create_symlink(box.dir() / "custom-real", link_dir);
    fs::create_directories(box.dir() / "custom-real");
    EXPECT_THAT(load_agent_config(link_dir / "agent.toml").error().chain_text(),
                StartsWith("validating agent config parent directory " + link_dir.string() +
                           ": opening config parent directory " + link_dir.string() + ": "));

    std::string nul = path.string() + std::string("\0x", 2);
    EXPECT_EQ(load_agent_config(fs::path(nul)).error().chain().back(), "file name contained an unexpected NUL byte");

    EXPECT_THAT(load_agent_config("agent.toml").error().outermost(),
                StartsWith("validating agent config parent directory"));
    EXPECT_THAT(save_agent_config(sample(), "agent.toml").error().outermost(), StartsWith("securing config dir"));
}

TEST_F(ConfigStoreTest, LoadFailuresNameTheirStep) {
    keychain.messages_by_status[-25300] = "The specified item could not be found in the keychain.";
    struct Case {
        std::string text, error;
    };
    const std::vector<Case> cases = {
        {"device_id = 3\ndevice_token = \"t\"\n", "agent config is missing device_id"},
        {"server_url = \"s\"\n", "agent config is missing device_id"},
        {std::string(kProtected) + "device_token = \"t\"\n",
         "agent config contains both plaintext and protected device tokens"},
        {"device_id = \"dev-1\"\ndevice_token_protected = 1\n", "protected device token must be a string"},
        {"device_id = \"dev-1\"\ndevice_token_protected = \"plain\"\n",
         "unprotecting device token: unsupported macOS token protection format"},
        {kProtected.data(), "unprotecting device token: reading device token from System keychain: "
                            "The specified item could not be found in the keychain."},
        {"device_id = \"dev-1\"\ndevice_token = \"t\"\n", "decoding agent config: missing field `server_url`"},
        {"not toml at all", "parsing agent config: "},
        {"device_id = \"\xff\"\n", "reading agent config from " + path.string() + ": stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        write_config(c.text);
        auto loaded = load_agent_config(path);
        ASSERT_FALSE(loaded.ok()) << c.text;
        EXPECT_THAT(loaded.error().chain_text(), StartsWith(c.error)) << c.text;
        EXPECT_EQ(read_file(path), c.text);  // nothing rewritten
    }
    fs::remove(path);
    EXPECT_THAT(load_agent_config(path).error().chain_text(),
                StartsWith("opening agent config at " + path.string() + ": No such file or directory"));
    fs::remove_all(dir);
    EXPECT_THAT(load_agent_config(path).error().outermost(), StartsWith("validating agent config parent directory"));
}

TEST_F(ConfigStoreTest, FailedSaveRollsTheKeychainBackAndLeavesNoTemporaryFile) {
    write_config(kPlain);
    keychain.put("dev-1", "previous");
    auto target = box.dir() / "target.toml";
    write_file(target, "x");
    fs::remove(path);
    fs::create_symlink(target, path);  // an existing file behind a link: refused before the rename
    auto saved = save_agent_config(sample(), path);
    ASSERT_FALSE(saved.ok());
    EXPECT_THAT(saved.error().chain_text(),
                StartsWith("securely writing agent config to " + path.string() + ": opening agent config at " +
                           path.string() + ": "));
    EXPECT_EQ(keychain.get("dev-1"), "previous");
    EXPECT_TRUE(temp_files(dir).empty());
    EXPECT_EQ(read_file(target), "x");

    // A dangling link is simply replaced by the rename.
    fs::remove(path);
    fs::create_symlink(box.dir() / "nowhere", path);
    ASSERT_TRUE(save_agent_config(sample(), path).ok());
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(keychain.get("dev-1"), "secret-token");
}

TEST_F(ConfigStoreTest, FailedRollbackIsReportedOutermost) {
    fs::create_directories(dir);
    fs::create_symlink(box.dir() / "target.toml", path);
    write_file(box.dir() / "target.toml", "x");
    keychain.fail_at["open"] = {1, -36};  // the store opens the keychain first, the rollback second
    auto saved = save_agent_config(sample(), path);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().outermost(),
              "rollback after failed protected config save also failed: opening System keychain: error code -36");
    EXPECT_THAT(saved.error().chain()[1], StartsWith("securely writing agent config to "));
}

TEST_F(ConfigStoreTest, KeychainStoreFailureLeavesTheFileUntouched) {
    write_config(kProtected);
    keychain.put("dev-1", "old");
    keychain.fail_always["modify"] = -61;
    auto saved = save_agent_config(sample(), path);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().chain_text(), "protecting device token: storing device token in System keychain: "
                                          "error code -61");
    EXPECT_EQ(read_file(path), kProtected);
    EXPECT_EQ(keychain.get("dev-1"), "old");
}

// The early load converts a plain-text file, which drops the keys the record lacks: it keeps their names for
// start-up to say, as the daemon's own load afterwards finds them no more.
TEST_F(ConfigStoreTest, EarlyLoadGivesTheLogFilterAndTheUnknownKeysAndMigratesTheToken) {
    auto none = load_start_config(path);  // no file: silently nothing
    EXPECT_EQ(none.log_filter, std::nullopt);
    EXPECT_TRUE(none.unknown.keys.empty());
    write_config(std::string(kPlain) + "log_filter = \"debug\"\n");
    auto early = load_start_config(path);
    EXPECT_EQ(early.log_filter, "debug");
    EXPECT_EQ(early.unknown.keys, std::vector<std::string>{"zzz_unknown"});
    EXPECT_EQ(keychain.get("dev-1"), "secret-token");
    EXPECT_THAT(read_file(path), ::testing::Not(HasSubstr("secret-token")));
    UnknownKeys later;
    ASSERT_TRUE(load_agent_config(path, &later).ok());
    EXPECT_TRUE(later.keys.empty());
}

TEST(ConfigStoreFileKeychain, MigrationAndReloadThroughTheFileBackedKeychain) {
    tarq::testing::Sandbox box;
    auto path = default_config_path();
    write_file(path, kPlain);
    ::chmod(path.c_str(), 0600);
    auto first = load_agent_config(path);
    ASSERT_TRUE(first.ok()) << first.error().chain_text();
    auto second = load_agent_config(path);
    ASSERT_TRUE(second.ok()) << second.error().chain_text();
    EXPECT_EQ(second->device_token.reveal(), "secret-token");
    EXPECT_THAT(read_file(path), ::testing::Not(HasSubstr("secret-token")));
}

}  // namespace
}  // namespace tarq
