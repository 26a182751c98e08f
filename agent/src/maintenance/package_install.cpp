#include "maintenance/package_install.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <unistd.h>

#include "common/text.hpp"
#include "logging/logging.hpp"
#include "maintenance/download.hpp"
#include "common/runtime.hpp"
#include "tarq/agent_message.hpp"

namespace tarq::package_install {
namespace {

constexpr std::string_view kTarget = "tarq_agent::package_install";
constexpr std::string_view kFallbackName = "package.bin";

constexpr download::Texts kTexts{
    .downloading = "downloading package from {}",
    .error_status = "package download returned an error status for {}",
    .reading_body = "reading package body",
    .too_large = "package is larger than the limit of {} bytes",
    .mismatch = "package sha256 mismatch: expected {}, got {}",
    .writing = "writing package to {}",
};

// The path of an absolute URL as a URL parser keeps it: without query and fragment, with the bytes that may not
// stand in a path percent-encoded. None when the text is not an absolute URL with a host.
std::optional<std::string> url_path(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    for (size_t i = 0; i < sep; ++i) {
        char c = url[i];
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!ok) return std::nullopt;
    }
    auto rest = url.substr(sep + 3);
    auto path_at = rest.find_first_of("/?#");
    if (rest.substr(0, path_at).empty()) return std::nullopt;
    if (path_at == std::string_view::npos || rest[path_at] != '/') return std::string("/");
    auto path = rest.substr(path_at);
    path = path.substr(0, path.find_first_of("?#"));
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}') {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0f];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string package_name(std::string_view url) {
    auto path = url_path(url);
    if (!path || path->empty() || (*path)[0] != '/') return std::string(kFallbackName);
    std::string candidate = path->substr(path->rfind('/') + 1);
    if (text::trim(candidate).empty() || candidate == "." || candidate == "..") return std::string(kFallbackName);
    std::string name = sanitize_file_name(text::trim(candidate));
    return name.empty() ? std::string(kFallbackName) : name;
}

std::string uuid_v4() {
    std::array<unsigned char, 16> b{};
    if (::getentropy(b.data(), b.size()) != 0) {
        // The system's random source does not fail in practice; a name that cannot collide still matters.
        static std::atomic<unsigned> counter{0};
        auto n = counter.fetch_add(1) ^ static_cast<unsigned>(::getpid());
        for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(n >> (8 * (i % 4)));
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    std::string h = download::hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace

std::string sanitize_file_name(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
        out += keep ? static_cast<char>(c) : '_';
        // One "_" per character: skip the continuation bytes of a multi-byte sequence.
        size_t len = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
        size_t step = 1;
        while (step < len && i + step < text.size() && (static_cast<unsigned char>(text[i + step]) & 0xc0) == 0x80)
            ++step;
        i += step;
    }
    return out;
}

std::string download_path(std::string_view url) { return "tarq-package-" + uuid_v4() + "-" + package_name(url); }

boost::asio::awaitable<Status> download_package(std::string url, std::string sha256, std::vector<std::string>) {
    auto task = download_package(std::move(url), std::move(sha256), kMaxPackageBytes);
    co_return co_await std::move(task);
}

boost::asio::awaitable<Status> download_package(std::string url, std::string sha256, std::uint64_t max_bytes) {
    download::Request request{.url = url,
                              .sha256 = std::move(sha256),
                              .dest = download::temp_dir() / download_path(url),
                              .max_bytes = max_bytes,
                              .texts = kTexts};
    auto fetching = runtime::spawn_blocking([&] { return download::fetch_verified(request); });
    Status fetched = co_await std::move(fetching);
    if (!fetched.ok()) co_return fetched;
    TARQ_INFO(kTarget, "downloaded and verified package", {"url", url}, {"path", request.dest});
    // This platform has no installer step. Once the install has run, whatever its outcome, the package is removed:
    // packages ordered again and again must not pile up in the temporary folder.
    Status installed = Error(std::string(AgentMessage::InstallPackageResult::unsupported_platform_error));
    auto removing = runtime::spawn_blocking([&]() -> Status {
        if (::unlink(request.dest.c_str()) != 0 && errno != ENOENT) return Error::from_errno(errno);
        return {};
    });
    Status removed = co_await std::move(removing);
    if (!removed.ok())
        TARQ_WARN(kTarget, "could not remove the package after its install", {"path", request.dest},
                  {"error", removed.error()});
    co_return installed;
}

}  // namespace tarq::package_install
