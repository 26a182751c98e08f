#include "enrollment/enrollment.hpp"

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "common/child_process.hpp"
#include "config/config.hpp"
#include "enrollment/enrollment_wire.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "platform/macos.hpp"
#include "common/text.hpp"
#include "tarq/utf8.hpp"

#ifdef __APPLE__
#include <sys/sysctl.h>
#endif

namespace tarq::enrollment {
namespace {

constexpr std::string_view kAgentVersion = TARQ_VERSION;

std::string display(const std::filesystem::path& path) { return utf8::decode_lossy(path.native()); }

std::string host_name() {
    long max = ::sysconf(_SC_HOST_NAME_MAX);
    std::vector<char> buf(static_cast<std::size_t>(std::max<long>(max, 255)) + 1, '\0');
    if (::gethostname(buf.data(), buf.size() - 1) != 0) return "unknown";
    std::string name(buf.data());  // up to the first NUL
    return utf8::valid(name) ? name : "unknown";
}

// The kernel's product version ("kern.osproductversion"); this build's stand-in reports what sw_vers reports.
std::string os_product_version() {
#ifdef __APPLE__
    char buf[256] = {};
    size_t len = sizeof buf - 1;
    if (::sysctlbyname("kern.osproductversion", buf, &len, nullptr, 0) != 0) return "unknown";
    std::string value(buf);
#else
    auto version = platform::macos::product_version_text();
    if (!version || version->empty()) return "unknown";
    std::string value = *version;
#endif
    return utf8::valid(value) ? value : "unknown";
}

std::string strip_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// "404 Not Found"; a status without a standard phrase as "599 <unknown status code>".
std::string status_text(const http_client::HttpResponse& response) {
    return fmt::format("{} {}", response.status,
                       response.reason.empty() ? std::string("<unknown status code>") : response.reason);
}

// The folders of the configuration path that do not exist yet, deepest first. The check before the POST creates them,
// as the save would; an enrollment that fails before its save takes them away again (those still empty).
class CreatedFolders {
public:
    explicit CreatedFolders(const std::filesystem::path& path) {
        std::error_code ec;
        for (auto dir = path.parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
            if (std::filesystem::symlink_status(dir, ec).type() != std::filesystem::file_type::not_found) break;
            folders_.push_back(dir);
        }
    }
    ~CreatedFolders() {
        for (const auto& dir : folders_) ::rmdir(dir.c_str());
    }
    CreatedFolders(const CreatedFolders&) = delete;
    CreatedFolders& operator=(const CreatedFolders&) = delete;
    // From the save on, the folders are the save's (they stay when it fails).
    void keep() { folders_.clear(); }

private:
    std::vector<std::filesystem::path> folders_;
};

}  // namespace

Status enroll_device(const EnrollOptions& options) {
    const auto path = options.config.value_or(default_config_path());
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        return Error(fmt::format("agent is already enrolled at {}. Use --config to override or remove the file to "
                                 "re-enroll.",
                                 display(path)));
    TARQ_TRY(platform::macos::require_screencapturekit_macos());
    // The code is spent by the POST: whatever would refuse the save afterwards refuses the enrollment now, when the
    // code can still be used once the directory is mended.
    CreatedFolders created(path);
    if (auto savable = check_config_savable(path); !savable.ok())
        return std::move(savable).error().context(fmt::format("saving config to {}", display(path)));

    const auto server_url = strip_trailing_slashes(options.server);
    const auto redeem_url = url::join(options.server, "/api/enrollment/redeem");
    const SupportMode mode = support_mode_from_option(options.support_mode);
    const auto body = write_redeem_request(RedeemRequest{
        .code = options.code,
        .hostname = host_name(),
        .os = OsFamily::Macos,
        .os_version = os_product_version(),
        .agent_version = std::string(kAgentVersion),
        .support_mode = std::string(to_text(mode)),
    });

    auto posted = http_client::post_json(redeem_url, body, options.timeout);
    if (!posted.ok()) return std::move(posted).error().context(fmt::format("POST {}", redeem_url));
    auto& response = *posted;
    if (response.status < 200 || response.status > 299) {
        const auto text = response.body_error ? std::string() : utf8::decode_lossy(response.body);
        return Error(fmt::format("enrollment failed: {} {}", status_text(response), text));
    }
    if (response.body_error) return std::move(*response.body_error).context("parsing enrollment response");
    auto redeemed = read_redeem_response(response.body);
    wipe(response.body);
    if (!redeemed.ok()) return std::move(redeemed).error().context("parsing enrollment response");

    AgentConfig config;
    config.server_url = server_url;
    config.device_id = redeemed->device_id;
    config.device_token = std::move(redeemed->device_token);
    config.agent_version = std::string(kAgentVersion);
    config.support_mode = mode;
    created.keep();
    if (auto saved = save_agent_config(config, path); !saved.ok())
        return std::move(saved).error().context(fmt::format("saving config to {}", display(path)));

    // The device id is the server's text: shown with its control characters escaped, as every outside text.
    std::fputs(fmt::format("enrolled as device {}\nconfig: {}\n\n", text::escaped(config.device_id),
                           text::escaped(display(path)))
                   .c_str(),
               stdout);
    std::fflush(stdout);
    return Ok{};
}

boost::asio::awaitable<Status> enroll_device(std::string server, std::string code,
                                             std::optional<std::filesystem::path> config, std::string support_mode) {
    // The only task on the runtime: its one exchange may hold this worker until the deadline.
    co_return enroll_device(EnrollOptions{.server = std::move(server),
                                          .code = std::move(code),
                                          .config = std::move(config),
                                          .support_mode = std::move(support_mode)});
}

}  // namespace tarq::enrollment
