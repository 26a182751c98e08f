// The desktop helper server, served in-process with fake grants, and the role run as a user would run it, in the
// socket folder the daemon makes for it.
#include "helpers/in_helper/macos_helper_server.hpp"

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
#include "helpers/daemon/macos_helper_probe.hpp"
#include "helpers/macos_helper_channel.hpp"
#include <boost/asio/local/connect_pair.hpp>
#include "testing/poll_until.hpp"
#include "testing/sandbox.hpp"

namespace tarq {
namespace {

using namespace std::chrono_literals;

// The defaults refuse everything and count no displays; a test that starts the helper without
// assigning grants relies on getting exactly these answers.
struct Grants {
    bool screen = false, access = false;
    uint32_t displays = 0;
};
struct FakePermissions : platform::DesktopPermissions {
    Grants g;
    // Lets a test replace all three values in one statement. The helper asks for them from its own
    // thread and nothing here locks, so assign before start().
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
    // Retries the connect on one descriptor every 10 ms for up to 20 s, because the server is
    // started on another thread or in another process and may not have bound yet. Giving up
    // records a test failure but still leaves an object behind.
    explicit Client(const std::filesystem::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The bounded copy keeps sun_path terminated; a path longer than that array would be cut
        // short, so sandbox paths have to stay brief.
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        // Generous: a sanitizer build on a busy machine can take seconds to reach its listen.
        auto connected = [&] { return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0; };
        if (testing::poll_until(connected, 20s, 10ms)) return;
        ADD_FAILURE() << "could not connect to " << path;
    }
    ~Client() { ::close(fd_); }
    // ASSERT_EQ needs a function returning void and leaves only send(), not the calling test. A
    // write of fewer bytes than given counts as a failure.
    void send(std::string_view bytes) { ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    // One response line, or what arrived before the end of the stream.
    std::string line() {
        // Reading one byte at a time takes nothing past the line feed, so no leftover has to be
        // kept for the next call. The line feed is dropped, which makes an empty line and an
        // immediate end of stream look alike: both give "".
        std::string out;
        char c;
        while (::read(fd_, &c, 1) == 1 && c != '\n') out += c;
        return out;
    }
    // Blocks until one answer line arrives, so it suits only requests that get exactly one answer.
    std::string ask(std::string_view request) {
        send(std::string(request) + "\n");
        return line();
    }
    // Closes only the sending half: the helper sees the end of the stream while its answer can
    // still be read here.
    void finish_writing() { ::shutdown(fd_, SHUT_WR); }

private:
    int fd_ = -1;
};

// This account's helper socket, in the folder the daemon makes for it before a helper starts.
std::filesystem::path prepared_socket() {
    // On failure the empty path returned differs from socket(), so the callers' comparison fails
    // too. The streamed error() is evaluated only when the expectation fails, never on a good
    // result.
    auto path = macos_helper::prepare_socket_folder(::geteuid());
    EXPECT_TRUE(path.ok()) << path.error().chain_text();
    return path.ok() ? *path : std::filesystem::path();
}

// The role on its own io_context thread; `result` completes when it ends.
class ServedHelper : public ::testing::Test {
protected:
    void start() {
        // The folder has to exist before the role binds in it. A failed assertion leaves only
        // start(), with `result` still invalid, which TearDown() accepts.
        ASSERT_EQ(prepared_socket(), socket());
        // The io_context lives and runs entirely on this thread. run() returns once the coroutine
        // has no work left, and done.get() passes its status, or an exception it threw, on to
        // `result`.
        result = std::async(std::launch::async, [this] {
            boost::asio::io_context io;
            auto done = boost::asio::co_spawn(io, macos_helper::run_desktop_helper(grants), boost::asio::use_future);
            io.run();
            return done.get();
        });
    }
    void TearDown() override {
        // `result` is invalid if the role was never started or the test already took its status,
        // and ready if the role ended by itself. Otherwise the role must be told to stop, since
        // the destructor of a future from std::async waits for its thread and would hang.
        if (result.valid() && result.wait_for(0s) != std::future_status::ready) {
            Client(socket()).ask(R"({"type":"shutdown"})");
            result.wait();
        }
    }
    std::filesystem::path socket() const { return macos_helper::socket_path(::geteuid()); }

    // Members are destroyed in reverse order: `result` goes first and waits for the thread, so the
    // grants and the sandbox outlive the role that uses them.
    testing::Sandbox box;
    FakePermissions grants;
    std::future<Status> result;
};

TEST_F(ServedHelper, ReplacesAStaleSocketAndListensForItsOwnerOnly) {
    // The folder is made here first so that the stale file has somewhere to go; start() then
    // prepares the same folder again with the file already in it.
    ASSERT_EQ(prepared_socket(), socket());
    testing::write_file(socket(), "stale");
    start();
    Client client(socket());
    struct stat st {};
    ASSERT_EQ(::stat(socket().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask keeps just the permission bits, as st_mode also carries the file type.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(client.ask(R"({"type":"list_displays"})"), R"({"type":"displays","displays":[]})");
}

TEST_F(ServedHelper, AnswersEachRequestKind) {
    // The fake pbcopy saves its input to a file, which is how the test sees what text reached the
    // tool. The fake pbpaste succeeds with no output, which must come back as "" and not as null.
    box.fake_tool("pbcopy", "cat > '" + (box.dir() / "clip").string() + "'");
    box.fake_tool("pbpaste", "printf ''");
    grants = Grants{.screen = true, .access = true, .displays = 2};
    start();
    Client client(socket());
    // All requests share one connection, in this order. There is no separate grant for input
    // monitoring: its answer follows accessibility. The display list stays empty even with two
    // displays granted; the count appears only under permissions.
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
    // The accented letter is two bytes in UTF-8, so this also checks that text passes from JSON to
    // the tool unchanged.
    EXPECT_EQ(testing::read_file(box.dir() / "clip"), "hé");
}

TEST_F(ServedHelper, WithoutScreenRecordingNoDisplaysAreCounted) {
    // Three displays are offered on purpose: the 0 in the answer can then come only from the
    // refused screen recording.
    grants = Grants{.screen = false, .access = true, .displays = 3};
    start();
    EXPECT_EQ(Client(socket()).ask(R"({"type":"query_permissions"})"),
              R"({"type":"permissions","state":{"screen_recording":false,"accessibility":true,"input_monitoring":true,"display_count":0}})");
}

TEST_F(ServedHelper, ClipboardToolFailuresBecomeErrorAnswers) {
    // The two tools are treated differently: a failing pbcopy is an error, while a failing pbpaste
    // means there is no text and gives null.
    box.fake_tool("pbcopy", "exit 3");
    box.fake_tool("pbpaste", "exit 1");
    start();
    Client client(socket());
    EXPECT_EQ(client.ask(R"({"type":"clipboard_set","text":"x"})"),
              R"({"type":"error","message":"pbcopy exited with exit status: 3"})");
    EXPECT_EQ(client.ask(R"({"type":"clipboard_get"})"), R"({"type":"clipboard","text":null})");
    // A tool that cannot be run at all is an error even for reading, unlike one that runs and
    // exits with 1.
    std::filesystem::remove(box.tools() / "pbpaste");
    EXPECT_EQ(client.ask(R"({"type":"clipboard_get"})"),
              R"x({"type":"error","message":"running pbpaste: No such file or directory (os error 2)"})x");
    // A tool that leaves without reading its input, whatever its status, gives an error answer.
    box.fake_tool("pbcopy", "exit 0");
    // Larger than a pipe usually holds (64 KiB on Linux), so the write cannot finish before the
    // tool exits and must hit the broken pipe. A short text could fit in the pipe and go
    // unnoticed.
    const std::string big(200000, 'y');
    EXPECT_EQ(client.ask(R"({"type":"clipboard_set","text":")" + big + "\"}"),
              R"x({"type":"error","message":"writing to pbcopy: Broken pipe (os error 32)"})x");
    // $$ is the shell's own process id, so the tool dies by a signal and has no exit status to
    // report.
    box.fake_tool("pbcopy", "kill -9 $$");
    EXPECT_EQ(client.ask(R"({"type":"clipboard_set","text":"x"})"),
              R"x({"type":"error","message":"pbcopy exited with signal: 9 (SIGKILL)"})x");
}

TEST_F(ServedHelper, BadLinesAreAnsweredOrSkippedAndTheConnectionGoesOn) {
    start();
    Client client(socket());
    // Blank lines must get no answer: if they did, the next ask() would read that answer in place
    // of its own.
    client.send("\n   \n");
    // Names are matched with their case. Column 13 is the closing quote of "Ack": the brace is
    // column 1, "type" fills 2 to 7, the colon is 8 and the value runs from 9 to 13.
    EXPECT_EQ(client.ask(R"({"type":"Ack"})"),
              R"({"type":"error","message":"invalid request: unknown variant `Ack`, expected one of `session_start`, )"
              R"(`session_stop`, `list_displays`, `select_display`, `input`, `clipboard_set`, `clipboard_get`, )"
              R"(`query_permissions`, `shutdown` at line 1 column 13"})");
    // A missing field is noticed only when the object ends, so column 25 is the closing brace,
    // right after the value in columns 9 to 24.
    EXPECT_EQ(client.ask(R"({"type":"select_display"})"),
              R"({"type":"error","message":"invalid request: missing field `display_id` at line 1 column 25"})");
    // The carriage return before the line feed must not become part of the request.
    client.send("{\"type\":\"list_displays\"}\r\n");
    EXPECT_EQ(client.line(), R"({"type":"displays","displays":[]})");
}

TEST_F(ServedHelper, ServesOneConnectionAfterAnother) {
    start();
    { Client silent(socket()); }  // connects and leaves without a word
    {
        Client last_line_unterminated(socket());
        // Sent without a line feed, so only the end of the stream marks this request as complete,
        // and it must still be answered.
        last_line_unterminated.send(R"({"type":"query_permissions"})");
        last_line_unterminated.finish_writing();
        EXPECT_EQ(last_line_unterminated.line(),
                  R"({"type":"permissions","state":{"screen_recording":false,"accessibility":false,"input_monitoring":false,"display_count":0}})");
        EXPECT_EQ(last_line_unterminated.line(), "");  // the helper closed its side
    }
    // A fresh connection works after one that said nothing and one that ended in mid-line: neither
    // ends the role.
    EXPECT_EQ(Client(socket()).ask(R"({"type":"list_displays"})"), R"({"type":"displays","displays":[]})");
}

TEST_F(ServedHelper, ShutdownIsAcknowledgedAndRemovesTheSocket) {
    start();
    EXPECT_EQ(Client(socket()).ask(R"({"type":"shutdown"})"), R"({"type":"ack"})");
    // get() waits for the role to end, so the check for the socket file below cannot run too
    // early. It also makes `result` invalid, and TearDown() then sends no second shutdown.
    auto status = result.get();
    EXPECT_TRUE(status.ok()) << status.error().chain_text();
    EXPECT_FALSE(std::filesystem::exists(socket()));
}

TEST_F(ServedHelper, InvalidUtf8EndsTheRole) {
    start();
    Client client(socket());
    // The byte 0xff never occurs in UTF-8. An ordinary string literal is needed because a raw one
    // would send the backslash, x and ff as text. Unlike bad JSON, this ends the whole role and
    // not just the one request.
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
    // The writes block, so they run on their own thread: on this one, pieces larger than the
    // socket buffer would wait forever for a reader that has not started.
    std::thread writer([&] {
        for (const auto& piece : pieces) boost::asio::write(theirs, boost::asio::buffer(piece));
        // The end of the stream is what makes the reader return an empty optional and the loop
        // below finish.
        theirs.shutdown(boost::asio::socket_base::shutdown_send);
    });
    std::vector<std::string> lines;
    // The coroutine reaches its captures through this lambda object, so it is kept in a named
    // variable that outlives io.run(); a temporary would leave them dangling.
    auto task = [&]() -> boost::asio::awaitable<void> {
        macos_helper::LineReader reader(ours, max_line);
        for (;;) {
            auto line = co_await reader.next();
            // Each call to next() has three outcomes: an error, which stops the reading but keeps
            // the lines gathered so far; an empty optional at the end of the stream; or a line.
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
    // After a failure the reader may leave bytes unread, but `ours` stays open until the return,
    // so the writer can still hand over the small remainder and be joined.
    writer.join();
    return lines;
}

TEST(HelperLines, SplitAtLineFeedsHoweverTheBytesArrive) {
    struct Case {
        std::vector<std::string> pieces;
        std::vector<std::string> lines;
        // Empty when the stream is read to its end without an error.
        std::string failure;
    };
    const std::string long_line(20000, 'a');  // longer than one read
    // The pieces "ab", "c\r", "\nd", "e\n" give "abc" and "de": a line ending may be split between
    // pieces, and a final line feed adds no empty line. The limit is inclusive and leaves out the
    // line feed: 64 bytes pass, 65 fail. Two pieces of 40 make 80 with no line feed, so the reader
    // must fail without waiting for one.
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
        // The length cases fit within 64 KiB, so the first run leaves `failure` empty; this second
        // run with a limit of 64 replaces the lines and sets it.
        if (c.failure.starts_with("line longer")) lines = read_lines(c.pieces, 64, &failure);
        EXPECT_EQ(lines, c.lines) << c.pieces.front().substr(0, 20);
        EXPECT_EQ(failure, c.failure) << c.pieces.front().substr(0, 20);
    }
}

TEST(DesktopHelperRole, BindFailureIsReported) {
    testing::Sandbox box;  // no socket folder made: nothing can be bound there
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, macos_helper::run_desktop_helper(), boost::asio::use_future);
    io.run();
    auto status = done.get();
    ASSERT_FALSE(status.ok());
    // The system error names the shared folder of sockets, not the socket below it: that folder is
    // already missing when the role examines the path.
    EXPECT_EQ(status.error().chain_text(), "binding helper socket at " +
                                               macos_helper::socket_path(::geteuid()).string() + ": " +
                                               box.rooted(paths::kDesktopHelperSocketDir).string() +
                                               ": No such file or directory (os error 2)");
}

// The built role run as a user would, until it ends by itself (then what it printed and its exit status) or, once
// it listens, until it is asked to shut down (then exit status 0).
struct RoleRun {
    std::string printed;
    // Stays -1 if the role could not be started, was killed by a signal or could not be waited
    // for, so it never passes for a real exit status.
    int exit_status = -1;
};
RoleRun run_role_until_it_ends_or_serves(const std::filesystem::path& socket) {
    // Standard error is joined to standard output, so `printed` holds both the listening message
    // and any final error.
    auto child = child_process::spawn({.program = std::string(TARQ_BIN_DIR) + "/tarq-agent",
                                       .args = {"macos-desktop-helper"}},
                                      {.pipe_stdout = true, .stderr_to_stdout = true});
    EXPECT_TRUE(child.ok());
    if (!child.ok()) return {};
    std::optional<reaper::Exit> exit;
    bool listening = false;
    const bool ended = testing::poll_until(
        [&] {
            // The assignment is intended: a filled optional ends the polling. The exit is checked
            // before the socket, so a role that has ended is not asked to shut down.
            if ((exit = child->process->status())) return true;
            struct stat st {};
            // lstat() does not follow links, so a symbolic link at this path does not count as the
            // role's socket.
            listening = ::lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
            return listening;
        },
        20s, 20ms);
    // Neither an exit nor a socket within 20 s: the role is killed so that wait() returns, and the
    // death by signal then shows as -1.
    if (!ended) {
        child->process->signal(SIGKILL);
        exit = child->process->wait();
    } else if (listening) {
        EXPECT_EQ(Client(socket).ask(R"({"type":"shutdown"})"), R"({"type":"ack"})");
        exit = child->process->wait();
    }
    RoleRun run;
    char buf[4096];
    // Read only after the role has ended, so the end of the stream is certain to come; until then
    // its output has to fit in the pipe.
    for (ssize_t n; (n = ::read(child->stdout_fd, buf, sizeof buf)) > 0;) run.printed.append(buf, size_t(n));
    ::close(child->stdout_fd);
    // Only a normal exit yields its code: exit(1) gives 1, SIGKILL gives -1.
    run.exit_status = exit && exit->error == 0 && WIFEXITED(exit->status) ? WEXITSTATUS(exit->status) : -1;
    return run;
}

// A folder on the way to the socket where another account could swap the bound socket (or the folder that holds it)
// for an entry of its own is refused before anything is bound there, the sticky bit no help; the folders as the
// daemon makes them are used.
TEST(DesktopHelperRole, AFolderWhereOthersCouldSwapTheSocketIsRefused) {
    struct Case {
        const char* name;
        bool the_users_folder;  // else the daemon's folder of sockets
        mode_t mode;
        uid_t owner;  // -1: as the daemon made it
    };
    // The two cases with this owner use modes 0700 and 0755, which let nobody else write, so
    // ownership is the only ground for refusing them.
    const uid_t stranger = 65533;
    const Case cases[] = {
        {"the user's folder writable by all", true, 0777, uid_t(-1)},
        {"the user's folder writable by all, sticky", true, 01777, uid_t(-1)},
        {"the user's folder writable by its group", true, 0770, uid_t(-1)},
        {"the daemon's folder writable by all", false, 0777, uid_t(-1)},
        {"the daemon's folder writable by all, sticky", false, 01777, uid_t(-1)},
        {"the user's folder another account's", true, 0700, stranger},
        {"the daemon's folder another account's", false, 0755, stranger},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.owner != uid_t(-1) && ::geteuid() != 0) continue;  // only root can give a folder away
        // A new sandbox for each case keeps one case's changed folder from affecting the next.
        testing::Sandbox box;
        const auto socket = prepared_socket();
        // One step up from the socket is the user's own folder, two steps up the folder holding
        // every user's.
        const auto folder = c.the_users_folder ? socket.parent_path() : socket.parent_path().parent_path();
        // Done after the folders were prepared, as preparing them again would undo the change.
        // chmod() ignores the umask, so the mode is exactly the one given.
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        if (c.owner != uid_t(-1)) {
            // A group of -1 leaves the group as it is.
            ASSERT_EQ(::chown(folder.c_str(), c.owner, gid_t(-1)), 0);
        }
        const auto run = run_role_until_it_ends_or_serves(socket);
        EXPECT_EQ(run.exit_status, 1) << run.printed;
        const std::string why = c.owner != uid_t(-1)
                                    ? folder.string() + " belongs to another account (uid " +
                                          std::to_string(stranger) + ")"
                                    : "other accounts may replace what " + folder.string() + " holds";
        // The executable prints its error as a heading with an indented cause, not joined by
        // colons as chain_text() does. Matching both parts proves which folder was refused and
        // why.
        EXPECT_NE(run.printed.find("Error: binding helper socket at " + socket.string() + "\n\nCaused by:\n    " + why),
                  std::string::npos)
            << run.printed;
        EXPECT_FALSE(std::filesystem::exists(socket));
        // The daemon's next start makes the folders right again, and the helper uses them; but the daemon takes
        // over no other account's folder.
        auto again = macos_helper::prepare_socket_folder(::geteuid());
        // Only the shared folder owned by the stranger stops the preparation. A user's folder
        // given to the stranger is put right and goes on to the second run below.
        if (c.owner != uid_t(-1) && !c.the_users_folder) {
            ASSERT_FALSE(again.ok());
            EXPECT_EQ(again.error().chain_text(), "preparing the desktop helper's socket folder " +
                                                      socket.parent_path().string() + ": " + folder.string() +
                                                      ": it belongs to another account (uid 65533)");
            continue;
        }
        ASSERT_TRUE(again.ok()) << again.error().chain_text();
        // The same socket path that was just refused must now serve, which shows that the folder's
        // state alone caused the refusal.
        const auto served = run_role_until_it_ends_or_serves(socket);
        EXPECT_EQ(served.exit_status, 0) << served.printed;
        EXPECT_NE(served.printed.find("macOS desktop helper listening"), std::string::npos) << served.printed;
    }
}

// The built role answers for the stand-in desktop the remote helper captures, as each of its settings has it.
TEST(DesktopHelperRole, TheExecutableAnswersForTheStandInDesktopUntilShutdown) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        // Without a version no fake sw_vers is made, and screen recording then counts as refused
        // although no setting denies it.
        std::optional<std::string> version;  // what sw_vers says; none: no sw_vers
        std::string state;
    };
    // Two rules show in the expected states: input_monitoring equals accessibility, and
    // display_count is 1 with screen recording and 0 without it.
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
        const auto socket = prepared_socket();
        if (c.version) box.fake_tool("sw_vers", "echo " + *c.version);
        // Nothing waits for the role to listen: the Client below keeps trying to connect until it
        // does.
        auto child = child_process::spawn(
            {.program = std::string(TARQ_BIN_DIR) + "/tarq-agent", .args = {"macos-desktop-helper"}, .env_set = c.env},
            {.pipe_stdout = true, .stderr_to_stdout = true});
        ASSERT_TRUE(child.ok());
        {
            // The inner scope closes this connection before the shutdown is sent over a second
            // one.
            Client client(socket);
            EXPECT_EQ(client.ask(R"({"type":"query_permissions"})"), R"({"type":"permissions","state":)" + c.state + "}");
        }
        EXPECT_EQ(Client(socket).ask(R"({"type":"shutdown"})"), R"({"type":"ack"})");
        std::string printed;
        char buf[4096];
        // The read ends when the role exits and its end of the pipe closes. Draining the pipe
        // before waiting means a full pipe cannot keep the role from exiting.
        for (ssize_t n; (n = ::read(child->stdout_fd, buf, sizeof buf)) > 0;) printed.append(buf, size_t(n));
        ::close(child->stdout_fd);
        auto end = child_process::wait(*child);
        ASSERT_TRUE(end.ok());
        EXPECT_EQ(end->exit_code, 0);
        EXPECT_NE(printed.find("macOS desktop helper listening"), std::string::npos) << printed;
        EXPECT_FALSE(std::filesystem::exists(socket));
    }
}

}  // namespace
}  // namespace tarq
