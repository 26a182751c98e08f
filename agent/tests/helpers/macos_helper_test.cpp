// The desktop helper server, served in-process with fake grants, and the role run as a user would run it.
#include "helpers/macos_helper.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <future>
#include <gtest/gtest.h>

#include <map>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/child_process.hpp"
#include "common/paths.hpp"
#include "helpers/macos_helper_lines.hpp"
#include <boost/asio/local/connect_pair.hpp>
#include "testing/poll_until.hpp"
#include "testing/sandbox.hpp"

namespace tarq {
namespace {

using namespace std::chrono_literals;

struct Grants {
    bool screen = false, access = false;
    uint32_t displays = 0;
};
struct FakePermissions : platform::DesktopPermissions {
    Grants g;
    FakePermissions& operator=(Grants grants) {
        g = grants;
        return *this;
    }
    bool screen_recording() override { return g.screen; }
    bool accessibility() override { return g.access; }
    uint32_t display_count() override { return g.displays; }
};

// A blocking client speaking the helper's line protocol.
class Client {
public:
    explicit Client(const std::filesystem::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        // Generous: a sanitizer build on a busy machine can take seconds to reach its listen.
        auto connected = [&] { return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0; };
        if (testing::poll_until(connected, 20s, 10ms)) return;
        ADD_FAILURE() << "could not connect to " << path;
    }
    ~Client() { ::close(fd_); }
    void send(std::string_view bytes) { ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    // One response line, or what arrived before the end of the stream.
    std::string line() {
        std::string out;
        char c;
        while (::read(fd_, &c, 1) == 1 && c != '\n') out += c;
        return out;
    }
    std::string ask(std::string_view request) {
        send(std::string(request) + "\n");
        return line();
    }
    void finish_writing() { ::shutdown(fd_, SHUT_WR); }

private:
    int fd_ = -1;
};

// The role on its own io_context thread; `result` completes when it ends.
class ServedHelper : public ::testing::Test {
protected:
    void start() {
        std::filesystem::create_directories(box.rooted("/tmp"));
        result = std::async(std::launch::async, [this] {
            boost::asio::io_context io;
            auto done = boost::asio::co_spawn(io, macos_helper::run_desktop_helper(grants), boost::asio::use_future);
            io.run();
            return done.get();
        });
    }
    void TearDown() override {
        if (result.valid() && result.wait_for(0s) != std::future_status::ready) {
            Client(socket()).ask(R"({"type":"shutdown"})");
            result.wait();
        }
    }
    std::filesystem::path socket() const { return box.rooted(paths::kDesktopHelperSocket); }

    testing::Sandbox box;
    FakePermissions grants;
    std::future<Status> result;
};

TEST_F(ServedHelper, ReplacesAStaleSocketAndListensForItsOwnerOnly) {
    testing::write_file(socket(), "stale");
    start();
    Client client(socket());
    struct stat st {};
    ASSERT_EQ(::stat(socket().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(client.ask(R"({"type":"list_displays"})"), R"({"type":"displays","displays":[]})");
}

TEST_F(ServedHelper, AnswersEachRequestKind) {
    box.fake_tool("pbcopy", "cat > '" + (box.dir() / "clip").string() + "'");
    box.fake_tool("pbpaste", "printf ''");
    grants = Grants{.screen = true, .access = true, .displays = 2};
    start();
    Client client(socket());
    const std::pair<const char*, const char*> cases[] = {
        {R"({"type":"session_start","session_id":"s"})", R"({"type":"ack"})"},
        {R"({"type":"session_stop","session_id":"s"})", R"({"type":"ack"})"},
        {R"({"type":"select_display","display_id":2})", R"({"type":"ack"})"},
        {R"({"type":"input","events":[{"kind":"pointer_move","x":1,"y":2}]})", R"({"type":"ack"})"},
        {R"({"type":"list_displays","display_id":3})", R"({"type":"displays","displays":[]})"},
        {R"({"type":"query_permissions"})",
         R"({"type":"permissions","state":{"screen_recording":true,"accessibility":true,"input_monitoring":true,"display_count":2}})"},
        {R"({"type":"clipboard_set","text":"hé"})", R"({"type":"ack"})"},
        {R"({"type":"clipboard_get"})", R"({"type":"clipboard","text":""})"},
    };
    for (const auto& [request, response] : cases) EXPECT_EQ(client.ask(request), response) << request;
    EXPECT_EQ(testing::read_file(box.dir() / "clip"), "hé");
}

TEST_F(ServedHelper, WithoutScreenRecordingNoDisplaysAreCounted) {
    grants = Grants{.screen = false, .access = true, .displays = 3};
    start();
    EXPECT_EQ(Client(socket()).ask(R"({"type":"query_permissions"})"),
              R"({"type":"permissions","state":{"screen_recording":false,"accessibility":true,"input_monitoring":true,"display_count":0}})");
}

TEST_F(ServedHelper, ClipboardToolFailuresBecomeErrorAnswers) {
    box.fake_tool("pbcopy", "exit 3");
    box.fake_tool("pbpaste", "exit 1");
    start();
    Client client(socket());
    EXPECT_EQ(client.ask(R"({"type":"clipboard_set","text":"x"})"),
              R"({"type":"error","message":"pbcopy exited with exit status: 3"})");
    EXPECT_EQ(client.ask(R"({"type":"clipboard_get"})"), R"({"type":"clipboard","text":null})");
    std::filesystem::remove(box.tools() / "pbpaste");
    EXPECT_EQ(client.ask(R"({"type":"clipboard_get"})"),
              R"x({"type":"error","message":"running pbpaste: No such file or directory (os error 2)"})x");
    // A tool that leaves without reading its input, whatever its status, gives an error answer.
    box.fake_tool("pbcopy", "exit 0");
    const std::string big(200000, 'y');
    EXPECT_EQ(client.ask(R"({"type":"clipboard_set","text":")" + big + "\"}"),
              R"x({"type":"error","message":"writing to pbcopy: Broken pipe (os error 32)"})x");
    box.fake_tool("pbcopy", "kill -9 $$");
    EXPECT_EQ(client.ask(R"({"type":"clipboard_set","text":"x"})"),
              R"x({"type":"error","message":"pbcopy exited with signal: 9 (SIGKILL)"})x");
}

TEST_F(ServedHelper, BadLinesAreAnsweredOrSkippedAndTheConnectionGoesOn) {
    start();
    Client client(socket());
    client.send("\n   \n");
    EXPECT_EQ(client.ask(R"({"type":"Ack"})"),
              R"({"type":"error","message":"invalid request: unknown variant `Ack`, expected one of `session_start`, )"
              R"(`session_stop`, `list_displays`, `select_display`, `input`, `clipboard_set`, `clipboard_get`, )"
              R"(`query_permissions`, `shutdown` at line 1 column 13"})");
    EXPECT_EQ(client.ask(R"({"type":"select_display"})"),
              R"({"type":"error","message":"invalid request: missing field `display_id` at line 1 column 25"})");
    client.send("{\"type\":\"list_displays\"}\r\n");
    EXPECT_EQ(client.line(), R"({"type":"displays","displays":[]})");
}

TEST_F(ServedHelper, ServesOneConnectionAfterAnother) {
    start();
    { Client silent(socket()); }  // connects and leaves without a word
    {
        Client last_line_unterminated(socket());
        last_line_unterminated.send(R"({"type":"query_permissions"})");
        last_line_unterminated.finish_writing();
        EXPECT_EQ(last_line_unterminated.line(),
                  R"({"type":"permissions","state":{"screen_recording":false,"accessibility":false,"input_monitoring":false,"display_count":0}})");
        EXPECT_EQ(last_line_unterminated.line(), "");  // the helper closed its side
    }
    EXPECT_EQ(Client(socket()).ask(R"({"type":"list_displays"})"), R"({"type":"displays","displays":[]})");
}

TEST_F(ServedHelper, ShutdownIsAcknowledgedAndRemovesTheSocket) {
    start();
    EXPECT_EQ(Client(socket()).ask(R"({"type":"shutdown"})"), R"({"type":"ack"})");
    auto status = result.get();
    EXPECT_TRUE(status.ok()) << status.error().chain_text();
    EXPECT_FALSE(std::filesystem::exists(socket()));
}

TEST_F(ServedHelper, InvalidUtf8EndsTheRole) {
    start();
    Client client(socket());
    client.send("{\"type\":\"\xff\"}\n");
    auto status = result.get();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().chain_text(), "reading helper request: stream did not contain valid UTF-8");
}

// The line reader on one end of a socket pair, the bytes written at the other in the pieces given.
std::vector<std::string> read_lines(const std::vector<std::string>& pieces, size_t max_line, std::string* failure) {
    boost::asio::io_context io;
    macos_helper::HelperSocket ours(io), theirs(io);
    boost::asio::local::connect_pair(ours, theirs);
    std::thread writer([&] {
        for (const auto& piece : pieces) boost::asio::write(theirs, boost::asio::buffer(piece));
        theirs.shutdown(boost::asio::socket_base::shutdown_send);
    });
    std::vector<std::string> lines;
    auto task = [&]() -> boost::asio::awaitable<void> {
        macos_helper::LineReader reader(ours, max_line);
        for (;;) {
            auto line = co_await reader.next();
            if (!line.ok()) {
                *failure = line.error().chain_text();
                co_return;
            }
            if (!line->has_value()) co_return;
            lines.push_back(**line);
        }
    };
    auto done = boost::asio::co_spawn(io, task(), boost::asio::use_future);
    io.run();
    done.get();
    writer.join();
    return lines;
}

TEST(HelperLines, SplitAtLineFeedsHoweverTheBytesArrive) {
    struct Case {
        std::vector<std::string> pieces;
        std::vector<std::string> lines;
        std::string failure;
    };
    const std::string long_line(20000, 'a');  // longer than one read
    const std::vector<Case> cases = {
        {{"a\nb\r\n\nc"}, {"a", "b", "", "c"}, ""},
        {{"ab", "c\r", "\nd", "e\n"}, {"abc", "de"}, ""},
        {{long_line.substr(0, 9000), long_line.substr(9000) + "\nz\n"}, {long_line, "z"}, ""},
        {{std::string(64, 'x') + "\n" + std::string(65, 'y') + "\n"}, {std::string(64, 'x')},
         "line longer than 64 bytes"},
        {{std::string(40, 'x'), std::string(40, 'x')}, {}, "line longer than 64 bytes"},  // never ends
        {{"ok\n\xff\n"}, {"ok"}, "stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        std::string failure;
        auto lines = read_lines(c.pieces, 64 * 1024, &failure);
        if (c.failure.starts_with("line longer")) lines = read_lines(c.pieces, 64, &failure);
        EXPECT_EQ(lines, c.lines) << c.pieces.front().substr(0, 20);
        EXPECT_EQ(failure, c.failure) << c.pieces.front().substr(0, 20);
    }
}

TEST(DesktopHelperRole, BindFailureIsReported) {
    testing::Sandbox box;  // no tmp directory under the root: nothing can be bound there
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, macos_helper::run_desktop_helper(), boost::asio::use_future);
    io.run();
    auto status = done.get();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().chain_text(), "binding helper socket at " +
                                               box.rooted(paths::kDesktopHelperSocket).string() +
                                               ": No such file or directory (os error 2)");
}

// A socket folder where another account could swap the bound socket for an entry of its own is refused before
// anything is bound there: writable by others without the sticky bit.
TEST(DesktopHelperRole, AFolderWhereOthersCouldSwapTheSocketIsRefused) {
    testing::Sandbox box;
    const auto folder = box.rooted("/tmp");
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    auto child = child_process::spawn({.program = std::string(TARQ_BIN_DIR) + "/tarq-agent",
                                       .args = {"macos-desktop-helper"}},
                                      {.pipe_stdout = true, .stderr_to_stdout = true});
    ASSERT_TRUE(child.ok());
    // It ends at once; a helper that listened there instead is ended here.
    int status = 0;
    const bool ended = testing::poll_until([&] { return ::waitpid(child->pid, &status, WNOHANG) != 0; }, 10s, 20ms);
    if (!ended) {
        ::kill(child->pid, SIGKILL);
        ::waitpid(child->pid, &status, 0);
    }
    std::string printed;
    char buf[4096];
    for (ssize_t n; (n = ::read(child->stdout_fd, buf, sizeof buf)) > 0;) printed.append(buf, size_t(n));
    ::close(child->stdout_fd);
    ASSERT_NE(ended, 0) << "the helper used the folder\n" << printed;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << printed;
    EXPECT_NE(printed.find("Error: binding helper socket at " + box.rooted(paths::kDesktopHelperSocket).string() +
                           "\n\nCaused by:\n    other accounts may replace what " + folder.string() + " holds"),
              std::string::npos)
        << printed;
    EXPECT_FALSE(std::filesystem::exists(box.rooted(paths::kDesktopHelperSocket)));
    // The same folder with the sticky bit, as /tmp has it, is used.
    ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
    auto served = child_process::spawn({.program = std::string(TARQ_BIN_DIR) + "/tarq-agent",
                                        .args = {"macos-desktop-helper"}},
                                       {});
    ASSERT_TRUE(served.ok());
    EXPECT_EQ(Client(box.rooted(paths::kDesktopHelperSocket)).ask(R"({"type":"shutdown"})"), R"({"type":"ack"})");
    auto served_end = child_process::wait(served->pid);
    ASSERT_TRUE(served_end.ok());
    EXPECT_EQ(served_end->exit_code, 0);
}

// The built role answers for the stand-in desktop the remote helper captures, as each of its settings has it.
TEST(DesktopHelperRole, TheExecutableAnswersForTheStandInDesktopUntilShutdown) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::optional<std::string> version;  // what sw_vers says; none: no sw_vers
        std::string state;
    };
    const Case cases[] = {
        {"both granted", {}, "14.4.1",
         R"({"screen_recording":true,"accessibility":true,"input_monitoring":true,"display_count":1})"},
        {"macOS 15", {}, "15.1",
         R"({"screen_recording":true,"accessibility":true,"input_monitoring":true,"display_count":1})"},
        {"Accessibility refused", {{"TARQ_STANDIN_ACCESSIBILITY", "denied"}}, "14.4.1",
         R"({"screen_recording":true,"accessibility":false,"input_monitoring":false,"display_count":1})"},
        {"Screen Recording refused", {{"TARQ_STANDIN_SCREEN_RECORDING", "denied"}}, "14.4.1",
         R"({"screen_recording":false,"accessibility":true,"input_monitoring":true,"display_count":0})"},
        {"Screen Recording refused on macOS 15", {{"TARQ_STANDIN_SCREEN_RECORDING", "denied"}}, "15.1",
         R"({"screen_recording":false,"accessibility":true,"input_monitoring":true,"display_count":0})"},
        {"before ScreenCaptureKit", {}, std::nullopt,
         R"({"screen_recording":false,"accessibility":true,"input_monitoring":true,"display_count":0})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::Sandbox box;
        std::filesystem::create_directories(box.rooted("/tmp"));
        if (c.version) box.fake_tool("sw_vers", "echo " + *c.version);
        auto child = child_process::spawn(
            {.program = std::string(TARQ_BIN_DIR) + "/tarq-agent", .args = {"macos-desktop-helper"}, .env_set = c.env},
            {.pipe_stdout = true, .stderr_to_stdout = true});
        ASSERT_TRUE(child.ok());
        {
            Client client(box.rooted(paths::kDesktopHelperSocket));
            EXPECT_EQ(client.ask(R"({"type":"query_permissions"})"), R"({"type":"permissions","state":)" + c.state + "}");
        }
        EXPECT_EQ(Client(box.rooted(paths::kDesktopHelperSocket)).ask(R"({"type":"shutdown"})"), R"({"type":"ack"})");
        std::string printed;
        char buf[4096];
        for (ssize_t n; (n = ::read(child->stdout_fd, buf, sizeof buf)) > 0;) printed.append(buf, size_t(n));
        ::close(child->stdout_fd);
        auto end = child_process::wait(child->pid);
        ASSERT_TRUE(end.ok());
        EXPECT_EQ(end->exit_code, 0);
        EXPECT_NE(printed.find("macOS desktop helper listening"), std::string::npos) << printed;
        EXPECT_FALSE(std::filesystem::exists(box.rooted(paths::kDesktopHelperSocket)));
    }
}

}  // namespace
}  // namespace tarq
