// Package download and the verified download under it, against an HTTP server on 127.0.0.1.
#include "maintenance/package_install.hpp"

#include <gtest/gtest.h>

#include "maintenance/download.hpp"
#include "common/runtime.hpp"
#include "testing/digest.hpp"
#include "testing/http_server.hpp"
#include "testing/sandbox.hpp"
#include "testing/scoped_env.hpp"

namespace tarq {
namespace {

namespace fs = std::filesystem;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpServer;

using testing::sha256_hex;

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF, which a plain char can hold.
std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Sorted because a directory iterator gives no fixed order, so results can be compared with a
// list.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The query and fragment go first, so the slash in "token=a/b" starts no new segment. An escape
// keeps its digits while "%" becomes "_": "%20" gives "_20", and a raw space ends up the same way.
// The two UTF-8 bytes of the accented letter give "_C3_A9". An empty last segment, "..", a missing
// path or text that is no URL falls back to "package.bin".
TEST(PackageDownloadPath, NameComesFromTheLastPathSegment) {
    struct Case {
        std::string url, name;
    } cases[] = {
        {"https://h/dl/Agent%20Setup.pkg?token=a/b#frag", "Agent_20Setup.pkg"},
        {"https://h/dl/Agent Setup.pkg", "Agent_20Setup.pkg"},
        {"https://h/", "package.bin"},
        {"https://h/dir/", "package.bin"},
        {"https://h", "package.bin"},
        {"https://h/a/..", "package.bin"},
        {"https://h/%20%20", "_20_20"},
        {"not a url", "package.bin"},
        {"https://h/caf\xc3\xa9.pkg", "caf_C3_A9.pkg"},
    };
    for (const auto& c : cases) {
        std::string p = package_install::download_path(c.url);
        ASSERT_TRUE(p.starts_with("tarq-package-")) << p;
        // The prefix "tarq-package-" has 13 characters and a UUID 36, so the cleaned name follows
        // at 49 after a hyphen. Index 14 of a UUID is its version digit, where 4 stands for a
        // random one.
        std::string uuid = p.substr(13, 36);
        EXPECT_EQ(uuid[8], '-');
        EXPECT_EQ(uuid[14], '4') << uuid;
        EXPECT_EQ(p.substr(13 + 36), "-" + c.name) << c.url;
    }
    // The same URL must give a new path each time, so that two downloads of one package do not
    // write to the same file.
    EXPECT_NE(package_install::download_path("https://h/x"), package_install::download_path("https://h/x"));
}

TEST(PackageDownloadPath, SanitizeReplacesEachCharacterOnce) {
    EXPECT_EQ(package_install::sanitize_file_name("a b/c\\d.e-f_g"), "a_b_c_d.e-f_g");
    // Replacement goes by character and not by byte: the nine bytes here are characters of two,
    // three and four bytes, and they give three underscores.
    EXPECT_EQ(package_install::sanitize_file_name("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80x"), "___x");
}

TEST(DigestMatch, FoldsCaseButNotLength) {
    EXPECT_TRUE(download::digest_matches("ABCdef", "abcdef"));
    EXPECT_FALSE(download::digest_matches("abcde", "abcdef"));
    // An empty digest must count as a mismatch, or an order without one would pass as verified.
    EXPECT_FALSE(download::digest_matches("", "abcdef"));
    EXPECT_FALSE(download::digest_matches("abcdeg", "abcdef"));
}

class VerifiedDownload : public ::testing::Test {
protected:
    // Builds a request whose destination folder the tests can list. The default limit of 1 << 20
    // bytes leaves room for the body of 300003 bytes, so only a test that passes a smaller cap
    // runs into it.
    download::Request request(const std::string& path, const std::string& sha, std::uint64_t cap = 1 << 20) {
        return download::Request{.url = server.url() + path,
                                 .sha256 = sha,
                                 .dest = sandbox.dir() / "out" / "pkg.bin",
                                 .max_bytes = cap,
                                 .texts = {.downloading = "downloading package from {}",
                                           .error_status = "package download returned an error status for {}",
                                           .reading_body = "reading package body",
                                           .too_large = "package is larger than the limit of {} bytes",
                                           .mismatch = "package sha256 mismatch: expected {}, got {}",
                                           .writing = "writing package to {}"},
                                 .timeout = std::chrono::seconds(10)};
    }
    void SetUp() override { fs::create_directories(sandbox.dir() / "out"); }

    testing::Sandbox sandbox;
    const std::string body = std::string(300000, 'p') + "end";
    HttpServer server{[this](const HttpRequest& r) {
        if (r.target == "/pkg") return HttpReply::json(body);
        if (r.target == "/moved") {
            auto reply = HttpReply::json("redirect body", 302, "Found");
            return reply;
        }
        return HttpReply::json("missing", 404, "Not Found");
    }};
};

TEST_F(VerifiedDownload, MatchingDigestInUpperCaseLandsAtTheDestination) {
    auto r = request("/pkg", upper(sha256_hex(body)));
    ASSERT_TRUE(download::fetch_verified(r).ok());
    EXPECT_EQ(testing::read_file(r.dest), body);
    // The package must be the only entry, so no partial or temporary file may stay beside it.
    EXPECT_EQ(entries(sandbox.dir() / "out"), std::vector<std::string>{"pkg.bin"});
    EXPECT_EQ(server.requests().at(0).method, "GET");
}

// Each case breaks one thing only. The digests for "/gone" and "/moved" match the bodies sent with
// those errors, so the status alone must refuse them, and the 1000-byte limit is tested with the
// right digest. The empty digest is reported as "expected , got ...".
TEST_F(VerifiedDownload, FailuresLeaveNothingBehind) {
    struct Case {
        std::string path, sha;
        std::uint64_t cap;
        std::string error;
    } cases[] = {
        {"/pkg", sha256_hex("other"), 1 << 20,
         "package sha256 mismatch: expected " + sha256_hex("other") + ", got " + sha256_hex(body)},
        {"/pkg", "", 1 << 20, "package sha256 mismatch: expected , got " + sha256_hex(body)},
        {"/pkg", sha256_hex(body), 1000, "reading package body: package is larger than the limit of 1000 bytes"},
        {"/gone", sha256_hex("missing"), 1 << 20, "package download returned an error status for {url}: HTTP status 404 Not Found"},
        {"/moved", sha256_hex("redirect body"), 1 << 20,
         "package download returned an error status for {url}: HTTP status 302 Found"},
    };
    for (const auto& c : cases) {
        auto r = request(c.path, c.sha, c.cap);
        auto s = download::fetch_verified(r);
        ASSERT_FALSE(s.ok()) << c.path;
        std::string expected = c.error;
        // The server's address is known only at run time, so the table holds a five-character
        // placeholder that is filled in here.
        if (auto at = expected.find("{url}"); at != std::string::npos) expected.replace(at, 5, r.url);
        EXPECT_EQ(s.error().chain_text(), expected);
        EXPECT_TRUE(entries(sandbox.dir() / "out").empty()) << c.error;
    }
}

TEST_F(VerifiedDownload, UnreachableServerNamesTheUrl) {
    auto r = request("/pkg", sha256_hex(body));
    // Nothing is expected to listen on this port. Only the start of the message is compared,
    // because the rest depends on the system's connection error.
    r.url = "http://127.0.0.1:1/pkg";
    auto s = download::fetch_verified(r);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().chain_text().starts_with("downloading package from http://127.0.0.1:1/pkg: ")) << s.error().chain_text();
}

// A verified package is removed once its install has run (here, the platform's refusal), so that packages ordered
// again and again do not pile up in the temporary folder.
TEST_F(VerifiedDownload, VerifiedPackageStillFailsAndIsRemovedOnceItsInstallRan) {
    // Sends the package into the folder that entries() lists at the end, so a leftover would be
    // seen.
    tarq::testing::set_env("TMPDIR", (sandbox.dir() / "out").c_str());
    auto rt = runtime::Runtime::build(2);
    ASSERT_TRUE(rt.ok());
    auto task = [&]() -> boost::asio::awaitable<Status> {
        // The arguments are temporaries that end with this statement, while an awaitable starts
        // running only when it is awaited on the next line. The call therefore works only if the
        // coroutine holds its own copies.
        auto d = package_install::download_package(server.url() + "/pkg", sha256_hex(body), std::vector<std::string>{});
        co_return co_await std::move(d);
    };
    Status s = (*rt)->block_on(task());
    // Cleared before the checks below, since a failing ASSERT returns at once and would leave the
    // variable set for later tests.
    tarq::testing::set_env("TMPDIR", nullptr);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().chain_text(), "package deployment is only implemented for the Windows agent today");
    EXPECT_TRUE(entries(sandbox.dir() / "out").empty());
}

}  // namespace
}  // namespace tarq
