/*
 * Checks that a helper log above the size limit is compressed into a .zst archive beside it and
 * then emptied, and that links are refused with their targets untouched. rotate_log_file answers
 * true for a rotation, false when there was nothing to do, and an error when it refuses. The
 * helpers build a log of an exact size, list the archives and unpack them for comparison. The
 * maintenance test runs in a child process, and the last test looks at archive names alone.
 */
#include "logging/log_rotation.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <gmock/gmock.h>

#include <set>
#include <unistd.h>

#include "logging/log_pipeline.hpp"
#include "testing/sandbox.hpp"

namespace tarq::logging {
namespace {

namespace fs = std::filesystem;

// Directory order is unspecified, so callers may rely on the number of archives but not on their
// order.
std::vector<fs::path> archives(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".zst") out.push_back(e.path());
    return out;
}

std::string decompress(const std::string& frame) {
    // The two special results are huge numbers, so they must be ruled out before the size is used
    // to allocate the output.
    auto size = ZSTD_getFrameContentSize(frame.data(), frame.size());
    if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR) {
        // Streamed frames carry no size: decode through the streaming API.
        std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> d(ZSTD_createDCtx(), ZSTD_freeDCtx);
        std::string out;
        std::vector<char> buf(ZSTD_DStreamOutSize());
        ZSTD_inBuffer in{frame.data(), frame.size(), 0};
        while (in.pos < in.size) {
            ZSTD_outBuffer o{buf.data(), buf.size(), 0};
            auto rc = ZSTD_decompressStream(d.get(), &o, &in);
            // This text can't equal a generated log, so a decoding error shows up as a failed
            // comparison in the caller.
            if (ZSTD_isError(rc)) return "<corrupt>";
            out.append(buf.data(), o.pos);
        }
        return out;
    }
    std::string out(size, '\0');
    ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
    return out;
}

// Whole lines are added until the size is reached or passed, then the last one is cut, so the
// result has exactly the size asked for. The running number keeps the lines different.
std::string log_of(size_t size) {
    std::string s;
    s.reserve(size);
    for (size_t i = 0; s.size() < size; ++i) s += "2025-03-01T14:25:30.123456Z  INFO line " + std::to_string(i) + "\n";
    s.resize(size);
    return s;
}

TEST(LogRotation, RotatesOnlyAboveEightMebibytes) {
    testing::Sandbox box;
    auto log = box.dir() / "tarq-helper.log";
    // Exactly at the limit nothing happens; the second half of the test adds one byte, which is
    // enough to rotate.
    testing::write_file(log, log_of(kRotateAboveBytes));
    auto r = rotate_log_file(log);
    ASSERT_TRUE(r.ok()) << r.error().chain_text();
    EXPECT_FALSE(*r);
    EXPECT_TRUE(archives(box.dir()).empty());

    auto content = log_of(kRotateAboveBytes + 1);
    testing::write_file(log, content);
    r = rotate_log_file(log);
    ASSERT_TRUE(r.ok()) << r.error().chain_text();
    EXPECT_TRUE(*r);
    // The log stays in place, empty: file_size would throw if it had been moved away.
    EXPECT_EQ(fs::file_size(log), 0u);
    auto made = archives(box.dir());
    ASSERT_EQ(made.size(), 1u);
    // The log's own name, the UTC time to the second, then a version 4 UUID without dashes: 12 + 1
    // + 3 + 1 + 15 = 32 hex digits, with the fixed 4 and the variant digit in between.
    EXPECT_THAT(made[0].filename().string(),
                ::testing::MatchesRegex(
                    "tarq-helper\\.log\\.[0-9]{8}T[0-9]{6}Z-[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}\\.zst"));
    auto frame = testing::read_file(made[0]);
    EXPECT_LT(frame.size(), content.size() / 4);
    EXPECT_EQ(decompress(frame), content);
}

TEST(LogRotation, MissingFileIsNotRotatedAndNotAnError) {
    testing::Sandbox box;
    auto r = rotate_log_file(box.dir() / "absent.log");
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
}

TEST(LogRotation, APlantedLinkIsNotCopiedOrTruncatedAndLeavesNoArchive) {
    for (bool hard : {false, true}) {
        testing::Sandbox box;
        auto target = box.dir() / "precious";
        // Above the limit, so that the refusal comes from the link and not from a file too small
        // to rotate.
        testing::write_file(target, log_of(kRotateAboveBytes + 10));
        auto link = box.dir() / "tarq-helper.log";
        if (hard) fs::create_hard_link(target, link);
        else fs::create_symlink(target, link);
        auto r = rotate_log_file(link);
        ASSERT_FALSE(r.ok()) << "hard: " << hard;
        // The two kinds fail differently: a symbolic link can be refused on opening, whereas a
        // hard link opens as a regular file and is only given away by its link count. The numbers
        // are those of Linux.
        EXPECT_EQ(r.error().message(), hard ? "Too many links (os error 31)"
                                            : "Too many levels of symbolic links (os error 40)");
        EXPECT_EQ(fs::file_size(target), kRotateAboveBytes + 10);
        EXPECT_TRUE(archives(box.dir()).empty()) << "hard: " << hard;
    }
}

// A rotation that fails is said in the log, and the helper goes on: the maintenance tries again at its next turn.
// Run in a process of its own: the maintenance and the logger start once per process.
TEST(LogRotation, AFailedRotationIsLoggedAndTheHelperCarriesOn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing::Sandbox box;
    auto target = box.dir() / "precious";
    testing::write_file(target, log_of(kRotateAboveBytes + 10));
    const auto log = box.rooted("/tmp/tarq-helper.log");
    // The rooted path lies inside the sandbox, where its tmp directory may not exist yet.
    fs::create_directories(log.parent_path());
    fs::create_symlink(target, log);
    // A death test matches only standard error, so the child points standard output there first.
    // Exit code 0 shows that the failed rotation did not end the process.
    EXPECT_EXIT(
        {
            ::dup2(2, 1);  // the log's console lines
            install({.filter = *Filter::parse("info"), .colour = false});
            start_helper_log_maintenance(true);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "WARN failed to rotate the helper log path=\"[^\"]+/tmp/tarq-helper\\.log\" "
        "error=Too many levels of symbolic links \\(os error 40\\)\n");
    EXPECT_EQ(fs::file_size(target), kRotateAboveBytes + 10);
}

TEST(LogRotation, ArchiveNamesAreDistinctWithinOneSecond) {
    std::set<std::string> names;
    // The time in the name only resolves to seconds, so the random part has to tell these apart;
    // the set would merge equal names.
    for (int i = 0; i < 20; ++i) names.insert(archive_name("/tmp/tarq-helper.log").value());
    EXPECT_EQ(names.size(), 20u);
    // A path without a file name, and a name that is not valid UTF-8, both fall back to tarq.log.
    EXPECT_TRUE(archive_name("/").value().starts_with("tarq.log."));
    EXPECT_TRUE(archive_name("/tmp/\xff.log").value().starts_with("tarq.log."));
}

}  // namespace
}  // namespace tarq::logging
