// The built tarq-test-server as the machine's other accounts meet it: whoever can reach its port may open
// connections and send it anything. It lets every connection go when it ends, keeps accepting when it runs out of
// descriptors, bounds the connections that proved nothing, and prints nothing from outside as it came.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "hub_client.hpp"
#include "testing/agent_process.hpp"
#include "testing/agent_run.hpp"
#include "testing/poll_until.hpp"
#include "testing/sandbox.hpp"
#include "ws_test_client.hpp"

namespace tarq {
namespace {

using namespace std::chrono_literals;

// A descriptor limit low enough that a server which kept its connections' sockets would run out early in the flood,
// and below the bound of unproved connections, so that connections held open at once use up its descriptors.
constexpr int kServerFiles = 24;

struct ServerUnderTest {
    // With `limit` (prlimit's options), the server runs under those resource limits.
    explicit ServerUnderTest(const std::filesystem::path& out, const std::vector<std::string>& limit = {})
        : process(limit.empty() ? std::filesystem::path(TARQ_BIN_DIR) / "tarq-test-server" : "/usr/bin/prlimit",
                  with_server(limit), out) {
        if (!process.wait_for_output("\n", 20s, 2)) return;
        std::smatch m;
        const std::string printed = process.output();
        if (std::regex_search(printed, m, std::regex(R"(listening on (\S+)\noperator page: (\S+)\n)"))) {
            url = m[1];
            page = m[2];
        }
    }
    static std::vector<std::string> with_server(std::vector<std::string> limit) {  // a copy
        if (limit.empty()) return {"--heartbeat", "5"};
        limit.insert(limit.end(), {"--", (std::filesystem::path(TARQ_BIN_DIR) / "tarq-test-server").string(),
                                   "--heartbeat", "5"});
        return limit;
    }
    uint16_t port() const { return testing::port_of(url); }
    std::string agent_url() const { return "ws" + url.substr(4) + "/api/agents/connect"; }
    // How many entries /proc shows under the server's `what` ("fd", "task").
    size_t count_of(const char* what) const {
        std::error_code ec;
        size_t n = 0;
        for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(process.pid()) + "/" + what, ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
            ++n;
        return n;
    }
    // Waits until the server holds at most `files` descriptors and `threads` threads; what it holds if it does not.
    ::testing::AssertionResult settles_at(size_t files, size_t threads, std::chrono::milliseconds timeout) const {
        if (testing::poll_until([&] { return count_of("fd") <= files && count_of("task") <= threads; }, timeout, 50ms))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << count_of("fd") << " descriptors, " << count_of("task") << " threads";
    }

    testing::AgentProcess process;
    std::string url, page;
};

// A connection to the port, or -1.
int connect_to(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// An agent connection's upgrade, then the connection closed once the answer's head came: that head's first line.
std::string upgrade_and_close(uint16_t port) {
    int fd = connect_to(port);
    if (fd < 0) return "(no connection)";
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string request = testing::upgrade_request(port, "/api/agents/connect");
    std::string got;
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        char buf[1024];
        for (ssize_t n; got.find("\r\n\r\n") == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0;)
            got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return got.substr(0, got.find("\r\n"));
}

// The upgrade of an agent connection, written at once; the answer is not waited for.
int upgraded_agent_connection(uint16_t port) {
    int fd = connect_to(port);
    const std::string request = testing::upgrade_request(port, "/api/agents/connect");
    if (fd >= 0 && ::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// An agent enrolled now greets the server and the page sees it listed.
void expect_new_agent_listed(const ServerUnderTest& server, testing::WsTestClient& page) {
    auto device = testing::enroll_at(server.port());
    ASSERT_TRUE(device) << server.process.output();
    testing::WsTestClient agent(server.agent_url());
    ASSERT_TRUE(agent.connected()) << server.process.output();
    agent.send(testing::hello(*device));
    ASSERT_TRUE(agent.next_of_type("welcome")) << server.process.output();
    for (;;) {
        auto agents = page.next_of_type("agents");
        ASSERT_TRUE(agents) << server.process.output();
        const auto& list = agents->find("agents")->as_array();
        if (!list.empty() && testing::text_of(list[0], "device_id") == device->device_id) break;
    }
}

TEST(TestServerFlood, PageAndAgentStillConnectAfterAFloodOfConnections) {
    testing::Sandbox box;
    ServerUnderTest server(box.dir() / "server.out", {"--nofile=" + std::to_string(kServerFiles)});
    ASSERT_FALSE(server.url.empty()) << server.process.output();
    const size_t idle_files = server.count_of("fd"), idle_threads = server.count_of("task");

    // Connect, upgrade and close, many more times than the server has descriptors; plain requests too.
    for (int i = 0; i < 10 * kServerFiles; ++i) {
        const std::string answer = upgrade_and_close(server.port());
        ASSERT_EQ(answer, "HTTP/1.1 101 Switching Protocols") << "connection " << i << "\n" << server.process.output();
    }
    for (int i = 0; i < kServerFiles; ++i) ::close(connect_to(server.port()));
    // Every connection it served is let go: its socket and its thread.
    EXPECT_TRUE(server.settles_at(idle_files + 2, idle_threads + 2, 20s));

    // Then more connections held open at once than it has descriptors, none proving anything: it holds no more
    // of them than its bound, the others wait or are closed, and it goes on accepting once they are gone.
    std::vector<int> held;
    for (int i = 0; i < 2 * kServerFiles; ++i)
        if (int fd = upgraded_agent_connection(server.port()); fd >= 0) held.push_back(fd);
    EXPECT_TRUE(server.process.wait_for_output("accept failed (Too many open files); trying again", 20s))
        << server.process.output();
    for (int fd : held) ::close(fd);
    EXPECT_TRUE(server.settles_at(idle_files + 2, idle_threads + 2, 30s));

    testing::WsTestClient page(testing::operator_socket_url(server.page));
    ASSERT_TRUE(page.connected()) << server.process.output();
    ASSERT_TRUE(page.next_of_type("agents")) << server.process.output();
    expect_new_agent_listed(server, page);
}

TEST(TestServerFlood, ConnectionsThatProveNothingAreBoundedAndTheRestGoOn) {
    testing::Sandbox box;
    ServerUnderTest server(box.dir() / "server.out");
    ASSERT_FALSE(server.url.empty()) << server.process.output();
    testing::WsTestClient page(testing::operator_socket_url(server.page));
    ASSERT_TRUE(page.next_of_type("agents"));
    const size_t files = server.count_of("fd"), threads = server.count_of("task");

    // Far more idle agent connections than the bound: the server serves no more of them than that (each served
    // one has a thread) once those it closed to make room are gone.
    std::vector<int> idle;
    for (int i = 0; i < 100; ++i)
        if (int fd = upgraded_agent_connection(server.port()); fd >= 0) idle.push_back(fd);
    EXPECT_TRUE(server.process.wait_for_output("32 connections have not proved a key or a token yet", 20s))
        << server.process.output();
    EXPECT_TRUE(server.settles_at(files + 33, threads + 32, 20s));
    for (int fd : idle) ::close(fd);
    EXPECT_TRUE(server.settles_at(files, threads, 30s));
    // The page, which proved its key, kept its connection; an agent that proves its token is listed on it.
    expect_new_agent_listed(server, page);
}

TEST(TestServerFlood, IdleConnectionsMakeRoomForClientsThatProveThemselves) {
    testing::Sandbox box;
    ServerUnderTest server(box.dir() / "server.out");
    ASSERT_FALSE(server.url.empty()) << server.process.output();
    // Another account holds more idle connections than the bound, some that sent nothing, some an agent upgrade
    // and no hello.
    std::vector<int> idle;
    for (int i = 0; i < 40; ++i)
        if (int fd = i % 2 ? connect_to(server.port()) : upgraded_agent_connection(server.port()); fd >= 0)
            idle.push_back(fd);
    ASSERT_EQ(idle.size(), 40u);
    ASSERT_TRUE(server.process.wait_for_output("connections have not proved a key or a token yet", 20s))
        << server.process.output();
    // The page and an agent that prove themselves at once get in all the same.
    testing::WsTestClient page(testing::operator_socket_url(server.page));
    ASSERT_TRUE(page.connected()) << server.process.output();
    ASSERT_TRUE(page.next_of_type("agents")) << server.process.output();
    expect_new_agent_listed(server, page);
    for (int fd : idle) ::close(fd);

    // A connection that sends nothing is given a few seconds for its request, not half a minute.
    int quiet = connect_to(server.port());
    ASSERT_GE(quiet, 0);
    timeval tv{15, 0};
    ::setsockopt(quiet, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char byte;
    EXPECT_EQ(::read(quiet, &byte, 1), 0) << "closed by the server within 15 s";
    ::close(quiet);
}

// The server's command line reads as the agent's: usage on --help, and for an argument it cannot take the reason,
// the usage and status 2, before anything listens.
TEST(TestServerCommandLine, HelpAndBadArgumentsAreAnsweredAsTheAgentAnswersThem) {
    testing::Sandbox box;
    const std::string server = (std::filesystem::path(TARQ_BIN_DIR) / "tarq-test-server").string();
    const std::string usage =
        "Usage: tarq-test-server [OPTIONS]\n       tarq-test-server order PAGE_ADDRESS ORDER [--to DEVICE_ID]\n";
    const std::string more = "\n\n" + usage + "\nFor more information, try '--help'.\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;  // what standard output starts with (or is, for errors: empty), standard error is
    } cases[] = {
        {{"--help"}, 0, "Loopback management server", ""},
        {{"-h"}, 0, "Loopback management server", ""},
        {{"--port", "0", "--help"}, 0, "Loopback management server", ""},
        {{"--heartbeat", "abc"}, 2, "",
         "error: invalid value 'abc' for '--heartbeat <SECONDS>': a whole number from 1 to 86400 is expected" + more},
        {{"--heartbeat", "0"}, 2, "",
         "error: invalid value '0' for '--heartbeat <SECONDS>': a whole number from 1 to 86400 is expected" + more},
        {{"--heartbeat=5s"}, 2, "",
         "error: invalid value '5s' for '--heartbeat <SECONDS>': a whole number from 1 to 86400 is expected" + more},
        {{"--port", "65536"}, 2, "",
         "error: invalid value '65536' for '--port <PORT>': a whole number from 0 to 65535 is expected" + more},
        {{"--port", " 80"}, 2, "",
         "error: invalid value ' 80' for '--port <PORT>': a whole number from 0 to 65535 is expected" + more},
        {{"--port"}, 2, "", "error: a value is required for '--port <PORT>' but none was supplied" + more},
        {{"--port", "--heartbeat", "5"}, 2, "",
         "error: a value is required for '--port <PORT>' but none was supplied" + more},
        {{"--heartbeat", "5", "--heartbeat", "6"}, 2, "",
         "error: the argument '--heartbeat <SECONDS>' cannot be used multiple times" + more},
        {{"--bogus"}, 2, "", "error: unexpected argument '--bogus' found" + more},
        {{"serve"}, 2, "", "error: unexpected argument 'serve' found" + more},
        {{"--port\x1b[2J=1"}, 2, "", "error: unexpected argument '--port\\x1b[2J' found" + more},
        {{"--operator-uid", "1000", "--operator-uid", "1001", "--help"}, 0, "Loopback management server", ""},
        {{"--operator-uid", "-1"}, 2, "",
         "error: a value is required for '--operator-uid <UID>' but none was supplied" + more},
        {{"order"}, 2, "",
         "error: order takes the operator page's address and one order (a server message's JSON text)" + more},
        {{"order", "http://127.0.0.1:1/#key=k", "{}", "--to"}, 2, "",
         "error: a value is required for '--to <DEVICE_ID>' but none was supplied" + more},
        {{"order", "http://127.0.0.1:1/#key=k", "{}", "--to=a", "--to", "b"}, 2, "",
         "error: the argument '--to <DEVICE_ID>' cannot be used multiple times" + more},
        {{"order", "--wait", "http://127.0.0.1:1/#key=k", "{}"}, 2, "", "error: unexpected argument '--wait' found" + more},
        {{"order", "--help"}, 0, "Loopback management server", ""},
        {{"order", "ws://127.0.0.1:1/operator", "{}"}, 1, "",
         "error: not an operator page address (http://127.0.0.1:PORT/#key=KEY, as make run prints it): "
         "ws://127.0.0.1:1/operator\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const auto err_file = box.dir() / ("err-" + std::to_string(++n));
        std::vector<std::string> args{"-c", "exec \"$0\" \"$@\" 2>'" + err_file.string() + "'", server};
        args.insert(args.end(), c.args.begin(), c.args.end());
        testing::AgentProcess run("/bin/sh", args, box.dir() / ("out-" + std::to_string(n)));
        EXPECT_EQ(run.wait_exit(20s), c.status) << run.output();
        EXPECT_EQ(testing::read_file(err_file), c.err);
        if (c.out.empty()) EXPECT_EQ(run.output(), "");
        else EXPECT_TRUE(run.output().starts_with(c.out)) << run.output();
    }
    // The help names every option and its default.
    testing::AgentProcess help(server, {"--help"}, box.dir() / "help");
    ASSERT_EQ(help.wait_exit(20s), 0);
    for (const char* line : {"\n      --port <PORT>", "\n      --heartbeat <SECONDS>", "[default: 10]",
                             "\n      --operator-uid <UID>", "\n  -h, --help", "\norder: sends ORDER"})
        EXPECT_NE(help.output().find(line), std::string::npos) << line << "\n" << help.output();
}

TEST(TestServerCommandLine, APortInUseIsAClearError) {
    testing::Sandbox box;
    // A port held by a listener of this test.
    int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(held, 1), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string port = std::to_string(ntohs(addr.sin_port));
    testing::AgentProcess run(std::filesystem::path(TARQ_BIN_DIR) / "tarq-test-server", {"--port", port},
                              box.dir() / "out");
    EXPECT_EQ(run.wait_exit(20s), 1) << run.output();
    EXPECT_EQ(run.output(), "error: cannot listen on 127.0.0.1:" + port + ": Address already in use\n");
    ::close(held);
}

// `tarq-test-server order` run as a user runs it from a shell, against the built server: an order of any kind reaches
// the agent named (or the only one), the server's output shows it, and every failure is said.
TEST(TestServerOrder, AnOrderFromAShellReachesItsAgentAndEveryFailureIsSaid) {
    testing::Sandbox box;
    ServerUnderTest server(box.dir() / "server.out");
    ASSERT_FALSE(server.page.empty()) << server.process.output();
    const std::string program = (std::filesystem::path(TARQ_BIN_DIR) / "tarq-test-server").string();
    int runs = 0;
    auto order = [&](std::vector<std::string> args, const std::vector<std::string>& launcher = {}) {
        const auto err = box.dir() / ("order-err-" + std::to_string(++runs));
        std::vector<std::string> line{"-c", "exec \"$@\" 2>'" + err.string() + "'", "sh"};
        line.insert(line.end(), launcher.begin(), launcher.end());
        line.insert(line.end(), {program, "order"});
        line.insert(line.end(), args.begin(), args.end());
        testing::AgentProcess run("/bin/sh", line, box.dir() / ("order-out-" + std::to_string(runs)));
        const int status = run.wait_exit(30s);
        return std::tuple{status, run.output(), testing::read_file(err)};
    };
    const std::string script = R"({"type":"run_script","step_id":"s1","interpreter":"sh","script":"id -un",)"
                               R"("timeout_secs":30})";
    EXPECT_EQ(order({server.page, script}),
              std::tuple(1, std::string(), std::string("error: no agent is connected to the server\n")));

    auto device = testing::enroll_at(server.port());
    ASSERT_TRUE(device);
    testing::WsTestClient agent(server.agent_url());
    agent.send(testing::hello(*device));
    ASSERT_TRUE(agent.next_of_type("welcome"));
    EXPECT_EQ(order({server.page, script}),
              std::tuple(0, "sent run_script to " + device->device_id + "; its answers show in the server's output "
                                                                       "(make run's)\n",
                         std::string()));
    auto got = agent.next_of_type("run_script", 10s);
    ASSERT_TRUE(got);
    EXPECT_EQ(testing::text_of(*got, "script"), "id -un");
    EXPECT_TRUE(server.process.wait_for_output("operator -> " + script, 10s)) << server.process.output();

    struct Case {
        std::string what;
        std::vector<std::string> args;
        std::string err;
    } failures[] = {
        {"not a server message", {server.page, R"({"type":"run_scrpt"})"},
         "error: the server did not send the order on: not a server message: "},
        {"not JSON", {server.page, "id -un"}, "error: the server did not send the order on: not a server message: "},
        {"an agent that is not connected", {server.page, script, "--to", "nope"}, "error: no connected agent nope\n"},
        {"another key", {server.url + "/#key=" + std::string(64, '0'), script},
         "error: the server refused the operator connection: the address must be the one the server printed, and "
         "this command run by an account it takes operators from (the one that started it)\n"},
        {"no server there", {"http://127.0.0.1:1/#key=k", script}, "error: talking to the server at 127.0.0.1:1: "},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.what);
        auto [status, out, err] = order(c.args);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(out, "");
        EXPECT_TRUE(err.starts_with(c.err)) << err;
    }
    EXPECT_FALSE(agent.next_of_type("run_script", 200ms)) << "a refused order reaches no agent";

    // Another agent connected: an order names its agent.
    auto second = testing::enroll_at(server.port());
    ASSERT_TRUE(second);
    testing::WsTestClient other(server.agent_url());
    other.send(testing::hello(*second));
    ASSERT_TRUE(other.next_of_type("welcome"));
    auto [status, out, err] = order({server.page, script});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, "error: several agents are connected (" + device->device_id + ", " + second->device_id +
                       "): name one with --to\n");
    EXPECT_EQ(std::get<0>(order({server.page, script, "--to", second->device_id})), 0);
    EXPECT_TRUE(other.next_of_type("run_script", 10s));

    // Run by another account, the printed address with its key orders nothing.
    if (::geteuid() == 0) {
        std::filesystem::permissions(box.dir(), std::filesystem::perms(0755));
        const auto reachable = testing::runnable_by_every_account(program, box.dir());
        const auto err_file = box.dir() / "nobody.err";
        testing::AgentProcess run("/bin/sh",
                                  {"-c", "exec \"$@\" 2>'" + err_file.string() + "'", "sh", "setpriv", "--reuid=65534",
                                   "--regid=65534", "--clear-groups", "--", reachable.string(), "order", server.page,
                                   script, "--to", device->device_id},
                                  box.dir() / "nobody.out");
        EXPECT_EQ(run.wait_exit(30s), 1) << run.output();
        EXPECT_TRUE(testing::read_file(err_file).starts_with("error: the server refused the operator connection"))
            << testing::read_file(err_file);
        EXPECT_FALSE(agent.next_of_type("run_script", 200ms));
        EXPECT_TRUE(server.process.wait_for_output("operator connection refused: from the account \"nobody\"", 10s))
            << server.process.output();
    }
}

TEST(TestServerOutput, NothingFromOutsideIsPrintedAsItCame) {
    testing::Sandbox box;
    ServerUnderTest server(box.dir() / "server.out");
    ASSERT_FALSE(server.url.empty()) << server.process.output();
    const std::string forged = "\nserver -> {\"type\":\"forged\"}\x1b[2J\x07\r";

    // Before its hello a connection may send anything: counted, never shown.
    testing::WsTestClient stranger(server.agent_url());
    ASSERT_TRUE(stranger.connected());
    stranger.send(forged);
    stranger.send(R"({"type":"heartbeat","device_id":"test-device-1"})");
    // A hello with a device never enrolled and a forged line in its version: refused, shown escaped.
    stranger.send(testing::hello("dev\x1b[31m", "t"));
    AgentMessage::Hello h;
    h.device_id = "test-device-9";
    h.device_token = "secret-token";
    h.agent_version = "1.0" + forged;
    testing::WsTestClient impostor(server.agent_url());
    impostor.send(AgentMessage{h}.to_json());
    ASSERT_TRUE(impostor.next_of_type("rejected"));
    // An enrollment whose body carries terminal escapes.
    const std::string body = "{\"enrollment_code\":\"\x1b]0;owned\x07\",\"hostname\":\"h\x1b[2Jx\"}";
    testing::raw_exchange(server.port(), "POST /api/enrollment/redeem HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    // A genuine agent's hello, longer than the lines cut for readability: shown whole, as JSON, without its token.
    auto device = testing::enroll_at(server.port());
    ASSERT_TRUE(device);
    AgentMessage::Hello genuine;
    genuine.device_id = device->device_id;
    genuine.device_token = device->device_token;
    genuine.agent_version = std::string(600, 'v') + "-end";
    testing::WsTestClient agent(server.agent_url());
    agent.send(AgentMessage{genuine}.to_json());
    ASSERT_TRUE(agent.next_of_type("welcome"));
    agent.send("not json\x1b[2J\nserver -> forged \u202etxt.exe");  // once proved, shown, escaped
    ASSERT_TRUE(server.process.wait_for_output("server -> forged", 10s)) << server.process.output();
    ASSERT_TRUE(server.process.wait_for_output("frames before a hello (not shown): 1", 10s)) << server.process.output();

    const std::string out = server.process.output();
    auto control = std::find_if(out.begin(), out.end(), [](char c) {
        return c != '\n' && (static_cast<unsigned char>(c) < 0x20 || c == 0x7f);
    });
    EXPECT_EQ(control, out.end()) << "a control character at " << (control - out.begin()) << "\n" << out;
    EXPECT_EQ(out.find("\nserver -> {\"type\":\"forged\""), std::string::npos) << out;
    EXPECT_NE(out.find(R"(agent -> not json\x1b[2J\x0aserver -> forged \xe2\x80\xaetxt.exe)"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("\u202e"), std::string::npos) << out;  // a right-to-left override never reaches the terminal
    EXPECT_NE(out.find(R"("enrollment_code":"\x1b]0;owned\x07")"), std::string::npos) << out;
    EXPECT_EQ(out.find("secret-token"), std::string::npos);
    EXPECT_EQ(out.find(device->device_token), std::string::npos);

    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("agent -> (\\{[^\\n]*-end[^\\n]*)\\n"))) << out;
    auto shown = wire::parse(m[1].str());
    ASSERT_TRUE(shown.ok()) << m[1];
    EXPECT_EQ(testing::text_of(*shown, "type"), "hello");
    EXPECT_EQ(testing::text_of(*shown, "agent_version"), genuine.agent_version);
    EXPECT_EQ(testing::text_of(*shown, "device_token"), "(not shown)");
}

}  // namespace
}  // namespace tarq
