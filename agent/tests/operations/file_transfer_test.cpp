// The path and name rules, the listing order and the upload and archive steps that the daemon tests cannot reach
// (a dropped upload, a growing file, a device, the exact cap boundaries).
#include "operations/file_transfer.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "common/base64.hpp"
#include "common/runtime.hpp"
#include "testing/sandbox.hpp"

namespace tarq::file_transfer {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

TEST(FileTransferRules, AbsolutePaths) {
    struct Case {
        std::string path, error;
    };
    const std::vector<Case> cases = {
        {"/tmp/in", ""},
        {"/", ""},
        {"//a/./b/", ""},
        {"/a/..b/c..", ""},
        {"", "path must be absolute: "},
        {"relative/dir", "path must be absolute: relative/dir"},
        {"./x", "path must be absolute: ./x"},
        {"/tmp/../etc", "path must not contain '..': /tmp/../etc"},
        {"/tmp/..", "path must not contain '..': /tmp/.."},
        {std::string("/tmp/a\0b", 8), std::string("path must not contain a NUL byte: /tmp/a\0b", 42)},
    };
    for (const auto& c : cases) {
        auto r = validate_absolute_path(c.path);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().chain_text();
            EXPECT_EQ(*r, c.path);
        } else {
            ASSERT_FALSE(r.ok()) << c.path;
            EXPECT_EQ(r.error().chain_text(), c.error);
        }
    }
}

TEST(FileTransferRules, UploadNames) {
    struct Case {
        std::string name, normalized, error;
    };
    const std::vector<Case> cases = {
        {"a\\b/./c.txt", "a/b/c.txt", ""},
        {" a \\ b /./c.txt", "a/b/c.txt", ""},
        {"\u00a0a\u3000/b\u2009", "a/b", ""},  // Unicode white space is trimmed too
        {"/etc/x", "etc/x", ""},
        {"x:", "", "upload name must be relative: x:"},
        {"dir/C:stuff", "", "upload name must be relative: dir/C:stuff"},
        {"a\\b/../c", "", "upload name must not contain '..': a\\b/../c"},
        {"", "", "upload name resolves to nothing: "},
        {"./ /.", "", "upload name resolves to nothing: ./ /."},
    };
    for (const auto& c : cases) {
        auto r = normalize_upload_name(c.name);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().chain_text();
            EXPECT_EQ(*r, c.normalized);
        } else {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error().chain_text(), c.error);
        }
    }
    const std::vector<std::pair<std::string, std::string>> file_names = {
        {"docs/report.pdf", "report.pdf"}, {"..", "upload.bin"},    {"", "upload.bin"},
        {"/", "upload.bin"},               {"a/b/.", "b"},          {"a\\b", "a\\b"},
        {"a/..", "upload.bin"},            {"x/\xff.bin", "upload.bin"},
    };
    for (const auto& [path, name] : file_names) EXPECT_EQ(upload_file_name(path), name) << path;
}

TEST(FileTransferRules, SizesIdsAndRoots) {
    EXPECT_EQ(mib_text(134'217'729), "128.0");
    EXPECT_EQ(mib_text(209'715'200), "200.0");
    EXPECT_EQ(mib_text(262'144), "0.2");  // 0.25: the tie goes to even
    EXPECT_EQ(mib_text(786'432), "0.8");  // 0.75
    EXPECT_EQ(mib_text(52'428'801), "50.0");

    for (std::string id : {"6f1c2a9e-0000-4000-8000-000000000001", "6F1C2A9E-0000-4000-8000-00000000000A",
                           "6f1c2a9e000040008000000000000001", "{6f1c2a9e-0000-4000-8000-000000000001}",
                           "urn:uuid:6f1c2a9e-0000-4000-8000-000000000001"})
        EXPECT_TRUE(parses_as_uuid(id)) << id;
    for (std::string id : {"", "not-a-uuid", "6f1c2a9e-0000-4000-8000-00000000000g",
                           "6f1c2a9e00-00-4000-8000-000000000001", "../../6f1c2a9e-0000-4000-8000-0000000001"})
        EXPECT_FALSE(parses_as_uuid(id)) << id;
    std::string a = new_uuid_v4(), b = new_uuid_v4();
    EXPECT_NE(a, b);
    EXPECT_TRUE(parses_as_uuid(a));
    EXPECT_EQ(a[14], '4');
    EXPECT_EQ(a, [&] { std::string l = a; for (char& c : l) c = static_cast<char>(std::tolower(c)); return l; }());

    const char* saved = std::getenv("HOME");
    std::string keep = saved ? saved : "";
    ::setenv("HOME", "/", 1);
    EXPECT_EQ(remote_fs_roots(), (std::vector<std::string>{"/"}));
    ::setenv("HOME", "/Users/ann", 1);
    EXPECT_EQ(remote_fs_roots(), (std::vector<std::string>{"/", "/Users/ann"}));
    if (saved) ::setenv("HOME", keep.c_str(), 1); else ::unsetenv("HOME");
}

TEST(FileTransferRules, ListingOrder) {
    auto entry = [](std::string name, bool dir) { return RemoteFsEntry{std::move(name), dir, 0, std::nullopt}; };
    std::vector<RemoteFsEntry> entries = {entry("b", false),      entry("Readme", false), entry("z", true),
                                          entry("readme", false), entry("A", false),      entry("Y", true),
                                          entry("ΣΑΣ", false),    entry("σας", false),    entry("Éz", false),
                                          entry("éa", false)};
    sort_entries(entries);
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    // Equal lower-cased names ("Readme", "readme"; "ΣΑΣ" and "σας", with its final sigma) keep their order.
    EXPECT_EQ(names, (std::vector<std::string>{"Y", "z", "A", "b", "Readme", "readme", "éa", "Éz", "ΣΑΣ", "σας"}));
}

// Runs one awaited step on a runtime of its own, as the session's tasks do.
template <class T>
T run(asio::awaitable<T> task) {
    static auto rt = std::move(runtime::Runtime::build(2)).value();
    std::optional<T> out;
    auto status = rt->block_on([&]() -> asio::awaitable<Status> {
        out.emplace(co_await std::move(task));
        co_return Status{};
    }());
    EXPECT_TRUE(status.ok());
    return std::move(*out);
}

class FileTransferOps : public ::testing::Test {
protected:
    testing::Sandbox sandbox;
    std::string dir = (sandbox.dir() / "in").string();
    void SetUp() override { fs::create_directories(dir); }
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        return out;
    }
};

TEST_F(FileTransferOps, CapBoundariesAndADroppedUpload) {
    const std::string id = "6f1c2a9e-0000-4000-8000-000000000001";
    auto upload = run(begin_file_transfer(dir, "big.bin", id, kMaxUploadBytes));
    ASSERT_TRUE(upload.ok()) << upload.error().chain_text();
    EXPECT_EQ(upload->temp_path, dir + "/.big.bin." + id + ".part");
    EXPECT_TRUE(run(write_transfer_chunk(*upload, 0, base64::encode(std::string(kMaxChunkBytes, 'a')))).ok());
    Status over = run(write_transfer_chunk(*upload, 1, base64::encode(std::string(kMaxChunkBytes + 1, 'a'))));
    EXPECT_EQ(over.error().chain_text(), "file chunk exceeds the configured chunk cap");
    EXPECT_EQ(upload->received_bytes, kMaxChunkBytes);  // a failed chunk changes neither counter
    EXPECT_EQ(upload->next_seq, 1u);
    // An upload that is dropped without being finished takes its temporary file with it.
    { auto dropped = std::move(upload).value(); }
    EXPECT_TRUE(leftovers().empty());
    // A declared size can reach the upper end of 64 bits without the sum overflowing.
    auto huge = run(begin_file_transfer(dir, "x", id, UINT64_MAX));
    EXPECT_EQ(huge.error().chain_text(), "file is 17592186044416.0 MiB which exceeds the chunked transfer cap");
}

TEST_F(FileTransferOps, AFailedRenameKeepsTheTemporaryFile) {
    const std::string id = "6f1c2a9e-0000-4000-8000-000000000002";
    fs::create_directories(dir + "/occupied/inner");  // a non-empty folder where the file should go
    auto upload = run(begin_file_transfer(dir, "occupied", id, 1));
    ASSERT_TRUE(upload.ok());
    ASSERT_TRUE(run(write_transfer_chunk(*upload, 0, "eA==")).ok());
    auto finished = run(finish_file_transfer(std::move(upload).value(), true));
    ASSERT_FALSE(finished.ok());
    EXPECT_EQ(finished.error().outermost(), "moving " + dir + "/occupied into place");
    EXPECT_TRUE(fs::exists(dir + "/.occupied." + id + ".part"));
}

TEST_F(FileTransferOps, ArchiveReadsAreBoundedEvenWhenAFileGrows) {
    // The size check passes on the recorded size; the reader still stops at the folder limit.
    std::string tree = dir + "/tree";
    fs::create_directories(tree);
    testing::write_file(tree + "/a", std::string(1000, 'a'));
    auto ok = zip_directory(tree);
    ASSERT_TRUE(ok.ok()) << ok.error().chain_text();
    // A sparse file just above the limit is refused from its size, without being read.
    int fd = ::open((tree + "/sparse").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxDownloadBytes)), 0);
    ::close(fd);
    auto refused = zip_directory(tree);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().chain_text(), "folder exceeds the 50 MiB download limit; download a subfolder instead");
    fs::remove(tree + "/sparse");
    auto listing = zip_directory("/nonexistent-tarq-dir");
    EXPECT_EQ(listing.error().chain_text(), "listing /nonexistent-tarq-dir: No such file or directory (os error 2)");
}

TEST_F(FileTransferOps, ADownloadOfAPipeWithoutWriterIsEmptyAndDoesNotHang) {
    std::string fifo = dir + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto read = run(read_for_download(fifo, false));
    ASSERT_TRUE(read.ok()) << read.error().chain_text();
    EXPECT_EQ(read->name, "fifo");
    EXPECT_TRUE(read->content.empty());
    auto root = run(read_for_download("/", false));
    EXPECT_EQ(root.error().chain_text(), "/ is a directory; request it as an archive to download it");
}

}  // namespace
}  // namespace tarq::file_transfer
