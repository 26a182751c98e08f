// The choice of STUN server among those a request lists: real binding requests to servers on 127.0.0.1 that
// answer, stay silent, or are not there at all.
#include "remote_desktop/webrtc_stun.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>

#include "common/runtime.hpp"
#include "fake_stun.hpp"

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
        {"first name does not resolve", {"stun://no-such-host.invalid:3478", uri_of(a)}, 1},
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

}  // namespace
}  // namespace tarq::webrtc
