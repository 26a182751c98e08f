// Who may steer the agents through the test server: the operator socket takes only the key of the page's address,
// an agent only the device token issued to its device at enrollment, and no agent upgrade carries an Origin. All
// through real connections to a hub on 127.0.0.1, and through the built tarq-test-server and tarq-agent.
#include <gtest/gtest.h>

#include <cctype>
#include <regex>

#include "../operations/daemon_fixture.hpp"
#include "config/config.hpp"
#include "hub_client.hpp"
#include "testing/local_user.hpp"
#include "testing/loopback_peer.hpp"
#include "testing/operator_hub.hpp"
#include "ws_test_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace tarq {
namespace {

using namespace std::chrono_literals;
// The longest a test waits for the hub to report its agents; the waits end sooner when the count
// is reached, so a generous value costs time only on failure.
constexpr auto kWait = 5s;

std::string key_of(const std::string& page_url) { return page_url.substr(page_url.find("#key=") + 5); }

// The same text with its last character changed.
std::string last_changed(std::string text) {
    // Length and alphabet stay as they were, so a check of form alone would still pass: "...f"
    // becomes "...0" and "...0" becomes "...1". The text must not be empty, since back() has no
    // meaning there.
    text.back() = text.back() == '0' ? '1' : '0';
    return text;
}


const std::string kClose = R"({"type":"remote_desktop_close","session_id":"s","reason":"operator_closed"})";

// The device ids of an "agents" frame, in order.
std::vector<std::string> listed(const wire::Value& agents_frame) {
    // The frame must be one that has an "agents" array, as the lookup is dereferenced without a
    // check. Duplicates are kept, so comparing the result with a one-element vector also proves
    // that a device is listed once.
    std::vector<std::string> ids;
    for (const auto& a : agents_frame.find("agents")->as_array()) ids.push_back(testing::text_of(a, "device_id"));
    return ids;
}

// A hub on a port of its own, and everything it logs, for one test. GoogleTest builds the fixture
// anew for each test, so the exact counts of log lines the tests expect start from zero.
struct OperatorAccess : ::testing::Test {
    OperatorAccess() {
        testing::OperatorHub::Options options;
        // The callback holds the fixture's address and may run while the test's own thread reads
        // the log, hence the lock here and in log_lines_with.
        options.log = [this](const std::string& direction, const std::string& text) {
            std::lock_guard lock(log_mutex);
            log.push_back(direction + " " + text);
        };
        hub = std::make_unique<testing::OperatorHub>(std::move(options));
    }
    uint16_t port() const { return testing::port_of(hub->url()); }
    std::string agent_url() const { return "ws" + hub->url().substr(4) + "/api/agents/connect"; }
    // Each call redeems the code anew and so gives another device. A failed enrollment is recorded
    // with EXPECT, because ASSERT cannot be used in a function that returns a value; the caller
    // then goes on with empty strings.
    testing::Enrolled enrolled() {
        auto device = testing::enroll_at(port());
        EXPECT_TRUE(device);
        return device.value_or(testing::Enrolled{});
    }
    // A scripted agent that sent `hello_text` and got its first answer: "welcome" or "rejected".
    std::pair<std::unique_ptr<testing::WsTestClient>, std::string> greet(const std::string& hello_text) {
        // The client is handed to the caller together with the answer, because the connection
        // lasts only as long as this object: a test that wants the device to stay connected must
        // keep the pointer.
        auto a = std::make_unique<testing::WsTestClient>(agent_url());
        EXPECT_TRUE(a->connected());
        a->send(hello_text);
        auto answer = a->next_of_type("");
        // Silence becomes "(nothing)", which equals neither expected answer, so the caller's
        // comparison fails with a readable value instead of reading an absent frame.
        return {std::move(a), answer ? testing::text_of(*answer, "type") : "(nothing)"};
    }
    // Counts lines, not occurrences: a line that holds the text twice adds one. The direction is
    // part of the line and is searched too.
    size_t log_lines_with(const std::string& text) {
        std::lock_guard lock(log_mutex);
        return static_cast<size_t>(std::count_if(log.begin(), log.end(),
                                                 [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }

    std::mutex log_mutex;
    std::vector<std::string> log;
    // Declared after the mutex and the log, so it is destroyed before them: its log callback uses
    // both and may still run while the hub shuts down.
    std::unique_ptr<testing::OperatorHub> hub;
};

// Tries the upgrade with wrong and right keys and origins as raw requests, then drives one order
// from a page to an agent to show that an admitted socket really works.
TEST_F(OperatorAccess, OperatorSocketTakesOnlyTheKeyOfThePageAddress) {
    const std::string page = hub->page_url();
    EXPECT_TRUE(std::regex_match(page, std::regex(R"(http://127\.0\.0\.1:[0-9]+/#key=[0-9a-f]{64})"))) << page;
    const std::string key = key_of(page);
    // This second hub lives only until the end of the statement; its key is copied out first and
    // stays usable as a well-formed key that belongs to another server.
    const std::string other_key = key_of(testing::OperatorHub(testing::OperatorHub::Options{}).page_url());
    EXPECT_NE(key, other_key) << "each server draws its own key";

    const auto device = enrolled();
    // The agent stays connected through all the cases, so that the list an admitted socket
    // receives has a device id to look for, and a refusal has one it could give away.
    auto a = greet(testing::hello(device)).first;
    // Without this wait the first admitted case could be answered with a list that does not yet
    // hold the device.
    ASSERT_TRUE(hub->wait_agents(1, kWait));
    const std::string own = "http://127.0.0.1:" + std::to_string(port());
    std::string upper = key;
    // The cast to unsigned char is what toupper requires of a plain char. Digits stay as they are;
    // only the letters a to f change.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // An empty origin sends no Origin header at all. Ten of the cases are refused, eight for the
    // key and two for the origin, which matters for the log count at the end.
    struct Case {
        std::string what, target, origin;
        bool admitted;
    } cases[] = {
        {"no key", "/operator", "", false},
        {"an empty key", "/operator?key=", "", false},
        {"the key cut short", "/operator?key=" + key.substr(0, key.size() - 1), "", false},
        {"the key and more", "/operator?key=" + key + "0", "", false},
        {"its last digit changed", "/operator?key=" + last_changed(key), "", false},
        {"the key in capitals", "/operator?key=" + upper, "", false},
        {"another server's key", "/operator?key=" + other_key, "", false},
        {"the key under another name", "/operator?token=" + key, "", false},
        {"the key from another origin", "/operator?key=" + key, "http://evil.example", false},
        {"the key from another port of this host", "/operator?key=" + key,
         "http://127.0.0.1:" + std::to_string(port() + 1), false},
        {"the key, no origin", "/operator?key=" + key, "", true},
        {"the key among other parameters", "/operator?view=1&key=" + key + "&x=", own, true},
        {"the key from the page's origin", "/operator?key=" + key, own, true},
        {"the key from the page's origin by name", "/operator?key=" + key,
         "http://localhost:" + std::to_string(port()), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An admitted socket stays open, so the read ends only once a second passes with nothing
        // arriving; the timeout is what finishes these cases.
        std::string got = testing::raw_exchange(port(), testing::upgrade_request(port(), c.target, c.origin), 1s);
        if (c.admitted) {
            EXPECT_TRUE(got.starts_with("HTTP/1.1 101")) << got.substr(0, 200);
            // The first list follows the 101 answer on the same connection. Frames from a server
            // are not masked in WebSocket, so the JSON can be found in the raw bytes without
            // decoding them.
            EXPECT_NE(got.find("\"device_id\":\"" + device.device_id + "\""), std::string::npos) << got;
        } else {
            EXPECT_TRUE(got.starts_with("HTTP/1.1 403")) << got.substr(0, 200);
            // A refusal must not name a connected device either, not even in the body of the
            // answer.
            EXPECT_EQ(got.find(device.device_id), std::string::npos) << got;
        }
    }
    // A client of this library is refused the same way, and one with the page's key is served.
    EXPECT_FALSE(testing::WsTestClient("ws" + hub->url().substr(4) + "/operator").connected());
    testing::WsTestClient operator_page(testing::operator_socket_url(page));
    ASSERT_TRUE(operator_page.connected());
    ASSERT_TRUE(operator_page.next_of_type("agents"));
    // The order goes from the page through the hub to the scripted agent, which waits for it on
    // the next line.
    operator_page.send(testing::send_frame(device.device_id, kClose));
    EXPECT_TRUE(a->next_of_type("remote_desktop_close"));

    // Eight cases with a missing or wrong key and the library client without one make nine. The
    // two cases with the right key but a foreign origin are not counted under this text.
    EXPECT_EQ(log_lines_with("operator connection refused: not the key"), 9u);
    // The full key was in the target of several requests above, refused and admitted, so this
    // covers both paths.
    EXPECT_EQ(log_lines_with(key), 0u) << "the key never shows in the log";
}

// What the server answers `request` on a connection of the local user's own (nobody, when the tests run as root):
// its answer's head, or none when the child could not run.
std::optional<std::string> exchange_as_local_user(uint16_t port, const std::string& request) {
    // The exchange runs in a child process, where a failed GoogleTest assertion would not reach
    // the parent. Failures therefore come back as text such as "(no connection)", which matches no
    // expected status line.
    return testing::output_as_user([&] {
        // The socket has to be opened inside the child: it belongs to the account that creates it,
        // and one inherited from the parent would still count as the parent's.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::string("(no connection)");
        if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return std::string("(not written)");
        std::string got;
        char buf[4096];
        pollfd p{fd, POLLIN, 0};
        // Stops at the end of the head, since a connection that was upgraded stays open and would
        // never reach end of file. Each wait for more bytes is limited to ten seconds.
        while (got.find("\r\n\r\n") == std::string::npos && ::poll(&p, 1, 10000) == 1) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        ::close(fd);
        // May hold bytes past the head when one read brought both, so callers compare only how it
        // starts.
        return got;
    });
}

// The kernel's table names the account of each socket: the client's end of a connection is told from the server's,
// an IPv4 connection of an IPv6 socket is found by its mapped address, and only an open connection counts.
TEST(LoopbackPeer, TheClientsSocketOfAnOpenConnectionNamesItsAccount) {
    // The rows below imitate the kernel's TCP tables for IPv4 and IPv6. That allows accounts and
    // states to be tested that a real connection in this process could not show.
    const std::string header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
                               "timeout inode\n";
    const std::string v6_header = "  sl  local_address                         remote_address                        "
                                  "st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    // 127.0.0.1:40000 (client) and 127.0.0.1:8080 (server): 0100007F:9C40 and 0100007F:1F90.
    const std::string server_row = "   0: 0100007F:1F90 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0 "
                                   "       0 11 1 0 20 4 0 10 -1\n";
    // The client's end has the client's address in the local column, the server's end in the
    // remote one. Both rows describe the same connection, but only this one carries the client's
    // uid, 1001.
    const std::string client_row = "   1: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1001 "
                                   "       0 12 1 0 20 4 0 10 -1\n";
    // State 06 instead of 01: the connection is no longer open, and the row shows uid 0 whoever
    // owned it. Taking it at its word would pass a closed client off as root.
    const std::string closed_row = "   1: 0100007F:9C40 0100007F:1F90 06 00000000:00000000 03:00000000 00000000     0 "
                                   "       0 0 3 0\n";
    const std::string mapped_row = "   0: 0000000000000000FFFF00000100007F:9C40 0000000000000000FFFF00000100007F:1F90 01 "
                                   "00000000:00000000 00:00000000 00000000  1002        0 13 1 0 20 4 0 10 -1\n";
    // The same byte order for ::1: the last four bytes, 00000001, appear as 01000000.
    const std::string v6_row = "   0: 00000000000000000000000001000000:9C40 00000000000000000000000001000000:1F90 01 "
                               "00000000:00000000 00:00000000 00000000  1003        0 14 1 0 20 4 0 10 -1\n";
    struct Case {
        std::string what, tcp, tcp6, client, server;
        // Absence needs a value of its own, since uid 0 is root and could not stand for "not
        // found".
        std::optional<uid_t> want;
    } cases[] = {
        {"the client's row, not the server's", header + server_row + client_row, v6_header, "127.0.0.1", "127.0.0.1",
         1001},
        {"the server's row alone", header + server_row, v6_header, "127.0.0.1", "127.0.0.1", std::nullopt},
        {"a connection the client closed (listed as root's)", header + server_row + closed_row, v6_header,
         "127.0.0.1", "127.0.0.1", std::nullopt},
        {"an IPv6 socket's connection to an IPv4 address", header + server_row, v6_header + mapped_row, "127.0.0.1",
         "127.0.0.1", 1002},
        {"an IPv6 connection", header, v6_header + v6_row, "::1", "::1", 1003},
        {"not an address", header + client_row, v6_header, "localhost", "127.0.0.1", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(testing::client_uid_in(c.tcp, c.tcp6, c.client, 40000, c.server, 8080), c.want) << c.what;

    // A real connection of this process's own.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so bind lets the kernel choose a free one. getsockname then writes the
    // chosen port back into this same structure, which connect uses as its target.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
    // The kernel completes the handshake for a listening socket by itself, so the connect below
    // succeeds and the connection is open although nothing here calls accept.
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    sockaddr_in mine{};
    // getsockname both reads and writes the length, so it is set again to the size of the buffer
    // before the second use.
    len = sizeof mine;
    ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len), 0);
    // Ports in a sockaddr_in are in network byte order and are converted here. The expected
    // account is the effective uid, because that is the one a new socket gets.
    EXPECT_EQ(testing::loopback_client_uid("127.0.0.1", ntohs(mine.sin_port), "127.0.0.1", ntohs(addr.sin_port)),
              std::optional<uid_t>(::geteuid()));
    ::close(client);
    ::close(listener);
}

// Run as root, another account's socket is refused whatever key it presents, unless the server was told to take
// operators from that account too: the key a kept log shows is no use to anyone else.
TEST_F(OperatorAccess, AnotherAccountIsRefusedWithTheKeyUnlessTheServerTakesItsOperators) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root plays another account";
    const std::string request = testing::upgrade_request(port(), "/operator?key=" + key_of(hub->page_url()));
    auto refused = exchange_as_local_user(port(), request);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->starts_with("HTTP/1.1 403")) << refused->substr(0, 200);
    // The count is taken before any other request, so the one line can only come from the child's
    // attempt; it also proves that the refusal was for the account and not for the key.
    EXPECT_EQ(log_lines_with("operator connection refused: from the account \"nobody\" (uid " +
                             std::to_string(testing::local_user_uid()) + "), which this server takes no operator from"),
              1u);
    // This process's own socket, with the same key, is taken.
    EXPECT_TRUE(testing::raw_exchange(port(), request, 1s).starts_with("HTTP/1.1 101"));

    testing::OperatorHub::Options options;
    // A second hub is needed because the accounts are given with the options at construction; the
    // fixture's hub keeps its defaults.
    options.operator_uids = {testing::local_user_uid()};
    testing::OperatorHub also(std::move(options));
    // Port and key both come from the new hub: the key of the fixture's hub would be wrong here
    // and would hide whether the account is accepted.
    auto taken = exchange_as_local_user(testing::port_of(also.url()),
                                        testing::upgrade_request(testing::port_of(also.url()),
                                                                 "/operator?key=" + key_of(also.page_url())));
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken->starts_with("HTTP/1.1 101")) << taken->substr(0, 200);
    // The key stays a second factor for that account.
    auto keyless = exchange_as_local_user(testing::port_of(also.url()),
                                          testing::upgrade_request(testing::port_of(also.url()), "/operator?key=0"));
    ASSERT_TRUE(keyless);
    EXPECT_TRUE(keyless->starts_with("HTTP/1.1 403")) << keyless->substr(0, 200);
}

// An operator page watches from the start while wrong hellos are tried, so that a refused device
// that was listed even briefly would show up in the frames the page receives.
TEST_F(OperatorAccess, HelloNeedsTheTokenIssuedToItsDeviceAtEnrollment) {
    // Both enrollments send the same code and host name, so the differing ids and tokens checked
    // below are the server's doing.
    const auto a = enrolled(), b = enrolled();
    ASSERT_NE(a.device_id, b.device_id);
    ASSERT_NE(a.device_token, b.device_token);
    EXPECT_TRUE(std::regex_match(a.device_token, std::regex("[0-9a-f]{64}"))) << "a token nobody guesses";
    testing::WsTestClient page(testing::operator_socket_url(hub->page_url()));
    ASSERT_TRUE(page.next_of_type("agents"));

    // Each row is a readable hello with a wrong pairing of device and token. All of them must end
    // in the same log line, which is why the count below is the size of this array.
    struct Case {
        std::string what, device_id, token;
    } refused[] = {
        {"another device's token", a.device_id, b.device_token},
        {"no token", a.device_id, ""},
        {"its last digit changed", a.device_id, last_changed(a.device_token)},
        {"the token and more", a.device_id, a.device_token + "0"},
        {"the token cut short", a.device_id, a.device_token.substr(0, a.device_token.size() - 1)},
        {"a device never enrolled", "test-device-99", a.device_token},
        {"no device", "", ""},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        auto [conn, answer] = greet(testing::hello(c.device_id, c.token));
        EXPECT_EQ(answer, "rejected");
        EXPECT_TRUE(conn->wait_ended()) << "the server closes a refused connection";
    }
    // This hello lacks the token field altogether, unlike the "no token" row, which sends an empty
    // one. It fails when it is read, before any token is compared, and is logged under a different
    // line.
    auto [unreadable, answer] = greet(R"({"type":"hello","device_id":"x"})");
    EXPECT_EQ(answer, "rejected");
    EXPECT_TRUE(unreadable->wait_ended());
    EXPECT_EQ(log_lines_with("agent refused: not the device token issued to this device"), std::size(refused));
    EXPECT_EQ(log_lines_with("agent refused: hello does not read"), 1u);

    // The first list the page sees after its first is the genuine device's: no refused one was ever listed.
    auto genuine = greet(testing::hello(a));
    ASSERT_EQ(genuine.second, "welcome");
    auto agents = page.next_of_type("agents");
    ASSERT_TRUE(agents);
    // The comparison is with the whole list, so an extra entry from one of the refused hellos
    // would fail it.
    EXPECT_EQ(listed(*agents), std::vector<std::string>{a.device_id});
}

// The hub must name the sender by the connection a frame came on, not by the device id written
// inside the frame. Two enrolled devices are used, one of which claims to be the other.
TEST_F(OperatorAccess, OnlyAProvedConnectionSpeaksForItsDevice) {
    const auto a = enrolled(), b = enrolled();
    testing::WsTestClient page(testing::operator_socket_url(hub->page_url()));
    ASSERT_TRUE(page.next_of_type("agents"));
    auto first = greet(testing::hello(a)).first;
    // Each change of the list is awaited before the next step, so the page is known to have seen
    // this device before the second connection starts.
    ASSERT_TRUE(page.next_of_type("agents"));

    // Before its hello a connection speaks for nobody; after it, for the device it proved, whatever it claims.
    testing::WsTestClient other(agent_url());
    ASSERT_TRUE(other.connected());
    // The data is only a marker to recognise the frame by when it reaches the page; it is not a
    // picture.
    auto frame = [](const std::string& claimed, const std::string& data) {
        return AgentMessage{AgentMessage::RemoteDesktopFrame{claimed, "s", 8, 8, "jpeg", data, Envelope{}}}.to_json();
    };
    // Sent first on the same connection, so if the hub relayed it, it would reach the page ahead
    // of "CLAIMS-A" and the check of the data below would find it.
    other.send(frame(a.device_id, "BEFORE-HELLO"));
    other.send(testing::hello(b));
    ASSERT_TRUE(other.next_of_type("welcome"));
    ASSERT_TRUE(page.next_of_type("agents"));
    other.send(frame(a.device_id, "CLAIMS-A"));
    auto relayed = page.next_of_type("agent_message");
    ASSERT_TRUE(relayed);
    EXPECT_EQ(testing::text_of(*relayed->find("message"), "data_base64"), "CLAIMS-A") << "nothing before the hello";
    // The outer id is the hub's own statement and must be b's, although the message inside claims
    // a.
    EXPECT_EQ(testing::text_of(*relayed, "device_id"), b.device_id);
    // The counterpart: the same claim on a's own connection is reported as a's, so the outer id
    // does follow the connection.
    first->send(frame(a.device_id, "FROM-A"));
    relayed = page.next_of_type("agent_message");
    ASSERT_TRUE(relayed);
    EXPECT_EQ(testing::text_of(*relayed, "device_id"), a.device_id);
}

// Knowing a device id must not be enough to push a connected device out; the right token must be,
// since an agent that reconnects may arrive while its old connection still stands.
TEST_F(OperatorAccess, ASecondConnectionOfAConnectedDeviceReplacesItOnlyWithTheToken) {
    const auto a = enrolled();
    testing::WsTestClient page(testing::operator_socket_url(hub->page_url()));
    ASSERT_TRUE(page.next_of_type("agents"));
    auto first = greet(testing::hello(a)).first;
    ASSERT_TRUE(page.next_of_type("agents"));

    // An impostor that knows the device id only is refused; the device keeps its connection and its orders.
    auto [impostor, refusal] = greet(testing::hello(a.device_id, last_changed(a.device_token)));
    EXPECT_EQ(refusal, "rejected");
    EXPECT_TRUE(impostor->wait_ended());
    // Sent after the refusal, so it shows that the attempt did not redirect the device's orders.
    page.send(testing::send_frame(a.device_id, R"({"type":"remote_desktop_input","session_id":"s","events":[)"
                                      R"({"kind":"input_text","text":"typed secret"}]})"));
    EXPECT_TRUE(first->next_of_type("remote_desktop_input"));
    EXPECT_FALSE(impostor->next_of_type("remote_desktop_input", 300ms));

    // The device itself on a new connection takes over; the earlier one is closed and gets nothing more.
    auto [second, welcome] = greet(testing::hello(a));
    EXPECT_EQ(welcome, "welcome");
    // Waiting for the end of the old connection before sending the next order leaves no doubt
    // which connection should get it.
    EXPECT_TRUE(first->wait_ended());
    page.send(testing::send_frame(a.device_id, kClose));
    EXPECT_TRUE(second->next_of_type("remote_desktop_close"));
    EXPECT_FALSE(first->next_of_type("remote_desktop_close", 300ms));
    // Listed once, and still listed after the earlier connection went.
    ASSERT_TRUE(hub->wait_agents(1, kWait));
    // A newly opened page is sent the current list, while the older page may still have earlier
    // lists waiting to be read.
    testing::WsTestClient late(testing::operator_socket_url(hub->page_url()));
    auto agents = late.next_of_type("agents");
    ASSERT_TRUE(agents);
    EXPECT_EQ(listed(*agents), std::vector<std::string>{a.device_id});
}

TEST_F(OperatorAccess, AgentUpgradesThatCarryAnOriginAreRefused) {
    const std::string target = "/api/agents/connect";
    // The server's own origin is among them: the operator socket accepts it, but this path refuses
    // whatever the header says, even "null".
    const std::vector<std::string> origins = {"http://evil.example", "http://127.0.0.1:" + std::to_string(port()), "null"};
    for (const auto& origin : origins) {
        SCOPED_TRACE(origin);
        std::string got = testing::raw_exchange(port(), testing::upgrade_request(port(), target, origin), 1s);
        EXPECT_TRUE(got.starts_with("HTTP/1.1 403")) << got.substr(0, 200);
    }
    // The same request without the header is upgraded, so the refusals above are due to the header
    // alone. It adds no refusal to the count of three, one for each origin.
    std::string plain = testing::raw_exchange(port(), testing::upgrade_request(port(), target), 1s);
    EXPECT_TRUE(plain.starts_with("HTTP/1.1 101")) << plain.substr(0, 200);
    EXPECT_EQ(log_lines_with("agent connection refused: origin"), 3u);
}

// The built server and agent as `make run` starts them.
class TestServerAccess : public testing::DaemonFixture {};

// Repeats the main rules with the real programs: the address is taken from what the server prints,
// and the agent enrolls and runs with its own configuration file.
TEST_F(TestServerAccess, PrintedPageAddressOpensTheOperatorSocketAndOnlyIssuedTokensGreet) {
    const auto bin = std::filesystem::path(TARQ_BIN_DIR);
    testing::AgentProcess server(bin / "tarq-test-server", {"--heartbeat", "5"}, sandbox.dir() / "server.out");
    // The pattern below needs both printed lines complete to their newline, so reading after the
    // first could miss the page address.
    ASSERT_TRUE(server.wait_for_output("\n", 20s, 2)) << server.output();
    std::smatch m;
    // Kept in a variable because the match results point into this string and must not outlive it.
    const std::string printed = server.output();
    ASSERT_TRUE(std::regex_search(printed, m, std::regex(R"(listening on (\S+)\noperator page: (\S+)\n)"))) << printed;
    const std::string url = m[1], page = m[2];
    EXPECT_TRUE(page.starts_with(url + "/#key=")) << page;

    EXPECT_FALSE(testing::WsTestClient("ws" + url.substr(4) + "/operator").connected());
    testing::WsTestClient operator_page(testing::operator_socket_url(page));
    ASSERT_TRUE(operator_page.connected()) << server.output();
    ASSERT_TRUE(operator_page.next_of_type("agents"));

    // The agent enrolled at the server greets with its token and is listed.
    sandbox.fake_tool("sw_vers", "echo 14.4.1");
    {
        testing::AgentProcess enroll(
            testing::agent_binary(),
            {"enroll", "--server", url, "--code", "DEMO-CODE", "--config", config_path().string()},
            sandbox.dir() / "enroll.out");
        ASSERT_EQ(enroll.wait_exit(30s), 0) << enroll.output();
    }
    // The device id is known only from the file that enroll wrote, so it is read back for
    // comparison with the list and the server's output.
    auto enrolled = load_agent_config(config_path());
    ASSERT_TRUE(enrolled.ok());
    const std::string device_id = enrolled->device_id;
    agent = testing::start_run(config_path(), sandbox.dir() / "agent.out");
    auto agents = operator_page.next_of_type("agents", 30s);
    ASSERT_TRUE(agents) << agent->output() << server.output();
    EXPECT_EQ(listed(*agents), std::vector<std::string>{device_id});
    EXPECT_TRUE(server.wait_for_output(R"("type":"welcome","device_id":")" + device_id, 10s)) << server.output();
    agent.reset();
    // The agent's departure sends the page a new list. It is taken here, or the check below that
    // no list arrives would find this one.
    ASSERT_TRUE(operator_page.next_of_type("agents", 10s));

    // The same device with a token the server never issued is turned away, and the agent says why.
    AgentConfig forged = *enrolled;
    // Sixty-four hex digits like an issued token, so the refusal rests on the value and not on its
    // form.
    forged.device_token = SecretString("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    agent = testing::start_run(forged, config_path(), sandbox.dir() / "agent2.out");
    ASSERT_TRUE(agent);
    EXPECT_TRUE(agent->wait_for_output("server rejected this agent's credentials", 30s)) << agent->output();
    // Only after the server has logged the refusal does the absence of a new list mean anything;
    // checked earlier, the agent might simply not have connected yet.
    EXPECT_TRUE(server.wait_for_output("agent refused: not the device token", 10s)) << server.output();
    EXPECT_FALSE(operator_page.next_of_type("agents", 500ms)) << "never listed";
    // The server's output shows messages such as the welcome, and the genuine token passed through
    // it at enrollment and in the first agent's hello, so both are covered here.
    EXPECT_EQ(testing::count_of(server.output(), enrolled->device_token.reveal()), 0u) << "the token never shows";
}

}  // namespace
}  // namespace tarq
