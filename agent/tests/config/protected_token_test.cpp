/*
 * Stores, reads, deletes and rolls back device tokens in the system keychain, first against a fake
 * that records its calls and fails on demand, then against a keychain kept in a regular file.
 * protect_token writes the token and returns a marker with a guard, and unprotect_token needs that
 * marker to read the token back. The guard decides whether the write lasts: commit keeps it, while
 * rollback, or the guard's end without either call, puts the earlier state back. A test that wants
 * an item to stay must therefore commit before the result goes out of scope.
 */
#include "config/protected_token.hpp"

#include <mutex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/keychain_file.hpp"
#include "logging/log_pipeline.hpp"
#include "logging/logging.hpp"
#include "common/paths.hpp"
#include "testing/fake_keychain.hpp"
#include "testing/sandbox.hpp"
#include "testing/test_logging.hpp"

namespace tarq::protected_token {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The operations take a configuration path, but the tests look up each item by device id alone.
const std::filesystem::path kConfig = "/unused/agent.toml";

class ProtectedTokenTest : public ::testing::Test {
protected:
    tarq::testing::Sandbox box;
    tarq::testing::FakeKeychain fake;
    // Declared after `fake` because it refers to it: members are destroyed in reverse order, so
    // this one goes first.
    platform::ScopedServices scoped{fake};
};

TEST_F(ProtectedTokenTest, StoreOverExistingItemRemembersOldDataAndRollbackWritesItBack) {
    fake.put("dev-1", "old-token");
    auto stored = protect_token(kConfig, "dev-1", "new-token");
    ASSERT_TRUE(stored.ok()) << stored.error().chain_text();
    EXPECT_EQ(stored->marker, "macos-system-keychain-v1");
    EXPECT_EQ(fake.get("dev-1"), "new-token");
    // The fixed call order: interaction off, open, on; find the old value; find again, then modify.
    EXPECT_THAT(fake.calls, ElementsAre("interaction_off", "open", "interaction_on", "find", "find", "modify"));

    ASSERT_TRUE(stored->guard.rollback().ok());
    EXPECT_EQ(fake.get("dev-1"), "old-token");
}

TEST_F(ProtectedTokenTest, StoreWithoutItemAddsAndRollbackDeletesEvenIfAlreadyGone) {
    auto stored = protect_token(kConfig, "dev-1", "tok");
    ASSERT_TRUE(stored.ok());
    // With no item under this id the second find misses, and the store ends in `add` where an
    // existing item would get `modify`. The guard then has no old value to write, so its rollback
    // is a delete.
    EXPECT_THAT(fake.calls, ElementsAre("interaction_off", "open", "interaction_on", "find", "find", "add"));
    EXPECT_EQ(fake.get("dev-1"), "tok");
    ASSERT_TRUE(stored->guard.rollback().ok());
    EXPECT_EQ(fake.get("dev-1"), std::nullopt);

    auto again = protect_token(kConfig, "dev-2", "tok");
    ASSERT_TRUE(again.ok());
    fake.items.clear();  // someone else deleted it meanwhile
    // Rollback aims for the item to be absent, so finding nothing to delete counts as success.
    EXPECT_TRUE(again->guard.rollback().ok());
}

TEST_F(ProtectedTokenTest, CommitKeepsTheChangeAndLaterRollbackDoesNothing) {
    fake.put("dev-1", "old");
    auto stored = protect_token(kConfig, "dev-1", "new");
    ASSERT_TRUE(stored.ok());
    stored->guard.commit();
    // Clearing the log first lets the empty list below prove that a committed guard does not even
    // open the keychain.
    fake.calls.clear();
    EXPECT_TRUE(stored->guard.rollback().ok());
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_EQ(fake.get("dev-1"), "new");
}

TEST_F(ProtectedTokenTest, GuardThatEndsUnresolvedUndoesTheStoreAndOnlyLogsAFailure) {
    fake.put("dev-1", "old");
    {
        // Neither commit nor rollback is called, so leaving this block is what restores the old
        // token.
        auto stored = protect_token(kConfig, "dev-1", "new");
        ASSERT_TRUE(stored.ok());
    }
    EXPECT_EQ(fake.get("dev-1"), "old");

    {
        auto stored = protect_token(kConfig, "dev-1", "new");
        ASSERT_TRUE(stored.ok());
        // Set after the store has succeeded, so the failure hits the open made by the rollback and
        // not the one made by the store.
        fake.fail_always["open"] = -36;
        // Logging and capture must be ready before the block closes, because the guard writes its
        // error while it is being destroyed. A destructor has no result to return, so the log is
        // where the failure shows; it names the device and the cause but not the token.
        testing::install_test_logging("info");
        ::testing::internal::CaptureStdout();
    }
    auto logged = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(logged, HasSubstr("ERROR macOS keychain rollback on drop failed"));
    EXPECT_THAT(logged, HasSubstr("device_id=\"dev-1\" error=opening System keychain"));
    EXPECT_THAT(logged, ::testing::Not(HasSubstr("new")));
    EXPECT_EQ(fake.get("dev-1"), "new");
}

TEST_F(ProtectedTokenTest, StoreFailuresCarryTheirContexts) {
    // Fails the find that reads the old value. That step comes before any write, so there is
    // nothing to undo.
    fake.fail_at["find"] = {0, -61};
    auto first_find = protect_token(kConfig, "dev-1", "tok");
    ASSERT_FALSE(first_find.ok());
    EXPECT_EQ(first_find.error().chain_text(), "error code -61");  // no context, nothing changed
    EXPECT_EQ(fake.get("dev-1"), std::nullopt);

    // A fresh fake takes over from the fixture's one, so the failure set above does not reach the
    // next case.
    tarq::testing::FakeKeychain other;
    platform::ScopedServices use{other};
    other.fail_always["add"] = -61;
    // A status that has a message is shown by its text; without one the error reads `error code
    // N`.
    other.messages_by_status[-61] = "Write permissions error.";
    auto set = protect_token(kConfig, "dev-1", "tok");
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error().chain_text(), "storing device token in System keychain: Write permissions error.");

    tarq::testing::FakeKeychain closed;
    platform::ScopedServices use_closed{closed};
    closed.fail_always["interaction_off"] = -1;
    EXPECT_EQ(protect_token(kConfig, "d", "t").error().chain_text(),
              "disabling keychain user interaction: error code -1");
    closed.fail_always.clear();
    // With the interaction step working again the open is reached, and its own context appears in
    // the error.
    closed.fail_always["open"] = -25294;
    EXPECT_EQ(protect_token(kConfig, "d", "t").error().chain_text(), "opening System keychain: error code -25294");
    // Interaction is switched back on even though the open failed.
    EXPECT_EQ(closed.calls.back(), "interaction_on");
}

TEST_F(ProtectedTokenTest, ReadChecksMarkerItemAndUtf8) {
    fake.put("dev-1", "tok");
    auto ok = unprotect_token(kConfig, "dev-1", "macos-system-keychain-v1");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->reveal(), "tok");

    fake.calls.clear();
    EXPECT_EQ(unprotect_token(kConfig, "dev-1", "macos-system-keychain-v2").error().chain_text(),
              "unsupported macOS token protection format");
    EXPECT_TRUE(fake.calls.empty());  // the keychain is not opened for an unknown marker

    // Nothing is told to fail here: -25300 is what the fake reports for an item it does not hold,
    // and this line gives that status its text.
    fake.messages_by_status[-25300] = "The specified item could not be found in the keychain.";
    EXPECT_EQ(unprotect_token(kConfig, "nobody", "macos-system-keychain-v1").error().chain_text(),
              "reading device token from System keychain: The specified item could not be found in the keychain.");

    // 0xff cannot begin a UTF-8 sequence, so the check stops at index 0 with one bad byte.
    fake.put("dev-2", "\xff\xfe");
    EXPECT_EQ(unprotect_token(kConfig, "dev-2", "macos-system-keychain-v1").error().chain_text(),
              "keychain device token is not UTF-8: invalid utf-8 sequence of 1 bytes from index 0");
}

TEST_F(ProtectedTokenTest, DeleteAndRestoreFailures) {
    EXPECT_TRUE(delete_token(kConfig, "none").ok());
    fake.put("dev-1", "tok");
    ASSERT_TRUE(delete_token(kConfig, "dev-1").ok());
    EXPECT_EQ(fake.get("dev-1"), std::nullopt);

    fake.put("dev-1", "tok");
    fake.fail_always["delete"] = -61;
    EXPECT_EQ(delete_token(kConfig, "dev-1").error().chain_text(), "SecKeychainItemDelete failed with OSStatus -61");
    // A previous value of nullopt means there was no item, so restoring deletes. The item is still
    // present because the delete before this failed, which lets the same failure show again.
    EXPECT_EQ(restore_previous_token("dev-1", std::nullopt).error().chain_text(),
              "SecKeychainItemDelete failed with OSStatus -61");
    fake.fail_always.clear();
    fake.fail_always["modify"] = -36;
    // With a previous value, restoring takes the write path, and the existing item makes that a
    // `modify`.
    EXPECT_EQ(restore_previous_token("dev-1", SecretBytes(std::string_view("x"))).error().chain_text(),
              "restoring previous device token in System keychain: error code -36");
}

// The file-backed keychain of this build, through the same operations.
class FileKeychainTest : public ::testing::Test {
protected:
    tarq::testing::Sandbox box;
    // No services are put in place here, so the operations use the build's own keychain; this is
    // the path whose mode, type and content the tests inspect.
    std::filesystem::path file = paths::rooted(paths::kSystemKeychain);
};

TEST_F(FileKeychainTest, RoundTripKeepsItemsPrivateAndReplacesTheFile) {
    // The returned guard is a temporary that ends uncommitted with this statement, so the store is
    // undone at once. The item that lasts is the one committed below as `tok-1b`.
    ASSERT_TRUE(protect_token(kConfig, "dev-1", "tok-1").ok());
    // The newline and blanks check that a token cannot break the layout of the file that holds it.
    auto second = protect_token(kConfig, "dev-2", "tok\n2 with blanks");
    ASSERT_TRUE(second.ok());
    second->guard.commit();
    {
        auto first = protect_token(kConfig, "dev-1", "tok-1b");
        ASSERT_TRUE(first.ok());
        first->guard.commit();
    }
    EXPECT_EQ(unprotect_token(kConfig, "dev-1", kMarker)->reveal(), "tok-1b");
    EXPECT_EQ(unprotect_token(kConfig, "dev-2", kMarker)->reveal(), "tok\n2 with blanks");

    struct stat st {};
    // lstat does not follow links, so a symbolic link here would fail the regular-file check.
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(tarq::testing::read_file(file).find("tok-1b"), std::string::npos);  // stored encoded, not as text
    for (auto& entry : std::filesystem::directory_iterator(file.parent_path()))
        EXPECT_EQ(entry.path(), file) << "left behind: " << entry.path();

    ASSERT_TRUE(delete_token(kConfig, "dev-1").ok());
    EXPECT_FALSE(unprotect_token(kConfig, "dev-1", kMarker).ok());
    EXPECT_EQ(unprotect_token(kConfig, "dev-2", kMarker)->reveal(), "tok\n2 with blanks");
}

TEST_F(FileKeychainTest, RefusesALinkOrAFileOthersCouldRead) {
    // The item is rolled back as the statement ends, but the keychain file remains, and the file
    // is what this test alters.
    ASSERT_TRUE(protect_token(kConfig, "dev-1", "tok").ok());
    ::chmod(file.c_str(), 0644);
    auto loose = unprotect_token(kConfig, "dev-1", kMarker);
    ASSERT_FALSE(loose.ok());
    EXPECT_EQ(loose.error().chain_text(),
              "reading device token from System keychain: The specified keychain is not a valid keychain file.");

    auto real = file.parent_path() / "real.keychain";
    // The file moves aside and gets mode 0600 again, which leaves the link as the new obstacle and
    // not the loose mode tested before.
    std::filesystem::rename(file, real);
    ::chmod(real.c_str(), 0600);
    std::filesystem::create_symlink(real, file);
    EXPECT_FALSE(unprotect_token(kConfig, "dev-1", kMarker).ok());
    EXPECT_FALSE(protect_token(kConfig, "dev-1", "tok").ok());
    // A refused store must not have replaced the link with a file of its own.
    EXPECT_TRUE(std::filesystem::is_symlink(file));
}

TEST_F(FileKeychainTest, ConcurrentProcessesLoseNoItem) {
    // Each store reads the shared file, adds an item and replaces it. If two processes overlapped,
    // the later write would drop the other's item, so all eight tokens must be found afterwards.
    constexpr int kProcesses = 8;
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child leaves through _exit, so it does not fork children of its own, run the
        // parent's checks or clean up the sandbox it shares with the parent.
        if (pid == 0) {
            auto stored = protect_token(kConfig, "dev-" + std::to_string(i), "tok-" + std::to_string(i));
            if (stored.ok()) stored->guard.commit();
            ::_exit(stored.ok() ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A failed store exits with 1 and a crash is not a normal exit, so both are caught here.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int i = 0; i < kProcesses; ++i) {
        auto token = unprotect_token(kConfig, "dev-" + std::to_string(i), kMarker);
        ASSERT_TRUE(token.ok()) << i << ": " << token.error().chain_text();
        EXPECT_EQ(token->reveal(), "tok-" + std::to_string(i));
    }
}

}  // namespace
}  // namespace tarq::protected_token
