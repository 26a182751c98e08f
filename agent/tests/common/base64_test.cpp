#include "common/base64.hpp"

#include <gtest/gtest.h>

namespace tarq::base64 {
namespace {

TEST(Base64, RoundTripsEveryLengthAndByte) {
    std::string bytes;
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(*decode(encode(bytes)), bytes) << i;
        EXPECT_EQ(decoded_size(encode(bytes)), bytes.size());
        bytes += static_cast<char>(i * 37);
    }
    EXPECT_EQ(encode("ab?>"), "YWI/Pg==");
}

TEST(Base64, DecodingIsStrict) {
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"YWJ", "invalid base64 length 3"},
        {"YW Jj", "invalid base64 length 5"},
        {"YWJj\n===", "invalid base64 symbol at offset 4"},
        {"YW=j", "invalid base64 padding"},
        {"====", "invalid base64 padding"},
        {"YWI-", "invalid base64 symbol at offset 3"},
        {"YWJ=", "invalid base64 trailing bits"},  // "ab" is YWI=
        {"YR==", "invalid base64 trailing bits"},  // "a" is YQ==
    };
    for (const auto& [text, error] : bad) {
        auto r = decode(text);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error().message(), error) << text;
    }
    EXPECT_EQ(*decode(""), "");
    EXPECT_EQ(*decode("YQ=="), "a");
}

}  // namespace
}  // namespace tarq::base64
