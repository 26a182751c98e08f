// The walk to a folder the process writes into: which links it follows, where it ends, and what it makes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/path_walk.hpp"
#include "testing/local_user.hpp"
#include "testing/sandbox.hpp"

namespace tarq {
namespace {

namespace fs = std::filesystem;

TEST(PathWalkRule, ALinkIsFollowedOnlyWhereItsOwnerCouldWriteWhereItLeads) {
    constexpr uid_t kRoot = 0, kAnn = 501, kBob = 502;
    struct Case {
        uid_t link_owner;
        nlink_t links;
        uid_t folder_owner, walker;
        bool followed;
    };
    const Case cases[] = {
        {kRoot, 1, kAnn, kRoot, true},   // root's own, as /tmp and /etc are
        {kRoot, 1, kRoot, kAnn, true},   // root's link, walked by another account
        {kAnn, 1, kAnn, kRoot, true},    // Ann's link to a folder of her own
        {kAnn, 1, kRoot, kAnn, true},    // the walker's own link
        {kAnn, 1, kRoot, kRoot, false},  // Ann's link to root's folder
        {kAnn, 1, kBob, kRoot, false},   // Ann's link to Bob's folder
        {kAnn, 1, kBob, kBob, false},    // ... even walked by Bob: Ann could not write there
        {kRoot, 2, kRoot, kRoot, false},  // a second hard link to root's link, placed by whoever could
        {kAnn, 2, kAnn, kRoot, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(path_walk::may_follow(c.link_owner, c.links, c.folder_owner, c.walker), c.followed)
            << c.link_owner << " " << c.links << " " << c.folder_owner << " " << c.walker;
}

class PathWalk : public ::testing::Test {
protected:
    // The folder the walk ended at, as its device and inode; the error's chain when it failed.
    static std::string landed(const fs::path& path, path_walk::Options options = {}) {
        auto opened = path_walk::open_folder(path.string(), options);
        if (!opened.ok()) return opened.error().chain_text();
        struct stat st {};
        if (::fstat(opened->get(), &st) != 0) return "fstat failed";
        return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }
    static std::string identity(const fs::path& folder) {
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0) return "missing";
        return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }

    testing::Sandbox sandbox;
    fs::path top = sandbox.dir() / "top";
};

// Links of the walker's own (the test's account) lead anywhere, relative ones from the folder that holds them, ".."
// as the system takes it; a chain too long or a loop ends with the system's error.
TEST_F(PathWalk, OwnLinksAreFollowedAsTheSystemFollowsThem) {
    fs::create_directories(top / "a" / "b");
    fs::create_directories(top / "c");
    fs::create_directory_symlink("a/b", top / "rel");
    fs::create_directory_symlink(top / "c", top / "a" / "abs");
    fs::create_directory_symlink("../c", top / "a" / "up");
    fs::create_directory_symlink("loop2", top / "loop1");
    fs::create_directory_symlink("loop1", top / "loop2");
    testing::write_file(top / "file", "x");
    fs::create_symlink("file", top / "to-file");
    struct Case {
        fs::path path;
        std::string landed;
    };
    const Case cases[] = {
        {top / "rel", identity(top / "a" / "b")},
        {top / "rel" / ".." / "abs", identity(top / "c")},  // ".." of where the link led, as the system takes it
        {top / "a" / "up", identity(top / "c")},
        {top / "." / "a" / "" / "b", identity(top / "a" / "b")},
        {top / "loop1" / "x", "Too many levels of symbolic links (os error 40)"},
        {top / "to-file", "Not a directory (os error 20)"},
        {top / "none" / "x", "No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) EXPECT_EQ(landed(c.path), c.landed) << c.path;
    EXPECT_EQ(landed("relative/x"), "path must be absolute: relative/x");
}

TEST_F(PathWalk, TheEndTellsAFileFromAMissingFolder) {
    fs::create_directories(top);
    testing::write_file(top / "file", "x");
    fs::create_symlink("file", top / "to-file");
    struct Case {
        fs::path path;
        bool end_is_not_a_folder;
    };
    for (const Case& c : {Case{top / "file", true}, Case{top / "to-file", true}, Case{top / "file" / "x", false},
                          Case{top / "none", false}}) {
        path_walk::Outcome outcome;
        EXPECT_FALSE(path_walk::open_folder(c.path.string(), {}, &outcome).ok()) << c.path;
        EXPECT_EQ(outcome.end_is_not_a_folder, c.end_is_not_a_folder) << c.path;
    }
}

// Missing folders are made on the way, but never where a link leads before the link is judged: a refused link has
// made nothing behind it.
TEST_F(PathWalk, FoldersAreMadeOnTheWayButNeverBehindALink) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for another account's link";
    const fs::path user = top / "user", vault = sandbox.dir() / "vault";
    fs::create_directories(vault);
    fs::permissions(vault, fs::perms::owner_all);
    testing::make_user_folder(user);
    ASSERT_TRUE(testing::plant_link_as_user(user, "to-vault-new", vault / "new"));
    ASSERT_TRUE(testing::plant_link_as_user(user, "to-vault", vault));
    const std::string made = landed(top / "made" / "x" / "y", {.create = true});
    EXPECT_EQ(made, identity(top / "made" / "x" / "y"));
    EXPECT_EQ(landed(user / "to-vault-new" / "x", {.create = true}), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(vault / "new"));
    EXPECT_EQ(landed(user / "to-vault" / "x", {.create = true}),
              (user / "to-vault").string() + " is a symbolic link of another account; refusing to follow it");
    EXPECT_FALSE(fs::exists(vault / "x"));
    // The user's own link to a folder of the user's is followed, and folders are made beyond it.
    testing::make_user_folder(user / "own");
    ASSERT_TRUE(testing::plant_link_as_user(user, "to-own", user / "own"));
    const std::string beyond = landed(user / "to-own" / "made", {.create = true});
    EXPECT_EQ(beyond, identity(user / "own" / "made"));
}

}  // namespace
}  // namespace tarq
