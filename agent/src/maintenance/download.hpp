// Downloads whose content is checked against a SHA-256 the server sent: streamed to a private temporary file with a
// size cap, hashed as it arrives, and moved to its destination only once the digest matched. Shared by the package
// download and the self-update.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "tarq/error.hpp"

namespace tarq::download {

// The whole request, connection to last body byte.
inline constexpr auto kTotalTimeout = std::chrono::seconds(120);

// The error texts of one kind of download; each "{}" is the URL, the limit or the path.
struct Texts {
    std::string_view downloading;   // "downloading package from {}"
    std::string_view error_status;  // "package download returned an error status for {}"
    std::string_view reading_body;  // "reading package body"
    std::string_view too_large;     // "package is larger than {} bytes"
    std::string_view mismatch;      // "package sha256 mismatch: expected {}, got {}"
    std::string_view writing;       // "writing package to {}"
};

struct Request {
    std::string url;
    std::string sha256;  // as the server sent it
    std::filesystem::path dest;
    std::uint64_t max_bytes = 0;
    Texts texts;
    std::chrono::milliseconds timeout = kTotalTimeout;
};

// The process's temporary directory (paths::temp_dir).
std::filesystem::path temp_dir();

// Lower-case hexadecimal of a digest.
std::string hex(std::string_view bytes);

// Same length and equal once ASCII upper-case letters are folded.
bool digest_matches(std::string_view expected, std::string_view actual);

// Blocking: downloads `request.url` into `request.dest` (replacing it) when its SHA-256 matches; on any failure
// nothing is left at `dest` from this download and the temporary file is gone.
Status fetch_verified(const Request& request);

}  // namespace tarq::download
