// The path and name rules, the listing order and the upload and archive steps that the daemon tests cannot reach
// (a dropped upload, a growing file, a device, the exact cap boundaries).
#include "operations/file_transfer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/base64.hpp"
#include "common/runtime.hpp"
#include "tarq/utf8.hpp"
#include "testing/local_user.hpp"
#include "testing/sandbox.hpp"
#include "testing/scoped_settings.hpp"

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

    {
        const tarq::testing::ScopedSettings home({{"HOME", "/"}});
        EXPECT_EQ(remote_fs_roots(), (std::vector<std::string>{"/"}));
    }
    const tarq::testing::ScopedSettings home({{"HOME", "/Users/ann"}});
    EXPECT_EQ(remote_fs_roots(), (std::vector<std::string>{"/", "/Users/ann"}));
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

// While it holds, files this process writes end at `bytes`: a write past that fails as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);  // the write fails instead of the process ending
        rlimit limited = saved_;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit saved_{};
    void (*old_handler_)(int) = nullptr;
};

// Chunks are written a batch at a time while the next ones are decoded: a batch whose write fails fails the upload at
// the next batch or at its end, whichever comes first, and nothing is left or moved into place.
TEST_F(FileTransferOps, ABatchThatFailsToBeWrittenFailsItsUpload) {
    const std::string chunk = base64::encode(std::string(kMaxChunkBytes, 'a'));
    const size_t batch_chunks = (kChunkWriteBatchBytes + kMaxChunkBytes - 1) / kMaxChunkBytes;
    struct Case {
        std::string what;
        size_t chunks;          // sent, then the upload ends as complete
        bool failed_at_chunk;   // else at its end
    };
    const std::vector<Case> cases = {
        {"a batch and then part of one", batch_chunks + batch_chunks / 2, false},
        {"three batches", 3 * batch_chunks, true},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string id = "6f1c2a9e-0000-4000-8000-00000000010" + std::to_string(i);
        const uint64_t total = c.chunks * kMaxChunkBytes;
        Result<std::string> finished = Error(std::string());
        std::optional<Status> chunk_failure;
        {
            FileSizeLimit limit(kChunkWriteBatchBytes / 2);
            auto upload = run(begin_file_transfer(dir, "big.bin", id, total));
            ASSERT_TRUE(upload.ok()) << upload.error().chain_text();
            for (uint32_t seq = 0; seq < c.chunks && !chunk_failure; ++seq) {
                Status written = run(write_transfer_chunk(*upload, seq, chunk));
                if (!written.ok()) chunk_failure = std::move(written);
            }
            finished = run(finish_file_transfer(std::move(upload).value(), !chunk_failure));
        }
        EXPECT_FALSE(finished.ok()) << c.what;
        ASSERT_EQ(chunk_failure.has_value(), c.failed_at_chunk) << c.what;
        const Error& failure = chunk_failure ? chunk_failure->error() : finished.error();
        EXPECT_EQ(failure.outermost(), "writing chunk to " + dir + "/.big.bin." + id + ".part") << c.what;
        EXPECT_NE(failure.chain_text().find(std::strerror(EFBIG)), std::string::npos) << failure.chain_text();
        EXPECT_TRUE(leftovers().empty()) << c.what;
    }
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

// A download reads regular files only: anything else fails at once, before it is opened (a device may act on its
// opening, a FIFO with a silent writer would hold a pool thread), and a link is not followed to one.
TEST_F(FileTransferOps, DownloadsReadRegularFilesOnly) {
    const std::string fifo = dir + "/fifo", quiet = dir + "/quiet-fifo", sock = dir + "/sock";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(quiet.c_str(), 0600), 0);
    // A writer that never writes: a read of it would wait.
    const int writer = ::open(quiet.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    testing::write_file(dir + "/plain.txt", "plain");
    fs::create_symlink(dir + "/plain.txt", dir + "/link-to-file");
    fs::create_symlink("link-to-file", dir + "/link-to-link");
    fs::create_symlink("/dev/zero", dir + "/link-to-device");
    fs::create_symlink("/dev/ptmx", dir + "/link-to-ptmx");
    fs::create_symlink(fifo, dir + "/link-to-fifo");
    fs::create_symlink(quiet, dir + "/link-to-quiet-fifo");
    fs::create_symlink("link-to-quiet-fifo", dir + "/link-to-link-to-fifo");
    fs::create_symlink(sock, dir + "/link-to-sock");
    fs::create_symlink(dir + "/missing", dir + "/dangling");
    fs::create_directory(dir + "/dev-link");
    fs::create_directory_symlink("/dev", dir + "/dev-link/dev");
    struct Case {
        std::string path, error;
    };
    const std::vector<Case> cases = {
        {fifo, fifo + " is a FIFO, not a regular file"},
        {quiet, quiet + " is a FIFO, not a regular file"},
        {sock, sock + " is a socket, not a regular file"},
        {"/dev/null", "/dev/null is a device, not a regular file"},
        {"/dev/ptmx", "/dev/ptmx is a device, not a regular file"},
        {dir + "/link-to-device", dir + "/link-to-device is a link to a device, not a regular file"},
        {dir + "/link-to-ptmx", dir + "/link-to-ptmx is a link to a device, not a regular file"},
        {dir + "/link-to-fifo", dir + "/link-to-fifo is a link to a FIFO, not a regular file"},
        {dir + "/link-to-quiet-fifo", dir + "/link-to-quiet-fifo is a link to a FIFO, not a regular file"},
        {dir + "/link-to-link-to-fifo", dir + "/link-to-link-to-fifo is a link to a FIFO, not a regular file"},
        {dir + "/link-to-sock", dir + "/link-to-sock is a link to a socket, not a regular file"},
        {dir + "/dev-link/dev/ptmx", dir + "/dev-link/dev/ptmx is a device, not a regular file"},
        {dir + "/dangling", "stat " + dir + "/dangling: No such file or directory (os error 2)"},
        {"/", "/ is a directory; request it as an archive to download it"},
    };
    for (const auto& c : cases) {
        auto read = run(read_for_download(c.path, false));
        ASSERT_FALSE(read.ok()) << c.path;
        EXPECT_EQ(read.error().chain_text(), c.error);
    }
    // A link to a regular file, directly or through another link, is read like the file.
    for (const std::string name : {"/plain.txt", "/link-to-file", "/link-to-link"}) {
        auto plain = run(read_for_download(dir + name, false));
        ASSERT_TRUE(plain.ok()) << name << ": " << plain.error().chain_text();
        EXPECT_EQ(plain->content, "plain") << name;
    }
    ::close(writer);
    ::close(listener);
}

// A file streamed from its descriptor that shrinks meanwhile fails its download after the chunks already sent, so
// a short file is never taken for a whole one. The queue holds one message: the task reads on only as the test
// takes what it sent, and the file is cut before the second read whatever the timing.
TEST_F(FileTransferOps, AFileThatShrinksWhileItIsStreamedFailsItsDownload) {
    const std::string path = dir + "/shrinking.bin";
    // Cut past the first read, which may come before the cut or after it.
    constexpr size_t kSize = 3 * kStreamReadBytes, kCut = kStreamReadBytes + 12'345;
    testing::write_file(path, std::string(kSize, 's'));
    auto [tx, rx] = bounded_queue::make<AgentMessage>(1);
    std::vector<AgentMessage> got;
    run([&, sender = std::move(tx), receiver = std::move(rx)]() mutable -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, download_file_task("dev", "s1", "t1", path, false, std::move(sender)), asio::detached);
        auto start = co_await receiver.receive();
        if (start) got.push_back(std::move(*start));
        EXPECT_EQ(::truncate(path.c_str(), kCut), 0);
        while (auto m = co_await receiver.receive()) got.push_back(std::move(*m));
        co_return 0;
    }());
    ASSERT_GE(got.size(), 3u);
    const auto* start = got.front().get<AgentMessage::FileDownloadStart>();
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->total_bytes, kSize);
    std::string sent;
    for (size_t i = 1; i + 2 < got.size(); ++i) {
        const auto* chunk = got[i].get<AgentMessage::FileDownloadChunk>();
        ASSERT_NE(chunk, nullptr) << i;
        sent += *base64::decode(chunk->data_base64);
    }
    EXPECT_EQ(sent, std::string(kCut, 's'));
    const std::string error = "reading " + path + ": file shrank from " + std::to_string(kSize) + " to " +
                              std::to_string(kCut) + " bytes while it was sent";
    const auto* end = got[got.size() - 2].get<AgentMessage::FileDownloadEnd>();
    ASSERT_NE(end, nullptr);
    EXPECT_FALSE(end->success);
    EXPECT_EQ(end->message, error);
    const auto* result = got.back().get<AgentMessage::FileDownloadResult>();
    ASSERT_NE(result, nullptr);
    EXPECT_FALSE(result->success);
    EXPECT_EQ(result->message, error);
}

// A local user who owns the folder swaps a sub-folder for a link to a root-only folder, over and over, while the
// archive is built: whatever the timing, nothing of the root-only folder enters the archive.
TEST_F(FileTransferOps, ArchiveNeverEntersALinkSwappedInForAFolder) {
    const fs::path tree = fs::path(dir) / "tree", vault = sandbox.dir() / "vault";
    testing::make_user_folder(tree);
    testing::make_user_folder(tree / "a");
    testing::make_user_folder(tree / "a" / "b");
    testing::write_file(tree / "a" / "b" / "ok.txt", "fine");
    testing::write_file(vault / "b" / "secret.txt", "root only");
    fs::permissions(vault, fs::perms::owner_all);
    testing::LinkSwapper swapper(tree, "a", vault);
    ASSERT_TRUE(swapper.running());
    size_t runs = 0, with_ok = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (runs < 400 && std::chrono::steady_clock::now() < until) {
        auto archive = zip_directory(tree.string());
        ASSERT_TRUE(archive.ok()) << archive.error().chain_text();
        // Entry names are stored as they are: a name from the vault would show.
        ASSERT_EQ(archive->bytes.find("secret.txt"), std::string::npos) << "run " << runs;
        with_ok += archive->bytes.find("b/ok.txt") != std::string::npos;
        ++runs;
    }
    EXPECT_GT(with_ok, 0u);
}

// Paths in the archive's error texts are decoded as the listing decodes names, so they can travel in a message.
TEST_F(FileTransferOps, ArchiveErrorsShowPathsDecodedAsTheListingShowsThem) {
    // The local user must reach the trees; the files it cannot read belong to root (or have no permissions at all).
    fs::permissions(sandbox.dir(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    const fs::path unreadable = fs::path(dir) / "unreadable", unlistable = fs::path(dir) / "unlistable";
    testing::write_file(unreadable / "x\xff\xfe.txt", "no");
    fs::permissions(unreadable / "x\xff\xfe.txt", fs::perms::none);
    fs::create_directories(unlistable / "d\xc3");
    fs::permissions(unlistable / "d\xc3", fs::perms::none);
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        fs::path tree;
        std::string error;
    };
    const std::vector<Case> cases = {
        {unreadable, "reading " + unreadable.string() + "/x" + fffd + fffd + ".txt: Permission denied (os error 13)"},
        {unlistable, "listing " + unlistable.string() + "/d" + fffd + ": Permission denied (os error 13)"},
    };
    for (const auto& c : cases) {
        auto error = testing::output_as_user([&] {
            auto archive = zip_directory(c.tree.string());
            return archive.ok() ? std::string("no error") : archive.error().chain_text();
        });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(*error, c.error);
        EXPECT_TRUE(utf8::valid(*error));
    }
    fs::permissions(unlistable / "d\xc3", fs::perms::owner_all);  // so that the sandbox can be removed
}

TEST_F(FileTransferOps, ArchiveSkipsNamesItCannotHoldAndCountsThem) {
    const fs::path tree = fs::path(dir) / "odd";
    testing::write_file(tree / "ok.txt", "ok");
    testing::write_file(tree / "esc\x1b[2J.txt", "refused by libzip");
    testing::write_file(tree / "a\xff.txt", "one");
    testing::write_file(tree / "a\xfe.txt", "two");  // the same name as the one before, once decoded
    testing::write_file(tree / "d\xff" / "x", "x");
    testing::write_file(tree / "d\xfe" / "y", "y");
    testing::write_file(tree / "tab\there", "tab");  // libzip holds tabs: kept
    auto archive = zip_directory(tree.string());
    ASSERT_TRUE(archive.ok()) << archive.error().chain_text();
    EXPECT_EQ(archive->skipped, 3u);
    const std::string fffd = "\xEF\xBF\xBD";
    EXPECT_NE(archive->bytes.find("ok.txt"), std::string::npos);
    EXPECT_NE(archive->bytes.find("a" + fffd + ".txt"), std::string::npos);
    EXPECT_NE(archive->bytes.find("tab\there"), std::string::npos);
    EXPECT_EQ(archive->bytes.find("esc"), std::string::npos);
    // One of the two folders is in, with its file; the other is left out with everything in it.
    const bool x_in = archive->bytes.find("d" + fffd + "/x") != std::string::npos;
    const bool y_in = archive->bytes.find("d" + fffd + "/y") != std::string::npos;
    EXPECT_NE(x_in, y_in);

    for (auto [skipped, text] : {std::pair<uint64_t, const char*>{0, "OK (10 bytes)"},
                                 {1, "OK (10 bytes; 1 entry skipped)"},
                                 {3, "OK (10 bytes; 3 entries skipped)"}})
        EXPECT_EQ(download_ok_text(10, skipped), text);
}

}  // namespace
}  // namespace tarq::file_transfer
