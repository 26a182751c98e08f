// The choice of STUN server among those a request lists: real binding requests to servers on 127.0.0.1 that
// answer, stay silent, or are not there at all.
#include "remote_desktop/webrtc_stun.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "common/runtime.hpp"
#include "fake_stun.hpp"
#include "testing/sandbox.hpp"

namespace tarq::webrtc {
namespace {

using namespace std::chrono_literals;
using testing_rd::FakeStunServer;

TEST(StunAddressTest, HostAndPortOfEachForm) {
    struct Case {
        std::string uri;
        std::optional<std::pair<std::string, std::string>> want;
    };
    const Case cases[] = {
        {"stun://stun.example.org:19302", {{"stun.example.org", "19302"}}},
        {"stun://127.0.0.1", {{"127.0.0.1", "3478"}}},
        {"stun://[2001:db8::1]:3479", {{"2001:db8::1", "3479"}}},
        {"stun://[2001:db8::1]", {{"2001:db8::1", "3478"}}},
        {"stuns://stun.example.org:5349", std::nullopt},  // over TLS: no binding request over UDP can ask it
        {"stun://:3478", std::nullopt},
        {"stun://[2001:db8::1", std::nullopt},
        {"turn://u:p@127.0.0.1:3478", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = stun_address(c.uri);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.uri;
        if (got) {
            EXPECT_EQ(got->host, c.want->first) << c.uri;
            EXPECT_EQ(got->port, c.want->second) << c.uri;
        }
    }
}

// A UDP port with nothing bound: the ICMP answer refuses the request at once.
std::string closed_port_url() {
    uint16_t port = 0;
    {
        FakeStunServer gone(false);
        port = gone.port();
    }
    return "stun://127.0.0.1:" + std::to_string(port);
}

std::string uri_of(const FakeStunServer& s) { return "stun://127.0.0.1:" + std::to_string(s.port()); }

TEST(FirstAnsweringStunTest, TheFirstListedThatAnswersIsTaken) {
    auto rt = std::move(runtime::Runtime::build(2).value());
    FakeStunServer a(true), b(true), silent(false);
    const std::string closed = closed_port_url();
    struct Case {
        const char* what;
        std::vector<std::string> uris;
        std::optional<size_t> want;
    };
    const Case cases[] = {
        {"blocked first host", {uri_of(silent), uri_of(a)}, 1},
        {"both answer: list order wins", {uri_of(a), uri_of(b)}, 0},
        {"nothing on the first port", {closed, uri_of(b)}, 1},
        // A label longer than a name may hold is refused without asking any name server.
        {"first name does not resolve", {"stun://" + std::string(70, 'a') + ".invalid:3478", uri_of(a)}, 1},
        {"not a STUN URI first", {"stuns://127.0.0.1:5349", uri_of(a)}, 1},
        {"none answers", {uri_of(silent), closed}, std::nullopt},
        {"empty list", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        auto picked = boost::asio::co_spawn(rt->executor(), first_answering_stun(c.uris, 2s), boost::asio::use_future);
        ASSERT_EQ(picked.wait_for(20s), std::future_status::ready) << c.what;
        EXPECT_EQ(picked.get(), c.want) << c.what;
        // Settled as soon as the answer is known: a silent server listed after the chosen one is not waited for.
        if (c.want == 0u) {
            EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms) << c.what;
        }
    }
    EXPECT_GE(silent.requests(), 2u) << "a silent server is asked again before the deadline";
}

constexpr const char* kBehindSilentNameServer = "TARQ_STUN_TEST_BEHIND_A_SILENT_NAME_SERVER";

// Runs this test executable again on `gtest_filter` in namespaces of its own (user, mount, network), where loopback
// is the only network and /etc/resolv.conf names a server on it; none where this account may not make them.
std::optional<int> rerun_behind_a_silent_name_server(const std::string& gtest_filter) {
    if (std::system("unshare -Urmn true 2>/dev/null") != 0) return std::nullopt;
    testing::Sandbox box;
    const auto conf = box.dir() / "resolv.conf";
    testing::write_file(conf, "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n");
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string ip = std::filesystem::exists("/usr/sbin/ip") ? "/usr/sbin/ip" : "ip";
    const std::string script = ip + " link set lo up && mount --bind '" + conf.string() + "' /etc/resolv.conf && exec env " +
                               kBehindSilentNameServer + "=1 '" + self + "' --gtest_filter=" + gtest_filter;
    return std::system(("unshare -Urmn sh -c \"" + script + "\"").c_str());
}

// Under load the machine's name server can be slow to say a name does not exist; a lookup of one listed first must
// not keep the probe of a literal address listed after it from being made before the deadline.
TEST(FirstAnsweringStunTest, ANameSlowToLookUpHoldsUpNoProbeListedAfterIt) {
    if (std::getenv(kBehindSilentNameServer) == nullptr) {
        auto status = rerun_behind_a_silent_name_server("FirstAnsweringStunTest.ANameSlowToLookUpHoldsUpNoProbeListedAfterIt");
        if (!status) GTEST_SKIP() << "this account may not make user, mount and network namespaces";
        EXPECT_EQ(*status, 0);
        return;
    }
    // Bound, never read: every lookup of a name waits out its five seconds.
    boost::asio::io_context io;
    boost::asio::ip::udp::socket silent_name_server(
        io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 53));
    auto rt = std::move(runtime::Runtime::build(2).value());
    FakeStunServer a(true), b(true);
    struct Case {
        const char* what;
        std::vector<std::string> uris;
        std::optional<size_t> want;
    };
    const Case cases[] = {
        {"a literal address after a slow name", {"stun://slow-to-look-up.test:3478", uri_of(a)}, 1},
        {"two slow names before a literal address",
         {"stun://slow-one.test:3478", "stun://slow-two.test", uri_of(b)}, 2},
    };
    for (const auto& c : cases) {
        auto picked = boost::asio::co_spawn(rt->executor(), first_answering_stun(c.uris, 2s), boost::asio::use_future);
        ASSERT_EQ(picked.wait_for(20s), std::future_status::ready) << c.what;
        EXPECT_EQ(picked.get(), c.want) << c.what;
    }
}

}  // namespace
}  // namespace tarq::webrtc
