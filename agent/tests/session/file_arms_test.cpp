// File transfers and the remote file browser through `tarq-agent run`, driven by a WebSocket server on 127.0.0.1:
// what the server sends, what comes back, and which files exist afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <optional>
#include <thread>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/base64.hpp"
#include "tarq/utf8.hpp"
#include "operations/file_transfer.hpp"
#include "config/config.hpp"
#include "tarq/wire/json.hpp"
#include "testing/poll_until.hpp"
#include "testing/wire_values.hpp"
#include "testing/scoped_env.hpp"
#include "testing/agent_process.hpp"
#include "testing/agent_run.hpp"
#include "testing/local_user.hpp"
#include "testing/sandbox.hpp"
#include "testing/sanitizer.hpp"
#include "testing/ws_server.hpp"

namespace tarq {
namespace {

using testing::text_member;
using testing::flag_member;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AgentProcess;
using testing::write_file;

constexpr auto kWait = 15s;
constexpr auto kLargeUploadWait = 90s;
const std::string kT1 = "6f1c2a9e-0000-4000-8000-000000000001";
const std::string kT2 = "6f1c2a9e-0000-4000-8000-000000000002";
const std::string kT3 = "6f1c2a9e-0000-4000-8000-000000000003";

std::string q(std::string_view s) {
    std::string out;
    wire::write_string(out, s);
    return out;
}

std::string start_msg(const std::string& id, const std::string& name, uint64_t total,
                      std::optional<std::string> dir = std::nullopt) {
    std::string m = R"({"type":"file_transfer_start","session_id":"s1","transfer_id":)" + q(id) + ",\"name\":" + q(name) +
                    ",\"total_bytes\":" + std::to_string(total);
    if (dir) m += ",\"remote_dest_dir\":" + q(*dir);
    return m + "}";
}
std::string chunk_msg(const std::string& id, uint32_t seq, std::string_view bytes) {
    return R"({"type":"file_transfer_chunk","session_id":"s1","transfer_id":)" + q(id) + ",\"seq\":" +
           std::to_string(seq) + ",\"data_base64\":" + q(base64::encode(bytes)) + "}";
}
std::string end_msg(const std::string& id, bool success, const std::string& message = "done") {
    return R"({"type":"file_transfer_end","session_id":"s1","transfer_id":)" + q(id) +
           ",\"success\":" + (success ? "true" : "false") + ",\"message\":" + q(message) + "}";
}
std::string path_msg(std::string_view type, const std::string& path) {
    return "{\"type\":\"" + std::string(type) + "\",\"session_id\":\"s1\",\"path\":" + q(path) + "}";
}
std::string download_msg(const std::string& path, bool archive = false) {
    return R"({"type":"file_download_request","session_id":"s1","remote_path":)" + q(path) +
           ",\"as_archive\":" + (archive ? "true" : "false") + "}";
}

// A pattern that shows misplaced or repeated chunks.
std::string pattern(size_t n, char salt = 0) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977 + salt) & 0xFF);
    return s;
}

// The agent's frames of the connection, parsed once each, taken by type in arrival order.
class Replies {
public:
    explicit Replies(std::shared_ptr<testing::WsPeer> peer) : peer_(std::move(peer)) {}

    // The next frame of `type` not taken yet; a null value on time-out.
    wire::Value next(const std::string& type, std::chrono::steady_clock::duration wait = kWait) {
        auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            parse_new();
            for (size_t i = taken_[type]; i < parsed_.size(); ++i) {
                if (parsed_[i].first != type) continue;
                taken_[type] = i + 1;
                return parsed_[i].second;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "no " << type << " frame; last frames: " << last_frames();
                return wire::Value();
            }
            peer_->wait_frames(parsed_.size() + 1, 100ms);
        }
    }
    size_t count(const std::string& type) {
        parse_new();
        size_t n = 0;
        for (const auto& [t, v] : parsed_) n += t == type;
        return n;
    }

private:
    std::string last_frames() {
        std::string out;
        auto frames = peer_->frames();
        for (size_t i = frames.size() > 3 ? frames.size() - 3 : 0; i < frames.size(); ++i)
            out += frames[i].data.substr(0, 300) + "\n";
        return out;
    }
    void parse_new() {
        auto frames = peer_->frames();
        for (size_t i = parsed_.size(); i < frames.size(); ++i) {
            auto v = wire::parse(frames[i].data);
            std::string type = frames[i].type();
            parsed_.emplace_back(type, v.ok() ? std::move(v).value() : wire::Value());
        }
    }
    std::shared_ptr<testing::WsPeer> peer_;
    std::vector<std::pair<std::string, wire::Value>> parsed_;
    std::map<std::string, size_t> taken_;
};

uint64_t num(const wire::Value& v, std::string_view key) {
    const auto* m = v.is_object() ? v.find(key) : nullptr;
    return m && m->kind() == wire::Value::Kind::u64 ? m->as_u64() : UINT64_MAX;
}

using testing::ScopedEnv;

// How many of the process's descriptors name `target`.
size_t open_descriptors(pid_t pid, const fs::path& target) {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(e.path(), link_ec) == target) ++n;
    }
    return n;
}

// A figure of /proc/{pid}/status in KiB ("VmHWM", "VmRSS"); -1 when it cannot be read.
long long status_kib(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0) return std::atoll(line.c_str() + name.size() + 1);
    return -1;
}

class FileArmsTest : public ::testing::Test {
protected:
    FileArmsTest() = default;
    explicit FileArmsTest(testing::WsServer::Options options) : server(nullptr, std::move(options)) {}

    void SetUp() override {
        fs::create_directories(home / "Desktop");
        fs::create_directories(tmp);
        fs::create_directories(data);
        agent = testing::start_run(testing::enrolled_config(server.url(), "device-files"), sandbox.dir() / "agent.toml",
                                   sandbox.dir() / "agent.out");
        ASSERT_TRUE(agent);
        connect(0);
    }

    void connect(size_t i) {
        ASSERT_TRUE(server.wait_connections(i + 1, kWait)) << agent->output();
        peer = server.connection(i);
        replies = std::make_unique<Replies>(peer);
        ASSERT_TRUE(peer->next_of_type("patch_scan", kWait)) << agent->output();
    }

    void send(const std::string& text) { peer->send_text(text); }
    wire::Value result(std::chrono::steady_clock::duration wait = kWait) {
        return replies->next("file_transfer_result", wait);
    }

    // Files in `dir` (not recursive) whose names end in ".part".
    static std::vector<std::string> temp_files(const fs::path& dir) {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (e.path().filename().string().ends_with(".part")) out.push_back(e.path().string());
        return out;
    }

    testing::Sandbox sandbox;
    fs::path home = sandbox.dir() / "home";
    fs::path tmp = sandbox.dir() / "tmp";
    fs::path data = sandbox.dir() / "data";
    ScopedEnv home_env{"HOME", home.string()};
    ScopedEnv tmp_env{"TMPDIR", tmp.string()};
    testing::WsServer server;
    std::unique_ptr<AgentProcess> agent;
    std::shared_ptr<testing::WsPeer> peer;
    std::unique_ptr<Replies> replies;
};

TEST_F(FileArmsTest, ChunkedUploadLandsWholeThroughAHiddenTemporaryFile) {
    // Chunks are written a batch at a time: the first batch's chunks, then one chunk of 10 bytes.
    constexpr size_t kChunk = 49'152, kBatchChunks = (file_transfer::kChunkWriteBatchBytes + kChunk - 1) / kChunk;
    const std::string content = pattern(kBatchChunks * kChunk + 10);
    fs::create_directories(data / "in");
    write_file(data / "in" / "sub" / "x.txt", "old content is replaced");
    send(start_msg(kT1, " sub / x.txt", content.size(), (data / "in").string()));
    for (uint32_t seq = 0; seq < kBatchChunks; ++seq) send(chunk_msg(kT1, seq, content.substr(seq * kChunk, kChunk)));
    // The bytes so far sit in the hidden temporary file beside the target; nothing is acknowledged.
    fs::path temp = data / "in" / "sub" / (".x.txt." + kT1 + ".part");
    testing::poll_until([&] { return fs::exists(temp) && fs::file_size(temp) == kBatchChunks * kChunk; }, kWait, 10ms);
    EXPECT_EQ(fs::file_size(temp), kBatchChunks * kChunk);
    EXPECT_EQ(replies->count("file_transfer_result"), 0u);
    send(chunk_msg(kT1, kBatchChunks, content.substr(kBatchChunks * kChunk)));
    send(end_msg(kT1, true));

    auto r = result();
    EXPECT_TRUE(flag_member(r, "success"));
    EXPECT_EQ(text_member(r, "name"), "x.txt");
    EXPECT_EQ(text_member(r, "transfer_id"), kT1);
    EXPECT_EQ(text_member(r, "session_id"), "s1");
    EXPECT_EQ(text_member(r, "message"), "Saved to " + (data / "in" / "sub" / "x.txt").string());
    EXPECT_EQ(testing::read_file(data / "in" / "sub" / "x.txt"), content);
    EXPECT_TRUE(temp_files(data).empty());
    EXPECT_NE(agent->output().find("file upload finished"), std::string::npos) << agent->output();

    // Without a destination the bare file name goes to $HOME/Desktop; an upper-case id is accepted as sent.
    std::string upper = "6F1C2A9E-0000-4000-8000-0000000000AA";
    send(start_msg(upper, "docs/report.pdf", 3));
    send(chunk_msg(upper, 0, "pdf"));
    send(end_msg(upper, true));
    r = result();
    EXPECT_TRUE(flag_member(r, "success")) << text_member(r, "message");
    EXPECT_EQ(testing::read_file(home / "Desktop" / "report.pdf"), "pdf");

    // A declared size of 0 and no chunks give an empty file.
    send(start_msg(kT2, "empty.bin", 0, data.string()));
    send(end_msg(kT2, true));
    r = result();
    EXPECT_TRUE(flag_member(r, "success")) << text_member(r, "message");
    EXPECT_TRUE(fs::exists(data / "empty.bin"));
    EXPECT_EQ(fs::file_size(data / "empty.bin"), 0u);
}

TEST_F(FileArmsTest, BadChunksEndTheUploadAndLeaveNoTemporaryFile) {
    const std::string d = data.string();
    struct Case {
        std::vector<std::string> chunks;  // sent with seq 0, 1, ... unless a seq is forced below
        std::vector<uint32_t> seqs;
        uint64_t total;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"aaaa", "bbbb", "bbbb"}, {0, 1, 1}, 12, "expected chunk sequence 2 but got 1"},
        {{"bbbb"}, {1}, 8, "expected chunk sequence 0 but got 1"},
        {{std::string(49'153, 'x')}, {0}, 60'000, "file chunk exceeds the configured chunk cap"},
        {{"aaaa", "bbbbb"}, {0, 1}, 8, "chunk exceeds declared file size"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        send(start_msg(kT1, "f" + std::to_string(i), c.total, d));
        for (size_t k = 0; k < c.chunks.size(); ++k) send(chunk_msg(kT1, c.seqs[k], c.chunks[k]));
        auto r = result();
        EXPECT_FALSE(flag_member(r, "success")) << i;
        EXPECT_EQ(text_member(r, "message"), c.error) << i;
        EXPECT_EQ(text_member(r, "name"), kT1) << i;
        EXPECT_TRUE(temp_files(data).empty()) << i;
        // The upload is gone: a later chunk and the end are unknown.
        send(chunk_msg(kT1, static_cast<uint32_t>(c.chunks.size()), "late"));
        EXPECT_EQ(text_member(result(), "message"), "unknown transfer_id") << i;
        send(end_msg(kT1, true));
        EXPECT_EQ(text_member(result(), "message"), "unknown transfer_id") << i;
    }
    // The chunk that is exactly the cap is accepted.
    send(start_msg(kT2, "full", 49'152, d));
    send(chunk_msg(kT2, 0, std::string(49'152, 'y')));
    send(end_msg(kT2, true));
    EXPECT_TRUE(flag_member(result(), "success"));

    // Data that is not strict base64 aborts too.
    send(start_msg(kT3, "b64", 3, d));
    send(R"({"type":"file_transfer_chunk","session_id":"s1","transfer_id":")" + kT3 +
         R"(","seq":0,"data_base64":"YWJj\n"})");
    auto r = result();
    EXPECT_EQ(text_member(r, "message").rfind("decoding file transfer chunk: invalid base64", 0), 0u)
        << text_member(r, "message");

    // An end short of the declared size, or the server's own abort, also removes the temporary file.
    send(start_msg(kT1, "short", 10, d));
    send(chunk_msg(kT1, 0, "12345"));
    send(end_msg(kT1, true, "client done"));
    EXPECT_EQ(text_member(result(), "message"), "client done: received 5 bytes but declared 10 bytes");
    send(start_msg(kT1, "aborted", 10, d));
    send(end_msg(kT1, false, "user cancelled"));
    EXPECT_EQ(text_member(result(), "message"), "user cancelled: transfer aborted");
    EXPECT_TRUE(temp_files(data).empty());
    EXPECT_FALSE(fs::exists(data / "short"));
}

TEST_F(FileArmsTest, StartsAreRefusedForBadIdsPathsNamesAndSizes) {
    const std::string d = data.string();
    write_file(data / "plain.txt", "x");
    struct Case {
        std::string id, name;
        uint64_t total;
        std::optional<std::string> dir;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"not-a-uuid", "a", 1, d, "invalid transfer_id"},
        {"", "a", 1, d, "invalid transfer_id"},
        {kT1, "a", 134'217'729, d, "file is 128.0 MiB which exceeds the chunked transfer cap"},
        {kT1, "a", 1, std::string("relative/dir"), "path must be absolute: relative/dir"},
        {kT1, "a", 1, d + "/../etc", "path must not contain '..': " + d + "/../etc"},
        {kT1, "a", 1, d + "/none", "stat destination dir " + d + "/none: No such file or directory (os error 2)"},
        {kT1, "a", 1, d + "/plain.txt", "destination " + d + "/plain.txt is not a directory"},
        {kT1, "a\\b/../c", 1, d, "upload name must not contain '..': a\\b/../c"},
        {kT1, "C:evil.exe", 1, d, "upload name must be relative: C:evil.exe"},
        {kT1, " / . /", 1, d, "upload name resolves to nothing:  / . /"},
        {kT1, std::string("a\0b", 3), 1, d, std::string("upload name must not contain a NUL byte: a\0b", 44)},
        {kT1, "a", 1, d + std::string("/x\0y", 4), "path must not contain a NUL byte: " + d + std::string("/x\0y", 4)},
    };
    for (const auto& c : cases) {
        send(start_msg(c.id, c.name, c.total, c.dir));
        auto r = result();
        EXPECT_FALSE(flag_member(r, "success"));
        EXPECT_EQ(text_member(r, "message"), c.error);
        EXPECT_EQ(text_member(r, "name"), c.name);
        EXPECT_EQ(text_member(r, "transfer_id"), c.id);
    }
    EXPECT_FALSE(fs::exists(data / "a"));
    EXPECT_FALSE(fs::exists(data / "x"));

    // The cap itself is accepted (no reply); an existing temporary file of the same name makes a start fail.
    send(start_msg(kT1, "big", 134'217'728, d));
    write_file(data / (".taken." + kT2 + ".part"), "someone else's");
    send(start_msg(kT2, "taken", 1, d));
    auto r = result();
    EXPECT_EQ(text_member(r, "message"), "creating temp file " + d + "/.taken." + kT2 +
                                     ".part: File exists (os error 17)");
    EXPECT_EQ(testing::read_file(data / (".taken." + kT2 + ".part")), "someone else's");
    send(end_msg(kT1, false));
    EXPECT_EQ(text_member(result(), "message"), "done: transfer aborted");
}

TEST_F(FileArmsTest, AtMostFourUploadsAreOpenAndIdsAreNotShared) {
    const std::string d = data.string();
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) ids.push_back("6f1c2a9e-0000-4000-8000-00000000010" + std::to_string(i));
    for (int i = 0; i < 4; ++i) send(start_msg(ids[i], "f" + std::to_string(i), 1, d));
    send(start_msg(ids[0], "again", 1, d));
    auto r = result();
    EXPECT_EQ(text_member(r, "message"), "too many active or duplicate file transfers");
    EXPECT_EQ(text_member(r, "name"), "again");
    send(start_msg(ids[4], "fifth", 1, d));
    EXPECT_EQ(text_member(result(), "message"), "too many active or duplicate file transfers");
    // The refused duplicate left the first upload untouched; once it ends a new start is accepted.
    send(chunk_msg(ids[0], 0, "0"));
    send(end_msg(ids[0], true));
    EXPECT_TRUE(flag_member(result(), "success"));
    EXPECT_EQ(testing::read_file(data / "f0"), "0");
    send(start_msg(ids[4], "fifth", 1, d));
    send(chunk_msg(ids[4], 0, "5"));
    send(end_msg(ids[4], true));
    EXPECT_TRUE(flag_member(result(), "success"));
    EXPECT_EQ(replies->count("file_transfer_result"), 4u);
}

TEST_F(FileArmsTest, ConnectionLossEndsOpenUploadsWithoutLeftovers) {
    send(start_msg(kT1, "partial.bin", 100, data.string()));
    send(chunk_msg(kT1, 0, "0123456789"));
    fs::path temp = data / (".partial.bin." + kT1 + ".part");
    testing::poll_until([&] { return fs::exists(temp) && fs::file_size(temp) == 10; }, kWait, 10ms);
    ASSERT_TRUE(fs::exists(temp));
    peer->drop();
    connect(1);
    EXPECT_TRUE(temp_files(data).empty());
    // The transfer ids of the old connection are unknown to the new one.
    send(chunk_msg(kT1, 1, "more"));
    EXPECT_EQ(text_member(result(), "message"), "unknown transfer_id");
    EXPECT_FALSE(fs::exists(data / "partial.bin"));
}

TEST_F(FileArmsTest, SingleMessageUploadReplacesALinkInsteadOfFollowingIt) {
    const std::string d = data.string();
    write_file(sandbox.dir() / "victim", "must stay");
    fs::create_symlink(sandbox.dir() / "victim", data / "target.txt");
    send(R"({"type":"file_transfer_request","session_id":"s1","name":"target.txt","data_base64":)" +
         q(base64::encode("new bytes")) + ",\"remote_dest_dir\":" + q(d) + "}");
    auto r = result();
    EXPECT_TRUE(flag_member(r, "success")) << text_member(r, "message");
    EXPECT_EQ(text_member(r, "message"), "Saved to " + d + "/target.txt");
    EXPECT_EQ(r.find("transfer_id"), nullptr);
    EXPECT_FALSE(fs::is_symlink(data / "target.txt"));
    EXPECT_EQ(testing::read_file(data / "target.txt"), "new bytes");
    EXPECT_EQ(testing::read_file(sandbox.dir() / "victim"), "must stay");

    // Into the default destination under its bare name; the bad cases report the error's chain.
    send(R"({"type":"file_transfer_request","session_id":"s1","name":"a/b/notes.txt","data_base64":"bm90ZXM="})");
    r = result();
    EXPECT_EQ(text_member(r, "message"), "Saved to " + (home / "Desktop" / "notes.txt").string());
    EXPECT_EQ(testing::read_file(home / "Desktop" / "notes.txt"), "notes");
    send(R"({"type":"file_transfer_request","session_id":"s1","name":"x","data_base64":"bm90ZX=="})");
    r = result();
    EXPECT_FALSE(flag_member(r, "success"));
    EXPECT_EQ(text_member(r, "message"), "decoding file transfer base64: invalid base64 trailing bits");
    send(R"({"type":"file_transfer_request","session_id":"s1","name":"../x","data_base64":"","remote_dest_dir":)" +
         q(d) + "}");
    EXPECT_EQ(text_member(result(), "message"), "upload name must not contain '..': ../x");
    EXPECT_TRUE(temp_files(sandbox.dir()).empty());
    EXPECT_NE(agent->output().find("file transfer result"), std::string::npos);
}

// Large single-message uploads are decoded while they are written: the file is whole whatever its size against
// the pieces, and data that is bad anywhere, even far past the first piece, is refused before anything is written.
// Unsets an environment variable for a test and puts back what was there.
class UnsetEnv {
public:
    explicit UnsetEnv(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) saved_ = v;
        tarq::testing::set_env(name, nullptr);
    }
    ~UnsetEnv() {
        if (saved_) tarq::testing::set_env(name_, saved_->c_str());
    }
    UnsetEnv(const UnsetEnv&) = delete;
    UnsetEnv& operator=(const UnsetEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> saved_;
};

// The daemon as launchd starts it: no TMPDIR, and a home without a Desktop folder.
class BareEnvironmentUploadTest : public FileArmsTest {
protected:
    fs::path bare_home = sandbox.dir() / "bare-home";
    ScopedEnv bare_home_env{"HOME", bare_home.string()};
    UnsetEnv no_tmpdir{"TMPDIR"};
};

// An upload without a destination folder falls back to the temporary folder, which is a fixed path like any other:
// under TARQ_ROOT, never the machine's own /tmp.
TEST_F(BareEnvironmentUploadTest, UploadsWithoutADestinationStayUnderTheRoot) {
    const fs::path rooted_tmp = sandbox.rooted("/tmp");
    const std::string single = "tarq-single-" + std::to_string(::getpid()) + ".txt";
    const std::string chunked = "tarq-chunked-" + std::to_string(::getpid()) + ".txt";
    send(R"({"type":"file_transfer_request","session_id":"s1","name":)" + q("sub/" + single) +
         R"(,"data_base64":"bm90ZXM="})");
    auto r = result();
    EXPECT_TRUE(flag_member(r, "success")) << text_member(r, "message");
    EXPECT_EQ(text_member(r, "message"), "Saved to " + (rooted_tmp / single).string());
    send(start_msg(kT1, chunked, 3));
    send(chunk_msg(kT1, 0, "abc"));
    send(end_msg(kT1, true));
    r = result();
    EXPECT_TRUE(flag_member(r, "success")) << text_member(r, "message");
    EXPECT_EQ(text_member(r, "message"), "Saved to " + (rooted_tmp / chunked).string());
    EXPECT_EQ(testing::read_file(rooted_tmp / single), "notes");
    EXPECT_EQ(testing::read_file(rooted_tmp / chunked), "abc");
    EXPECT_FALSE(fs::exists(fs::path("/tmp") / single));
    EXPECT_FALSE(fs::exists(fs::path("/tmp") / chunked));
    // The temporary folder is every account's: what lands there is readable by its owner only.
    for (const auto& name : {single, chunked}) {
        struct stat st {};
        ASSERT_EQ(::stat((rooted_tmp / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    }
}

TEST_F(FileArmsTest, LargeSingleMessageUploadsLandWholeOrNotAtAll) {
    const std::string d = data.string();
    for (size_t size : {size_t{49'152}, size_t{49'153}, size_t{3 * 49'152 - 1}, size_t{1'000'003}}) {
        const std::string content = pattern(size, static_cast<char>(size));
        const std::string name = "sub/big-" + std::to_string(size) + ".bin";
        send(R"({"type":"file_transfer_request","session_id":"s1","name":)" + q(name) + ",\"data_base64\":" +
             q(base64::encode(content)) + ",\"remote_dest_dir\":" + q(d) + "}");
        auto r = result();
        ASSERT_TRUE(flag_member(r, "success")) << size << " " << text_member(r, "message");
        EXPECT_EQ(testing::read_file(data / name), content) << size;
    }

    write_file(data / "kept.bin", "old content");
    struct Case {
        std::string name;
        std::string data_base64;
        std::string error;
    };
    std::string late_symbol = base64::encode(pattern(300'000));
    late_symbol[250'001] = '-';
    std::string late_padding = base64::encode(pattern(300'000));
    late_padding[131'071] = '=';  // ends a 65,536-symbol piece, where that piece alone would read it as padding
    std::string late_trailing = base64::encode(pattern(300'001));
    late_trailing[late_trailing.size() - 3] = 'R';  // the last byte's unused bits set
    const std::vector<Case> cases = {
        {"kept.bin", late_symbol, "decoding file transfer base64: invalid base64 symbol at offset 250001"},
        {"kept.bin", late_padding, "decoding file transfer base64: invalid base64 padding"},
        {"new-dir/x.bin", late_trailing, "decoding file transfer base64: invalid base64 trailing bits"},
    };
    for (const auto& c : cases) {
        send(R"({"type":"file_transfer_request","session_id":"s1","name":)" + q(c.name) + ",\"data_base64\":" +
             q(c.data_base64) + ",\"remote_dest_dir\":" + q(d) + "}");
        auto r = result();
        EXPECT_FALSE(flag_member(r, "success")) << c.error;
        EXPECT_EQ(text_member(r, "message"), c.error);
    }
    EXPECT_EQ(testing::read_file(data / "kept.bin"), "old content");
    EXPECT_FALSE(fs::exists(data / "new-dir"));
    EXPECT_TRUE(temp_files(sandbox.dir()).empty());
}

// One rule for single-message uploads: a file of up to 48 MiB (64 MiB of base64) is saved; a larger one, whatever
// its size, is refused by a reply naming the chunked transfer, and nothing is written. The link goes on either way:
// the same connection answers the next order.
TEST_F(FileArmsTest, SingleMessageUploadsUpToTheirCapAreSavedAndLargerOnesRefusedOnTheSameLink) {
    const std::string d = data.string();
    constexpr size_t kCap = file_transfer::kMaxSingleMessageUploadBytes;
    static_assert(kCap == 48u << 20);
    auto upload = [&](const std::string& name, size_t size) {
        std::string message = R"({"type":"file_transfer_request","session_id":"s1","name":)" + q(name) +
                              ",\"remote_dest_dir\":" + q(d) + ",\"data_base64\":\"";
        message += base64::encode(pattern(size, static_cast<char>(size)));
        message += "\"}";
        send(message);
        // Tens of MiB are decoded and written (or read through): a sanitizer build on a loaded machine takes a while.
        return result(kLargeUploadWait);
    };
    auto saved = upload("at-cap.bin", kCap);
    EXPECT_TRUE(flag_member(saved, "success")) << text_member(saved, "message");
    EXPECT_EQ(fs::file_size(data / "at-cap.bin"), kCap);
    EXPECT_TRUE(testing::read_file(data / "at-cap.bin") == pattern(kCap, static_cast<char>(kCap)));
    // Held once, not twice, while it is read and saved, within the daemon's 150 MiB. The sanitizer build's
    // allocator keeps freed blocks in quarantine, so there the figure says nothing.
    constexpr bool kQuarantined = testing::kAddressSanitizer;
    const long long peak = status_kib(agent->pid(), "VmHWM");
    EXPECT_GT(peak, 0);
    if (!kQuarantined) {
        EXPECT_LT(peak, 150 * 1024) << "peak resident memory " << peak / 1024 << " MiB";
    }
    std::printf("daemon peak resident memory after a %zu MiB single-message upload: %lld MiB\n", kCap >> 20,
                peak / 1024);
    fs::remove(data / "at-cap.bin");

    struct Case {
        size_t size;
        std::string shown;
    };
    for (const Case& c : {Case{kCap + 1, "48.0"}, Case{72u << 20, "72.0"}, Case{135u << 20, "135.0"}}) {
        const std::string name = "over-" + std::to_string(c.size) + ".bin";
        auto refused = upload(name, c.size);
        EXPECT_FALSE(flag_member(refused, "success")) << c.size;
        EXPECT_EQ(text_member(refused, "message"),
                  "file is " + c.shown +
                      " MiB which exceeds the 48 MiB single-message upload cap; send it as a chunked transfer "
                      "(file_transfer_start), up to 128 MiB");
        EXPECT_EQ(text_member(refused, "name"), name);
        EXPECT_FALSE(fs::exists(data / name)) << c.size;
        // The same link answers the next order.
        send(R"({"type":"file_transfer_request","session_id":"s1","name":"after.txt","data_base64":"YWZ0ZXI=",)"
             R"("remote_dest_dir":)" + q(d) + "}");
        auto after = result();
        EXPECT_TRUE(flag_member(after, "success")) << c.size << ": " << text_member(after, "message");
        EXPECT_EQ(testing::read_file(data / "after.txt"), "after");
        fs::remove(data / "after.txt");
    }
    EXPECT_EQ(server.connection_count(), 1u) << agent->output();
    EXPECT_FALSE(peer->ended());
    EXPECT_TRUE(temp_files(sandbox.dir()).empty());
}

// Sets the process's peak resident memory back to what it holds now, so that a figure read later is this case's.
void reset_peak(pid_t pid) {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// A large single-message upload is read without copying its base64, and what is saved is the member a JSON reader
// takes: the top-level data_base64, however its key is written, whatever other members or nested values hold the key
// or look like it. A message the reader refuses (a repeated member, a member of the wrong type) saves nothing and is
// not answered.
TEST_F(FileArmsTest, LargeUploadsSaveTheMemberTheReaderReads) {
    const std::string d = data.string();
    const std::string bytes = pattern(2u << 20);
    const std::string big = q(base64::encode(bytes));
    std::string big_escaped;  // the same text with every "/" written as "\/"
    for (char c : big) big_escaped += c == '/' ? std::string("\\/") : std::string(1, c);
    std::string big_in_text;  // the key and the base64 inside another member's text
    wire::write_string(big_in_text, "\"data_base64\":" + big);
    struct Case {
        std::string what, members;
        std::optional<std::string> saved;  // none: the message does not read
    };
    const std::vector<Case> cases = {
        {"nested before an escaped key", R"("x":{"data_base64":)" + big + R"(},"data\u005fbase64":"QUFB")", "AAA"},
        {"the escaped key holds it", R"("data\u005fbase64":)" + big, bytes},
        {"nested after", R"("data_base64":)" + big + R"(,"x":{"data_base64":"QUFB"})", bytes},
        {"the key and the base64 in another member's text", R"("note":)" + big_in_text + R"(,"data_base64":"QUFB")",
         "AAA"},
        {"the key and the base64 in a list", R"("x":["data_base64",)" + big + R"(],"data_base64":"QUFB")", "AAA"},
        {"the key as another member's value", R"("x":"data_base64","data_base64":)" + big, bytes},
        {"a key that differs by a space", R"("data_base64 ":)" + big + R"(,"data_base64":"QUFB")", "AAA"},
        {"the base64 with escapes", R"("data_base64":)" + big_escaped, bytes},
        {"repeated", R"("data_base64":)" + big + R"(,"data_base64":"QUFB")", std::nullopt},
        {"repeated under an escaped key", R"("data_base64":"QUFB","data\u005fbase64":)" + big, std::nullopt},
        {"no text at the top", R"("x":{"data_base64":)" + big + R"(},"data_base64":5)", std::nullopt},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string name = "case-" + std::to_string(i) + ".bin", marker = "marker-" + std::to_string(i);
        send(R"({"type":"file_transfer_request","session_id":"s1","name":)" + q(name) + ",\"remote_dest_dir\":" +
             q(d) + "," + c.members + "}");
        send(R"({"type":"file_transfer_request","session_id":"s1","name":)" + q(marker) +
             R"(,"data_base64":"","remote_dest_dir":)" + q(d) + "}");
        bool case_answered = false, marker_answered = false;
        while (!marker_answered || (c.saved && !case_answered)) {
            auto r = result(kLargeUploadWait);
            if (r.is_null()) break;
            const std::string answered = text_member(r, "name");
            EXPECT_TRUE(flag_member(r, "success")) << c.what << ": " << text_member(r, "message");
            case_answered |= answered == name;
            marker_answered |= answered == marker;
        }
        EXPECT_EQ(case_answered, c.saved.has_value()) << c.what;
        if (c.saved) {
            EXPECT_TRUE(testing::read_file(data / name) == *c.saved) << c.what;
        } else {
            EXPECT_FALSE(fs::exists(data / name)) << c.what;
        }
    }
}

// Keeps every thread of the process, and so every thread it starts later, to one processor: its reading and its
// saving take turns there, as on a busy machine, instead of running side by side.
void pin_to_one_processor(pid_t pid) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        ::sched_setaffinity(static_cast<pid_t>(std::stol(e.path().filename().string())), sizeof one, &one);
}

// Whatever a single-message upload carries besides its file, and however the server sends them, the daemon holds at
// most one large message at a time and nothing of the members it does not read: its peak stays within 150 MiB.
TEST_F(FileArmsTest, SingleMessageUploadsKeepTheDaemonWithinItsMemoryWhateverTheyCarry) {
    const std::string d = data.string();
    constexpr size_t kCap = file_transfer::kMaxSingleMessageUploadBytes;
    auto upload_text = [&](const std::string& name, const std::string& content, size_t unknown_members) {
        std::string text = R"({"type":"file_transfer_request","session_id":"s1","name":)" + q(name) +
                           ",\"remote_dest_dir\":" + q(d);
        for (size_t i = 0; i < unknown_members; ++i) text += ",\"u" + std::to_string(i) + "\":1";
        text += ",\"data_base64\":\"" + base64::encode(content) + "\"}";
        return text;
    };
    struct Case {
        std::string what;
        std::vector<std::pair<std::string, size_t>> uploads;  // name and size, sent back to back
        size_t unknown_members;
    };
    const std::vector<Case> cases = {
        {"3 million members no one reads", {{"members.bin", 1u << 20}}, 3'000'000},
        {"four uploads at the cap back to back",
         {{"first.bin", kCap}, {"second.bin", kCap}, {"third.bin", kCap}, {"fourth.bin", kCap}},
         0},
    };
    pin_to_one_processor(agent->pid());
    for (const Case& c : cases) {
        reset_peak(agent->pid());
        for (const auto& [name, size] : c.uploads)
            send(upload_text(name, pattern(size, static_cast<char>(size)), c.unknown_members));
        for (size_t i = 0; i < c.uploads.size(); ++i) {
            auto r = result(kLargeUploadWait);
            EXPECT_TRUE(flag_member(r, "success")) << c.what << ": " << text_member(r, "message");
        }
        for (const auto& [name, size] : c.uploads) {
            EXPECT_TRUE(testing::read_file(data / name) == pattern(size, static_cast<char>(size))) << c.what;
            fs::remove(data / name);
        }
        const long long peak = status_kib(agent->pid(), "VmHWM");
        EXPECT_GT(peak, 0);
        // The sanitizer build's allocator keeps freed blocks in quarantine: there the figure says nothing.
        if (!testing::kAddressSanitizer) {
            EXPECT_LT(peak, 150 * 1024) << c.what << ": " << peak / 1024 << " MiB";
        }
        std::printf("daemon peak resident memory, %s: %lld MiB\n", c.what.c_str(), peak / 1024);
    }
}

// A local user who owns Downloads plants links in it to a root-only folder; the operator's uploads into Downloads,
// single-message and chunked, never write or create anything through them.
TEST_F(FileArmsTest, UploadsRefuseALinkPlantedInTheDestination) {
    const fs::path downloads = data / "Downloads", vault = sandbox.dir() / "vault";
    testing::write_file(vault / "evil.plist", "root's own");
    fs::permissions(vault / "evil.plist", fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(vault, fs::perms::owner_all);
    testing::make_user_folder(downloads);
    testing::make_user_folder(downloads / "real");
    ASSERT_TRUE(testing::plant_link_as_user(downloads, "sub", vault));
    ASSERT_TRUE(testing::plant_link_as_user(downloads / "real", "deeper", vault));
    const std::string d = downloads.string();
    auto refused = [&](const std::string& name, const std::string& link) {
        return "creating parent directories for " + d + "/" + name + ": " + link +
               " is a symbolic link; refusing to follow it";
    };
    struct Case {
        bool chunked;
        std::string name, link;
    };
    const std::vector<Case> cases = {
        {false, "sub/evil.plist", "sub"},
        {true, "sub/evil.plist", "sub"},
        {false, "sub/newdir/x", "sub"},
        {true, "sub/newdir/x", "sub"},
        {false, "real/deeper/evil.plist", "real/deeper"},
        {true, " real \\ deeper / newdir / x", "real/deeper"},
    };
    for (const auto& c : cases) {
        if (c.chunked) {
            send(start_msg(kT1, c.name, 3, d));
        } else {
            send(R"({"type":"file_transfer_request","session_id":"s1","name":)" + q(c.name) + R"(,"data_base64":)" +
                 q(base64::encode("new")) + ",\"remote_dest_dir\":" + q(d) + "}");
        }
        auto r = result();
        EXPECT_FALSE(flag_member(r, "success")) << c.name;
        std::string normalized = c.name;
        if (c.name.starts_with(" real")) normalized = "real/deeper/newdir/x";
        EXPECT_EQ(text_member(r, "message"), refused(normalized, c.link)) << c.chunked;
    }
    EXPECT_EQ(testing::read_file(vault / "evil.plist"), "root's own");
    std::vector<std::string> in_vault;
    for (const auto& e : fs::directory_iterator(vault)) in_vault.push_back(e.path().filename().string());
    EXPECT_EQ(in_vault, std::vector<std::string>{"evil.plist"});
    EXPECT_TRUE(fs::is_symlink(downloads / "sub"));

    // The destination itself is the server's order: named through a link of root's, it is used. Below it, real
    // folders are made as before.
    fs::create_directory_symlink(downloads / "real", data / "via-link");
    send(R"({"type":"file_transfer_request","session_id":"s1","name":"made/ok.txt","data_base64":)" +
         q(base64::encode("fine")) + ",\"remote_dest_dir\":" + q((data / "via-link").string()) + "}");
    auto r = result();
    EXPECT_TRUE(flag_member(r, "success")) << text_member(r, "message");
    EXPECT_EQ(text_member(r, "message"), "Saved to " + (data / "via-link" / "made" / "ok.txt").string());
    EXPECT_EQ(testing::read_file(downloads / "real" / "made" / "ok.txt"), "fine");
    send(start_msg(kT2, "made/new/chunked.txt", 2, (data / "via-link").string()));
    send(chunk_msg(kT2, 0, "ok"));
    send(end_msg(kT2, true));
    r = result();
    EXPECT_TRUE(flag_member(r, "success")) << text_member(r, "message");
    EXPECT_EQ(testing::read_file(downloads / "real" / "made" / "new" / "chunked.txt"), "ok");
    EXPECT_TRUE(temp_files(data).empty());
}

// Another account (the local user) owns a folder and points it, or a folder above it, at a root-only folder: no
// upload, chunked or not, and no folder creation lands there, nor replaces root's file in it. The same account's link
// to a folder of its own still leads there.
TEST_F(FileArmsTest, ALinkOfAnotherAccountNeverSteersWhereRootWrites) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for another account";
    const fs::path user = data / "tarqev", vault = sandbox.dir() / "vault";
    testing::write_file(vault / "victim.conf", "root's own");
    fs::permissions(vault, fs::perms::owner_all);
    testing::make_user_folder(user);
    testing::make_user_folder(user / "Other");
    ASSERT_TRUE(testing::plant_link_as_user(user, "Drop", vault));
    ASSERT_TRUE(testing::plant_link_as_user(user, "Up", sandbox.dir()));  // "Up/vault" is the vault
    ASSERT_TRUE(testing::plant_link_as_user(user, "Mine", user / "Other"));
    const std::string drop = (user / "Drop").string(), up = (user / "Up").string();
    auto refused = [](const std::string& link) {
        return link + " is a symbolic link of another account; refusing to follow it";
    };
    struct Case {
        std::string what, dest, name, error;
    };
    const std::vector<Case> cases = {
        {"single", drop, "new.bin", "stat destination dir " + drop + ": " + refused(drop)},
        {"single", drop, "victim.conf", "stat destination dir " + drop + ": " + refused(drop)},
        {"single", up + "/vault", "victim.conf", "stat destination dir " + up + "/vault: " + refused(up)},
        {"chunked", drop, "victim.conf", "stat destination dir " + drop + ": " + refused(drop)},
        {"chunked", up + "/vault/", "sub/new.bin", "stat destination dir " + up + "/vault/: " + refused(up)},
        {"mkdir", drop + "/made-by-root/deeper", "",
         "creating directory " + drop + "/made-by-root/deeper: " + refused(drop)},
        {"mkdir", up + "/vault/made-by-root", "", "creating directory " + up + "/vault/made-by-root: " + refused(up)},
    };
    for (const auto& c : cases) {
        std::string message;
        if (c.what == "mkdir") {
            send(path_msg("remote_fs_mkdir", c.dest));
            auto r = replies->next("remote_fs_mkdir_result");
            EXPECT_FALSE(flag_member(r, "success")) << c.dest;
            message = text_member(r, "message");
        } else {
            if (c.what == "chunked") {
                send(start_msg(kT1, c.name, 3, c.dest));
            } else {
                send(R"({"type":"file_transfer_request","session_id":"s1","name":)" + q(c.name) +
                     R"(,"data_base64":"bmV3","remote_dest_dir":)" + q(c.dest) + "}");
            }
            auto r = result();
            EXPECT_FALSE(flag_member(r, "success")) << c.what << " " << c.dest;
            message = text_member(r, "message");
        }
        EXPECT_EQ(message, c.error) << c.what << " " << c.dest;
    }
    EXPECT_EQ(testing::read_file(vault / "victim.conf"), "root's own");
    std::vector<std::string> in_vault;
    for (const auto& e : fs::directory_iterator(vault)) in_vault.push_back(e.path().filename().string());
    EXPECT_EQ(in_vault, std::vector<std::string>{"victim.conf"});

    // The account's link to its own folder leads where that account could write anyway.
    send(R"({"type":"file_transfer_request","session_id":"s1","name":"ok.txt","data_base64":"b2s=","remote_dest_dir":)" +
         q((user / "Mine").string()) + "}");
    auto r = result();
    EXPECT_TRUE(flag_member(r, "success")) << text_member(r, "message");
    EXPECT_EQ(testing::read_file(user / "Other" / "ok.txt"), "ok");
    send(path_msg("remote_fs_mkdir", (user / "Mine" / "a" / "b").string()));
    EXPECT_TRUE(flag_member(replies->next("remote_fs_mkdir_result"), "success"));
    EXPECT_TRUE(fs::is_directory(user / "Other" / "a" / "b"));
}

// The default destination is the console user's Desktop, a folder that user owns: pointed at a root-only folder, it
// takes nothing.
TEST_F(FileArmsTest, ADesktopPointedElsewhereByItsOwnerTakesNoUpload) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for another account";
    const fs::path vault = sandbox.dir() / "vault";
    fs::create_directories(vault);
    fs::permissions(vault, fs::perms::owner_all);
    fs::remove(home / "Desktop");
    testing::make_user_folder(home);
    ASSERT_TRUE(testing::plant_link_as_user(home, "Desktop", vault));
    const std::string desktop = (home / "Desktop").string();
    send(R"({"type":"file_transfer_request","session_id":"s1","name":"x.bin","data_base64":"bmV3"})");
    auto r = result();
    EXPECT_FALSE(flag_member(r, "success"));
    EXPECT_EQ(text_member(r, "message"),
              "creating destination directory: " + desktop + " is a symbolic link of another account; refusing to "
              "follow it");
    send(start_msg(kT1, "y.bin", 3));
    r = result();
    EXPECT_FALSE(flag_member(r, "success"));
    EXPECT_EQ(text_member(r, "message"),
              "creating destination directory: " + desktop + " is a symbolic link of another account; refusing to "
              "follow it");
    EXPECT_TRUE(fs::is_empty(vault));
}

// The other account swaps its folder for a link to a root-only folder and back, over and over, while uploads and
// folder creations go to it: whatever the timing, nothing lands in the root-only folder, and what is not refused
// lands in the account's own folder.
TEST_F(FileArmsTest, NothingLandsWhereALinkLeadsWhileAnotherAccountSwapsIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for another account";
    const fs::path user = data / "tarqev", vault = sandbox.dir() / "vault";
    testing::write_file(vault / "victim.conf", "root's own");
    fs::permissions(vault, fs::perms::owner_all);
    testing::make_user_folder(user);
    testing::make_user_folder(user / "Drop");
    testing::LinkSwapper swapper(user, "Drop", vault);
    ASSERT_TRUE(swapper.running());
    // The swapping is under way: the link stands there at times.
    ASSERT_TRUE(testing::poll_until([&] { return fs::is_symlink(user / "Drop"); }, kWait, 0ms));
    const std::string drop = (user / "Drop").string();
    constexpr int kRounds = 80;
    for (int i = 0; i < kRounds; ++i) {
        send(R"({"type":"file_transfer_request","session_id":"s1","name":"victim.conf","data_base64":"bmV3",)"
             R"("remote_dest_dir":)" + q(drop) + "}");
        const std::string id = "6f1c2a9e-0000-4000-8000-1000000000" + std::to_string(10 + i);
        send(start_msg(id, "chunked-" + std::to_string(i), 3, drop));
        send(chunk_msg(id, 0, "new"));
        send(end_msg(id, true));
        send(path_msg("remote_fs_mkdir", drop + "/made-" + std::to_string(i)));
    }
    // Every order is answered: a single upload once; a chunked one once when saved, else at its start, chunk and end.
    size_t singles = 0, saved = 0;
    std::map<std::string, int> refusals;  // of a chunked upload's chunk and end, by transfer id
    std::set<std::string> chunked_done;
    while (singles < kRounds || chunked_done.size() < kRounds) {
        auto r = result();
        if (r.is_null()) break;
        const std::string name = text_member(r, "name");
        const bool success = flag_member(r, "success");
        saved += success;
        if (name == "victim.conf") {
            ++singles;
        } else if (name.starts_with("chunked-") ? success : ++refusals[name] == 2) {
            chunked_done.insert(name);
        }
    }
    for (int i = 0; i < kRounds; ++i) (void)replies->next("remote_fs_mkdir_result");
    std::vector<std::string> in_vault;
    for (const auto& e : fs::directory_iterator(vault)) in_vault.push_back(e.path().filename().string());
    EXPECT_EQ(in_vault, std::vector<std::string>{"victim.conf"});
    EXPECT_EQ(testing::read_file(vault / "victim.conf"), "root's own");
    std::printf("%zu of %d uploads saved in the account's own folder while it swapped it\n", saved, 2 * kRounds);
}

// A name with a line feed and a time stamp stays inside its own log line.
TEST_F(FileArmsTest, NamesCannotForgeLogLines) {
    const std::string forged = "2026-01-01T00:00:00.000000Z  INFO connected to server";
    send(R"({"type":"file_transfer_request","session_id":"s1","name":)" + q("note\n" + forged) +
         R"(,"data_base64":"eA==","remote_dest_dir":)" + q(data.string()) + "}");
    auto r = result();
    EXPECT_TRUE(flag_member(r, "success")) << text_member(r, "message");
    testing::poll_until([&] { return agent->output().find("file transfer result") != std::string::npos; }, kWait, 20ms);
    const std::string out = agent->output();
    EXPECT_NE(out.find("note\\n" + forged), std::string::npos) << out;
    EXPECT_EQ(out.find("\n" + forged), std::string::npos) << out;
}

// What the independent reader makes of an archive: one line per entry and the check of every CRC.
std::string python_zip_listing(const fs::path& archive) {
    const std::string script =
        "import sys, zipfile, hashlib\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "print('bad', z.testzip())\n"
        "for i in z.infolist():\n"
        "    print(i.filename, i.compress_type, oct((i.external_attr >> 16) & 0o777), i.date_time[:3],\n"
        "          hashlib.sha256(z.read(i)).hexdigest()[:12] if not i.is_dir() else '-')\n";
    fs::path py = archive.parent_path() / "list.py";
    testing::write_file(py, script);
    std::string cmd = "/usr/bin/python3 " + py.string() + " " + archive.string() + " 2>&1";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return "popen failed";
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}

std::string sha12(const std::string& bytes) {
    fs::path f = fs::temp_directory_path() / ("tarq-sha-" + std::to_string(::getpid()));
    testing::write_file(f, bytes);
    FILE* p = ::popen(("sha256sum " + f.string()).c_str(), "r");
    char buf[128] = {};
    size_t n = p ? std::fread(buf, 1, 12, p) : 0;
    if (p) ::pclose(p);
    fs::remove(f);
    return std::string(buf, n);
}

TEST_F(FileArmsTest, DownloadsStreamChunksAndRepeatTheContentWhole) {
    const std::string content = pattern(49'153);
    write_file(data / "two-chunks.bin", content);
    send(download_msg((data / "two-chunks.bin").string()));
    auto start = replies->next("file_download_start");
    EXPECT_EQ(num(start, "total_bytes"), 49'153u);
    EXPECT_EQ(text_member(start, "name"), "two-chunks.bin");
    std::string id = text_member(start, "transfer_id");
    EXPECT_EQ(id.size(), 36u);
    auto c0 = replies->next("file_download_chunk");
    auto c1 = replies->next("file_download_chunk");
    EXPECT_EQ(num(c0, "seq"), 0u);
    EXPECT_EQ(num(c1, "seq"), 1u);
    EXPECT_EQ(text_member(c1, "transfer_id"), id);
    auto d0 = base64::decode(text_member(c0, "data_base64"));
    auto d1 = base64::decode(text_member(c1, "data_base64"));
    ASSERT_TRUE(d0.ok() && d1.ok());
    EXPECT_EQ(*d0 + *d1, content);
    EXPECT_EQ(d1->size(), 1u);
    auto end = replies->next("file_download_end");
    EXPECT_TRUE(flag_member(end, "success"));
    EXPECT_EQ(text_member(end, "message"), "OK (49153 bytes)");
    auto whole = replies->next("file_download_result");
    EXPECT_TRUE(flag_member(whole, "success"));
    EXPECT_EQ(text_member(whole, "transfer_id"), id);
    EXPECT_EQ(*base64::decode(text_member(whole, "data_base64")), content);

    // Past 4 MiB the stream carries it and the one-message form declines; a second download gets a new id.
    write_file(data / "big.bin", pattern(4'194'305, 7));
    send(download_msg((data / "big.bin").string()));
    start = replies->next("file_download_start");
    EXPECT_NE(text_member(start, "transfer_id"), id);
    std::string streamed;
    for (size_t i = 0; i < 86; ++i)
        streamed += *base64::decode(text_member(replies->next("file_download_chunk"), "data_base64"));
    EXPECT_EQ(streamed, pattern(4'194'305, 7));
    EXPECT_TRUE(flag_member(replies->next("file_download_end"), "success"));
    whole = replies->next("file_download_result");
    EXPECT_FALSE(flag_member(whole, "success"));
    EXPECT_EQ(text_member(whole, "message"), "file exceeds the 4 MiB legacy download cap; reload the web client");
    EXPECT_EQ(text_member(whole, "data_base64"), "");

    // An empty file: no chunk at all.
    write_file(data / "empty", "");
    send(download_msg((data / "empty").string()));
    EXPECT_EQ(num(replies->next("file_download_start"), "total_bytes"), 0u);
    EXPECT_EQ(text_member(replies->next("file_download_end"), "message"), "OK (0 bytes)");
    whole = replies->next("file_download_result");
    EXPECT_TRUE(flag_member(whole, "success"));
    EXPECT_EQ(replies->count("file_download_chunk"), 2u + 86u);
}

// Whether anything opens a FIFO for reading while it is watched: a writer's opening of a FIFO waits for a reader.
class FifoWatch {
public:
    explicit FifoWatch(fs::path fifo) : fifo_(std::move(fifo)) {
        if (::mkfifo(fifo_.c_str(), 0600) != 0) return;
        thread_ = std::thread([this] {
            const int fd = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
            opened_ = true;
            if (fd >= 0) ::close(fd);
        });
    }
    ~FifoWatch() { (void)end(); }
    // Ends the watch, by opening the FIFO for reading here; whether a reader came before.
    bool end() {
        if (!thread_.joinable()) return opened_;
        const bool before = opened_;
        const int fd = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        thread_.join();
        if (fd >= 0) ::close(fd);
        return before;
    }

private:
    fs::path fifo_;
    std::atomic<bool> opened_{false};
    std::thread thread_;
};

TEST_F(FileArmsTest, FailedDownloadsStillSendStartEndAndResult) {
    fs::create_directories(data / "folder");
    // A FIFO whose writer never writes: a read of it would wait for data.
    ASSERT_EQ(::mkfifo((data / "quiet").c_str(), 0600), 0);
    const int writer = ::open((data / "quiet").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    FifoWatch watched(data / "watched");
    fs::create_symlink("/dev/ptmx", data / "to-ptmx");
    fs::create_symlink("to-zero", data / "to-to-zero");
    fs::create_symlink("/dev/zero", data / "to-zero");
    fs::create_symlink(data / "quiet", data / "to-quiet");
    fs::create_symlink("watched", data / "to-watched");
    fs::create_symlink("to-watched", data / "to-to-watched");
    fs::create_directory_symlink("/dev", data / "dev");
    struct Case {
        std::string path, name, error;
    };
    const std::vector<Case> cases = {
        {"relative/x", "x", "path must be absolute: relative/x"},
        {(data / "folder").string(), "folder",
         (data / "folder").string() + " is a directory; request it as an archive to download it"},
        {(data / "missing").string(), "missing",
         "stat " + (data / "missing").string() + ": No such file or directory (os error 2)"},
            {"/dev/zero", "zero", "/dev/zero is a device, not a regular file"},
        {"/dev/ptmx", "ptmx", "/dev/ptmx is a device, not a regular file"},
        {(data / "quiet").string(), "quiet", (data / "quiet").string() + " is a FIFO, not a regular file"},
        {(data / "watched").string(), "watched", (data / "watched").string() + " is a FIFO, not a regular file"},
        // Through links, a link's target is judged as the file itself would be.
        {(data / "to-ptmx").string(), "to-ptmx", (data / "to-ptmx").string() + " is a link to a device, not a regular file"},
        {(data / "to-to-zero").string(), "to-to-zero",
         (data / "to-to-zero").string() + " is a link to a device, not a regular file"},
        {(data / "dev/ptmx").string(), "ptmx", (data / "dev/ptmx").string() + " is a device, not a regular file"},
        {(data / "to-quiet").string(), "to-quiet", (data / "to-quiet").string() + " is a link to a FIFO, not a regular file"},
        {(data / "to-to-watched").string(), "to-to-watched",
         (data / "to-to-watched").string() + " is a link to a FIFO, not a regular file"},
    };
    for (const auto& c : cases) {
        send(download_msg(c.path));
        auto start = replies->next("file_download_start");
        EXPECT_EQ(num(start, "total_bytes"), 0u) << c.path;
        EXPECT_EQ(text_member(start, "name"), c.name) << c.path;
        EXPECT_EQ(text_member(start, "remote_path"), c.path);
        auto end = replies->next("file_download_end");
        EXPECT_FALSE(flag_member(end, "success"));
        EXPECT_EQ(text_member(end, "message"), c.error);
        auto whole = replies->next("file_download_result");
        EXPECT_FALSE(flag_member(whole, "success"));
        EXPECT_EQ(text_member(whole, "message"), c.error);
    }
    EXPECT_EQ(replies->count("file_download_chunk"), 0u);
    // Neither the terminal device nor the FIFO was left open in the daemon, and nothing opened the watched FIFO to
    // find out what it is.
    EXPECT_EQ(open_descriptors(agent->pid(), "/dev/ptmx") + open_descriptors(agent->pid(), data / "quiet"), 0u);
    EXPECT_FALSE(watched.end());
    ::close(writer);
}

// A link to a regular file, directly, through a chain of links or through a linked folder, is downloaded as the
// file, under the name it was asked by.
TEST_F(FileArmsTest, DownloadsFollowALinkToARegularFile) {
    const std::string content = pattern(70'001, 5);
    write_file(data / "real" / "file.bin", content);
    fs::create_symlink(data / "real" / "file.bin", data / "link.bin");
    fs::create_symlink("link.bin", data / "link-to-link.bin");
    fs::create_directory_symlink("real", data / "linked-folder");
    for (const std::string name : {"link.bin", "link-to-link.bin", "linked-folder/file.bin"}) {
        send(download_msg((data / name).string()));
        auto start = replies->next("file_download_start");
        EXPECT_EQ(num(start, "total_bytes"), content.size()) << name;
        EXPECT_EQ(text_member(start, "name"), fs::path(name).filename().string());
        auto end = replies->next("file_download_end");
        EXPECT_TRUE(flag_member(end, "success")) << name << ": " << text_member(end, "message");
        auto whole = replies->next("file_download_result");
        EXPECT_TRUE(flag_member(whole, "success")) << name << ": " << text_member(whole, "message");
        auto decoded = base64::decode(text_member(whole, "data_base64"));
        ASSERT_TRUE(decoded.ok()) << name;
        EXPECT_EQ(*decoded, content) << name;
    }
}

TEST_F(FileArmsTest, FolderDownloadIsAZipThatAnIndependentReaderAccepts) {
    fs::path tree = data / "tree";
    write_file(tree / "sub" / "a.txt", "alpha");
    write_file(tree / "b.txt", pattern(100'000));
    write_file(tree / ".hidden", "h");
    write_file(tree / "Über.txt", "umlaut");
    fs::create_directories(tree / "empty-dir");
    write_file(sandbox.dir() / "outside" / "secret.txt", "outside the tree");
    fs::create_directory_symlink(sandbox.dir() / "outside", tree / "link-to-dir");
    fs::create_symlink(sandbox.dir() / "outside" / "secret.txt", tree / "link-to-file");
    ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0600), 0);

    send(download_msg(tree.string(), true));
    auto start = replies->next("file_download_start");
    EXPECT_EQ(text_member(start, "name"), "tree.zip");
    std::string archive;
    for (uint64_t n = num(start, "total_bytes"), got = 0; got < n;) {
        auto piece = base64::decode(text_member(replies->next("file_download_chunk"), "data_base64"));
        ASSERT_TRUE(piece.ok());
        got += piece->size();
        archive += *piece;
    }
    EXPECT_TRUE(flag_member(replies->next("file_download_end"), "success"));
    EXPECT_EQ(*base64::decode(text_member(replies->next("file_download_result"), "data_base64")), archive);
    write_file(sandbox.dir() / "tree.zip", archive);

    std::string listing = python_zip_listing(sandbox.dir() / "tree.zip");
    // compress_type 8 is Deflate, 0 stored; every entry is dated 1980-01-01.
    EXPECT_NE(listing.find("bad None"), std::string::npos) << listing;
    EXPECT_NE(listing.find("sub/ 0 0o755 (1980, 1, 1) -"), std::string::npos) << listing;
    EXPECT_NE(listing.find("sub/a.txt 8 0o644 (1980, 1, 1) " + sha12("alpha")), std::string::npos) << listing;
    EXPECT_NE(listing.find("b.txt 8 0o644 (1980, 1, 1) " + sha12(pattern(100'000))), std::string::npos) << listing;
    EXPECT_NE(listing.find(".hidden 8"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Über.txt 8 0o644 (1980, 1, 1) " + sha12("umlaut")), std::string::npos) << listing;
    EXPECT_NE(listing.find("empty-dir/ 0 0o755"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("link"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("secret"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("fifo"), std::string::npos) << listing;
    // A folder's entries come after every entry of the folder that holds it.
    EXPECT_GT(listing.find("sub/a.txt"), listing.find("b.txt")) << listing;
    EXPECT_GT(listing.find("sub/a.txt"), listing.find("sub/ ")) << listing;

    // An empty folder is a valid archive without entries.
    fs::create_directories(data / "nothing");
    send(download_msg((data / "nothing").string(), true));
    auto whole = replies->next("file_download_result");
    ASSERT_TRUE(flag_member(whole, "success")) << text_member(whole, "message");
    write_file(sandbox.dir() / "nothing.zip", *base64::decode(text_member(whole, "data_base64")));
    EXPECT_EQ(python_zip_listing(sandbox.dir() / "nothing.zip"), "bad None\n");
}

// Odd names cost their own entries, not the download, and never put invalid UTF-8 on the connection.
TEST_F(FileArmsTest, FolderArchiveSkipsOddNamesAndKeepsTheConnection) {
    fs::path tree = data / "odd";
    write_file(tree / "ok.txt", "fine");
    write_file(tree / "esc\x1b]0;title\x07.txt", "libzip refuses it");
    write_file(tree / "r\xe9sum\xe9.txt", "latin-1 name");
    write_file(tree / "r\xe8sum\xe8.txt", "the same once decoded");
    send(download_msg(tree.string(), true));
    auto end = replies->next("file_download_end");
    ASSERT_TRUE(flag_member(end, "success")) << text_member(end, "message");
    auto whole = replies->next("file_download_result");
    const uint64_t size = base64::decode(text_member(whole, "data_base64"))->size();
    EXPECT_EQ(text_member(end, "message"), "OK (" + std::to_string(size) + " bytes; 2 entries skipped)");
    EXPECT_EQ(text_member(whole, "message"), text_member(end, "message"));
    write_file(sandbox.dir() / "odd.zip", *base64::decode(text_member(whole, "data_base64")));
    std::string listing = python_zip_listing(sandbox.dir() / "odd.zip");
    EXPECT_NE(listing.find("bad None"), std::string::npos) << listing;
    EXPECT_NE(listing.find("ok.txt 8"), std::string::npos) << listing;
    EXPECT_NE(listing.find("r\xef\xbf\xbdsum\xef\xbf\xbd.txt 8"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("esc"), std::string::npos) << listing;

    // Every frame was valid UTF-8 and the connection stayed: a checking server would have failed none of them.
    for (const auto& f : peer->frames()) EXPECT_TRUE(utf8::valid(f.data)) << f.data.substr(0, 200);
    EXPECT_FALSE(peer->ended());
    EXPECT_NE(agent->output().find("archive entry skipped"), std::string::npos) << agent->output();
}

// A chain of `depth` folders named `name` under `top`, made by descriptors (its paths pass PATH_MAX); `at_bottom`
// gets the deepest folder's descriptor.
void make_folder_chain(const fs::path& top, size_t depth, const std::string& name,
                       const std::function<void(int)>& at_bottom) {
    fs::create_directories(top);
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (size_t i = 0; i < depth; ++i) {
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0) << i;
        int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        ASSERT_GE(next, 0) << i;
        fd = next;
    }
    at_bottom(fd);
    ::close(fd);
}

void write_at(int dir, const std::string& name, std::string_view content) {
    int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
}

// Removes trees too deep for the sandbox's own clean-up when the test ends.
struct DeepTrees {
    std::vector<fs::path> tops;
    ~DeepTrees() {
        for (const auto& t : tops) (void)std::system(("rm -rf '" + t.string() + "'").c_str());
    }
};

// What an archive holds is counted against the folder limit: its names and headers as well as the contents, so a
// deep folder of empty files that any local user can make fails as too large instead of filling the daemon; depth
// and entry count are bounded as well, and each limit fails the download before the archive passes it.
TEST_F(FileArmsTest, FolderArchivesCountTheirNamesAndBoundDepthAndEntries) {
    DeepTrees trees;
    const fs::path deep = data / "deep", named = data / "named", wide = data / "wide", fits = data / "fits";
    trees.tops = {deep, named};
    make_folder_chain(deep, 6000, "d", [](int fd) { write_at(fd, "f", "four"); });
    // 200 folders of 250-byte names and 600 empty files at the bottom: no content, over 60 MB of names.
    make_folder_chain(named, 200, std::string(250, 'n'), [](int fd) {
        for (int i = 0; i < 600; ++i) write_at(fd, std::to_string(i) + std::string(240, 'f'), "");
    });
    fs::create_directories(wide);
    for (int i = 0; i <= 65'535; ++i) std::ofstream(wide / std::to_string(i));
    make_folder_chain(fits, 256, "d", [](int fd) { write_at(fd, "f.txt", "four"); });

    struct Case {
        fs::path tree;
        std::string error;
    } cases[] = {
        {deep, "folder is nested more than 256 levels deep; download a subfolder instead"},
        {named, "folder exceeds the 50 MiB download limit; download a subfolder instead"},
        {wide, "folder holds more than 65535 entries; download a subfolder instead"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tree.string());
        send(download_msg(c.tree.string(), true));
        auto start = replies->next("file_download_start");
        EXPECT_EQ(num(start, "total_bytes"), 0u);
        auto end = replies->next("file_download_end");
        EXPECT_FALSE(flag_member(end, "success"));
        EXPECT_EQ(text_member(end, "message"), c.error);
        EXPECT_EQ(text_member(replies->next("file_download_result"), "message"), c.error);
    }
    EXPECT_EQ(replies->count("file_download_chunk"), 0u);

    // Folders 256 levels below the one asked for are within bounds.
    send(download_msg(fits.string(), true));
    auto whole = replies->next("file_download_result");
    ASSERT_TRUE(flag_member(whole, "success")) << text_member(whole, "message");
    write_file(sandbox.dir() / "fits.zip", *base64::decode(text_member(whole, "data_base64")));
    std::string listing = python_zip_listing(sandbox.dir() / "fits.zip");
    std::string bottom;
    for (int i = 0; i < 256; ++i) bottom += "d/";
    EXPECT_NE(listing.find("bad None"), std::string::npos) << listing.substr(0, 300);
    EXPECT_NE(listing.find(bottom + "f.txt 8 0o644 (1980, 1, 1) " + sha12("four")), std::string::npos);
    EXPECT_FALSE(peer->ended());
    EXPECT_TRUE(agent->running());
}

// A server that has the frames it took let go, for tests that move more than the test should keep.
testing::WsServer::Options forgetting_frames() {
    testing::WsServer::Options options;
    options.forget_taken_frames = true;
    return options;
}

class StreamedDownloadsTest : public FileArmsTest {
protected:
    StreamedDownloadsTest() : FileArmsTest(forgetting_frames()) {}
};

// Downloads ordered all at once take their turn: each streams from its open file, a few at a time, so the daemon
// holds a bounded amount however many are ordered, and every one arrives whole and in order.
TEST_F(StreamedDownloadsTest, ManyDownloadsAtOnceArriveWholeWithinABoundedMemory) {
    constexpr size_t kDownloads = 24, kBytes = 6u << 20;
    const std::string content = pattern(kBytes, 3);
    const fs::path file = data / "big.bin";
    write_file(file, content);
    for (size_t i = 0; i < kDownloads; ++i) send(download_msg(file.string()));

    struct Received {
        size_t at = 0;
        uint64_t next_seq = 0;
        bool ended = false, equal = true;
    };
    std::map<std::string, Received> downloads;
    size_t results = 0, most_open = 0;
    while (results < kDownloads) {
        auto frame = peer->next_frame(kWait);
        ASSERT_TRUE(frame) << results << " downloads answered; " << agent->output();
        most_open = std::max(most_open, open_descriptors(agent->pid(), file));
        const std::string type = frame->type();
        if (type.rfind("file_download_", 0) != 0) continue;
        auto v = wire::parse(frame->data);
        ASSERT_TRUE(v.ok());
        Received& r = downloads[text_member(*v, "transfer_id")];
        if (type == "file_download_start") {
            EXPECT_EQ(num(*v, "total_bytes"), kBytes);
        } else if (type == "file_download_chunk") {
            EXPECT_EQ(num(*v, "seq"), r.next_seq++);
            auto piece = base64::decode(text_member(*v, "data_base64"));
            ASSERT_TRUE(piece.ok());
            r.equal = r.equal && content.compare(r.at, piece->size(), *piece) == 0;
            r.at += piece->size();
        } else if (type == "file_download_end") {
            EXPECT_TRUE(flag_member(*v, "success")) << text_member(*v, "message");
            EXPECT_EQ(text_member(*v, "message"), "OK (" + std::to_string(kBytes) + " bytes)");
            r.ended = true;
        } else if (type == "file_download_result") {
            EXPECT_EQ(text_member(*v, "message"), "file exceeds the 4 MiB legacy download cap; reload the web client");
            ++results;
        }
    }
    EXPECT_EQ(downloads.size(), kDownloads);
    for (const auto& [id, r] : downloads) {
        EXPECT_TRUE(r.ended && r.equal && r.at == kBytes) << id << ": " << r.at << " bytes";
    }
    EXPECT_LE(most_open, file_transfer::kMaxFileJobs);
    // All of them held whole at once would be 144 MiB of content alone. The sanitizer build's allocator keeps
    // freed blocks in quarantine (256 MiB), so there only the bound on open files speaks.
    const long long peak = status_kib(agent->pid(), "VmHWM");
    EXPECT_GT(peak, 0);
    if (!testing::kAddressSanitizer) {
        EXPECT_LT(peak, 100 * 1024) << "peak resident memory " << peak / 1024 << " MiB";
    }
    EXPECT_FALSE(peer->ended());
}

// A listing is bounded by its entries and by its bytes as the reply writes them, where a name's escapes count:
// a folder any local account can fill in /tmp never makes a reply the server cannot take.
TEST_F(FileArmsTest, ListingsAreBoundedByEntriesAndBytes) {
    const fs::path wide = data / "wide", swollen = data / "swollen";
    fs::create_directories(wide);
    for (uint64_t i = 0; i < file_transfer::kMaxListingEntries; ++i) std::ofstream(wide / std::to_string(i));
    // 255-byte names of control characters, each written as six bytes: about 11,000 of them pass 16 MiB.
    fs::create_directories(swollen);
    const int dir_fd = ::open(swollen.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    for (int i = 0; i < 11'000; ++i) {
        std::string name(255, '\x01');
        for (int k = 0, v = i; k < 4; ++k, v /= 31) name[k] = static_cast<char>(1 + v % 31);
        const int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << i;
        ::close(fd);
    }
    ::close(dir_fd);

    // Exactly the most entries a listing holds is listed in full.
    send(path_msg("remote_fs_list", wide.string()));
    auto r = replies->next("remote_fs_list_result");
    ASSERT_TRUE(flag_member(r, "success")) << text_member(r, "message");
    EXPECT_EQ(r.find("entries")->as_array().size(), file_transfer::kMaxListingEntries);

    std::ofstream(wide / "one-more").close();
    struct Case {
        fs::path dir;
        std::string error;
    } cases[] = {
        {wide, "folder holds more than 100000 entries; list it from a terminal instead"},
        {swollen, "folder exceeds the 16 MiB listing limit; list it from a terminal instead"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir.string());
        send(path_msg("remote_fs_list", c.dir.string()));
        r = replies->next("remote_fs_list_result");
        EXPECT_FALSE(flag_member(r, "success"));
        EXPECT_EQ(text_member(r, "message"), c.error);
        EXPECT_EQ(text_member(r, "path"), c.dir.string());
        EXPECT_TRUE(r.find("entries")->as_array().empty());
    }
    EXPECT_FALSE(peer->ended());
    EXPECT_TRUE(agent->running());
}

TEST_F(FileArmsTest, ListingsSortFoldersFirstByTheirFullyLowerCasedNames) {
    fs::path dir = data / "list";
    for (const char* f : {"b", "A", "éa", "Éz", "İi", "ia"}) write_file(dir / f, "12345");
    for (const char* d : {"z", "Y"}) fs::create_directories(dir / d);
    fs::create_directory_symlink(dir / "z", dir / "link");
    send(path_msg("remote_fs_list", dir.string()));
    auto r = replies->next("remote_fs_list_result");
    ASSERT_TRUE(flag_member(r, "success")) << text_member(r, "message") << agent->output();
    EXPECT_EQ(text_member(r, "path"), dir.string());
    std::vector<std::string> names;
    for (const auto& e : r.find("entries")->as_array()) {
        names.push_back(text_member(e, "name"));
        if (text_member(e, "name") == "link") {
            EXPECT_FALSE(flag_member(e, "is_dir"));  // a link to a folder is not a folder
            EXPECT_EQ(num(e, "size_bytes"), (dir / "z").string().size());
        }
        if (text_member(e, "name") == "b") {
            EXPECT_EQ(num(e, "size_bytes"), 5u);
        }
        if (text_member(e, "name") == "z") {
            EXPECT_EQ(num(e, "size_bytes"), 0u);
        }
        EXPECT_NE(e.find("modified_unix_secs"), nullptr);
    }
    // "İi" lowers to "i̇i" (with a combining dot), after "ia"; "Éz" lowers to "éz", after "éa".
    EXPECT_EQ(names, (std::vector<std::string>{"Y", "z", "A", "b", "ia", "İi", "link", "éa", "Éz"}));

    send(path_msg("remote_fs_list", (dir / "b").string()));
    r = replies->next("remote_fs_list_result");
    EXPECT_FALSE(flag_member(r, "success"));
    EXPECT_EQ(text_member(r, "message"), "listing " + (dir / "b").string() + ": Not a directory (os error 20)");
    EXPECT_TRUE(r.find("entries")->as_array().empty());
    send(path_msg("remote_fs_list", "list"));
    EXPECT_EQ(text_member(replies->next("remote_fs_list_result"), "message"), "path must be absolute: list");
}

TEST_F(FileArmsTest, MkdirCreatesEveryMissingFolder) {
    fs::path deep = data / "a" / "b" / "c";
    send(path_msg("remote_fs_mkdir", deep.string()));
    auto r = replies->next("remote_fs_mkdir_result");
    EXPECT_TRUE(flag_member(r, "success"));
    EXPECT_EQ(text_member(r, "message"), "Created " + deep.string());
    EXPECT_TRUE(fs::is_directory(deep));
    send(path_msg("remote_fs_mkdir", deep.string()));
    EXPECT_TRUE(flag_member(replies->next("remote_fs_mkdir_result"), "success"));
    write_file(data / "file", "x");
    send(path_msg("remote_fs_mkdir", (data / "file").string()));
    r = replies->next("remote_fs_mkdir_result");
    EXPECT_FALSE(flag_member(r, "success"));
    EXPECT_EQ(text_member(r, "message"),
              "creating directory " + (data / "file").string() + ": File exists (os error 17)");
    send(path_msg("remote_fs_mkdir", "/tmp/../x"));
    EXPECT_EQ(text_member(replies->next("remote_fs_mkdir_result"), "message"), "path must not contain '..': /tmp/../x");
    EXPECT_NE(agent->output().find("remote fs mkdir result"), std::string::npos);
}

}  // namespace
}  // namespace tarq
