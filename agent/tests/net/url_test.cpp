// The one reader of the server's URLs, as enrollment, the downloads and the session's WebSocket take them apart, and
// the join that gives each endpoint's address from the server's base URL.
#include "net/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>


namespace tarq {
namespace {

TEST(UrlRead, TakesEachPartApartOrSaysWhy) {
    struct Parts {
        std::string scheme;
        bool secure;
        std::string host, port, authority, target;
    };
    struct Case {
        std::string text;
        std::optional<Parts> want;  // none: refused with `error`
        std::string error;
    } cases[] = {
        {"wss://example.com:8443/base/api/agents/connect?x=1",
         Parts{"wss", true, "example.com", "8443", "example.com:8443", "/base/api/agents/connect?x=1"}},
        {"http://example.com", Parts{"http", false, "example.com", "80", "example.com", "/"}},
        {"https://example.com", Parts{"https", true, "example.com", "443", "example.com", "/"}},
        // A scheme is read in any letter case.
        {"HTTP://127.0.0.1:8080/x", Parts{"http", false, "127.0.0.1", "8080", "127.0.0.1:8080", "/x"}},
        {"HTTPS://host", Parts{"https", true, "host", "443", "host", "/"}},
        {"Ws://host/", Parts{"ws", false, "host", "80", "host", "/"}},
        // An empty port is the scheme's.
        {"http://host:/p", Parts{"http", false, "host", "80", "host:", "/p"}},
        // A query stays with the path, a fragment is nobody's but the reader's.
        {"http://host/p?q=1&r=/s#frag", Parts{"http", false, "host", "80", "host", "/p?q=1&r=/s"}},
        {"http://host?q=1", Parts{"http", false, "host", "80", "host", "/?q=1"}},
        {"http://host#frag", Parts{"http", false, "host", "80", "host", "/"}},
        // IPv6 literals, their brackets kept in the Host header alone.
        {"ws://[::1]/api/agents/connect", Parts{"ws", false, "::1", "80", "[::1]", "/api/agents/connect"}},
        {"https://[2001:db8::1]:8443/", Parts{"https", true, "2001:db8::1", "8443", "[2001:db8::1]:8443", "/"}},
        // User info names no host and goes into no header.
        {"http://user:secret@host:81/", Parts{"http", false, "host", "81", "host:81", "/"}},
        {"http://a@b@host/", Parts{"http", false, "host", "80", "host", "/"}},
        // Trailing slashes are the path's own: only a join strips them.
        {"http://host//", Parts{"http", false, "host", "80", "host", "//"}},
        // Any scheme is taken apart; each client refuses those it does not speak.
        {"ftp://host/f", Parts{"ftp", false, "host", "80", "host", "/f"}},
        {"not-a-url", std::nullopt, "relative URL without a base"},
        {"/api/agents/connect", std::nullopt, "relative URL without a base"},
        {"://host", std::nullopt, "relative URL without a base"},
        {"1http://host", std::nullopt, "relative URL without a base"},
        {"ws:///x", std::nullopt, "empty host"},
        {"http://user@/x", std::nullopt, "empty host"},
        {"http://:80/", std::nullopt, "empty host"},
        {"ws://h:99999/", std::nullopt, "invalid port number"},
        {"ws://h:8o/", std::nullopt, "invalid port number"},
        {"ws://h:000080/", std::nullopt, "invalid port number"},
        {"http://[::1/", std::nullopt, "invalid IPv6 address"},
        {"http://[::1]x/", std::nullopt, "invalid IPv6 address"},
        {"http://[::1]:x/", std::nullopt, "invalid port number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = url::read(c.text);
        if (!c.want) {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().chain_text(), c.error);
            continue;
        }
        ASSERT_TRUE(got.ok()) << got.error().chain_text();
        EXPECT_EQ(got->scheme, c.want->scheme);
        EXPECT_EQ(got->secure, c.want->secure);
        EXPECT_EQ(got->host, c.want->host);
        EXPECT_EQ(got->port, c.want->port);
        EXPECT_EQ(got->authority, c.want->authority);
        EXPECT_EQ(got->target, c.want->target);
    }
}

// The server's base URL as enrollment saved it, joined to an endpoint's path.
TEST(UrlJoin, TheEndpointGoesOnTheBasePathAheadOfItsQuery) {
    struct Case {
        std::string base, joined;
    } cases[] = {
        {"https://example.com:8443/base//", "https://example.com:8443/base/api/enrollment/redeem"},
        {"http://example.com", "http://example.com/api/enrollment/redeem"},
        {"HTTP://127.0.0.1:8080", "HTTP://127.0.0.1:8080/api/enrollment/redeem"},
        {"Https://host/", "Https://host/api/enrollment/redeem"},
        {"ws://host:1", "ws://host:1/api/enrollment/redeem"},
        {"wss://host/", "wss://host/api/enrollment/redeem"},
        {"http://host/base/?tenant=7", "http://host/base/api/enrollment/redeem?tenant=7"},
        {"http://host?tenant=7/", "http://host/api/enrollment/redeem?tenant=7/"},
        {"http://host/base#top", "http://host/base/api/enrollment/redeem#top"},
        {"http://[::1]:81//", "http://[::1]:81/api/enrollment/redeem"},
        {"http://user@host/", "http://user@host/api/enrollment/redeem"},
        // No slash of the authority's is taken for the path's.
        {"http:///", "http:///api/enrollment/redeem"},
        // Not a URL: the text with its trailing slashes gone, which the reader then refuses.
        {"not-a-url/", "not-a-url/api/enrollment/redeem"},
        {"", "/api/enrollment/redeem"},
        {"///", "/api/enrollment/redeem"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        EXPECT_EQ(url::join(c.base, "/api/enrollment/redeem"), c.joined);
    }
}

}  // namespace
}  // namespace tarq
