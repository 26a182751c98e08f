// Headless Chromium for the browser tests: the tests that need it run once per CI run, in the plain build, and
// where they may make one, inside a network namespace that holds only loopback.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace tarq::testing {

inline constexpr const char* kChromium = "/usr/bin/chromium";

// Why the browser test cannot run here (a sanitizer build, no Chromium), or none.
std::optional<std::string> browser_test_skip_reason();

// Where this process may make a network namespace (root, `unshare -n` works) and is not in one of ours yet: runs
// this test executable again inside a namespace that holds only loopback, on `gtest_filter`, and gives its exit
// status. None when the test is to run right here. The agent's WebRTC then gathers on 127.0.0.1 only when told so
// (TARQ_WEBRTC_ICE_ADDRESSES), as `make run` tells it.
std::optional<int> rerun_in_loopback_namespace(const std::string& gtest_filter);

// One headless Chromium showing `url`, with a fresh profile under `profile_dir`; killed with its helper processes
// when the object goes. WebRTC on loopback is allowed and its candidates carry addresses, not mDNS names.
class HeadlessChromium {
public:
    HeadlessChromium(const std::string& url, const std::filesystem::path& profile_dir);
    ~HeadlessChromium();
    HeadlessChromium(const HeadlessChromium&) = delete;
    HeadlessChromium& operator=(const HeadlessChromium&) = delete;

    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

}  // namespace tarq::testing
