// Package deployment: download and verify the package the server names. This platform has no installer step, so a
// verified download still ends in an error, and the package is removed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarq/error.hpp"

namespace tarq::package_install {

// The largest package accepted; a longer body fails the download.
inline constexpr std::uint64_t kMaxPackageBytes = 4ull << 30;

// Downloads the package into the temporary directory (readable by its owner only) and checks its SHA-256; every
// outcome is an error, the last one "package deployment is only implemented for the Windows agent today", after
// which the verified package is removed. `args` are not used here.
boost::asio::awaitable<Status> download_package(std::string url, std::string sha256, std::vector<std::string> args);

// The same with the size limit handed in (tests).
boost::asio::awaitable<Status> download_package(std::string url, std::string sha256, std::uint64_t max_bytes);

// "tarq-package-{uuid}-{name}", the name taken from the URL's last path segment, sanitized, else "package.bin".
std::string download_path(std::string_view url);

// Each character other than an ASCII letter, digit, "-", "." or "_" becomes one "_".
std::string sanitize_file_name(std::string_view text);

}  // namespace tarq::package_install
