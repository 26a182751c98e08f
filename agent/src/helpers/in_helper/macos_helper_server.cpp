// The desktop helper server: the `macos-desktop-helper` role.
#include "helpers/in_helper/macos_helper_server.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sys/stat.h>
#include <unistd.h>
#include <variant>

#include "helpers/macos_helper_channel.hpp"
#include "helpers/macos_helper_log_target.hpp"
#include "logging/logging.hpp"
#include "platform/clipboard.hpp"
#include "platform/macos.hpp"

namespace tarq::macos_helper {
namespace {

namespace asio = boost::asio;
using Acceptor = asio::local::stream_protocol::acceptor;

// A folder on the way to the socket must not let another account swap the socket, or the folder holding it, for an
// entry of its own between the bind and a client's connect: it belongs to root or this account, and no one else may
// write in it.
Status check_socket_folder(const std::filesystem::path& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return Error::from_errno(errno).context(folder.string());
    if (!S_ISDIR(st.st_mode)) return Error(folder.string() + " is not a folder");
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return Error(folder.string() + " belongs to another account (uid " + std::to_string(st.st_uid) + ")");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return Error("other accounts may replace what " + folder.string() + " holds (it is writable by them)");
    return {};
}

// The listening socket at `path`, usable by its owner only from the moment it exists (made under a umask that
// leaves the owner alone; the path is never changed through a link), and still this account's own socket once bound.
Result<Acceptor> bind_helper_socket(const asio::any_io_executor& ex, const std::filesystem::path& path) {
    const std::string context = "binding helper socket at " + path.string();
    TARQ_TRY(check_socket_folder(path.parent_path().parent_path()).context(context));
    TARQ_TRY(check_socket_folder(path.parent_path()).context(context));
    ::unlink(path.c_str());
    Acceptor acceptor(ex);
    boost::system::error_code ec;
    acceptor.open(asio::local::stream_protocol(), ec);
    if (!ec) {
        const mode_t kept_mask = ::umask(0177);
        acceptor.bind(asio::local::stream_protocol::endpoint(path.string()), ec);
        ::umask(kept_mask);
    }
    if (ec) return socket_error(ec).context(context);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Error::from_errno(errno).context(context);
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return Error("the entry at the path is not this account's own socket any more").context(context);
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return socket_error(ec).context(context);
    return acceptor;
}

asio::awaitable<Status> write_helper_response(HelperSocket& socket, const HelperResponse& response) {
    std::string json;
    json.reserve(128);
    response.serialize(json);
    auto written = co_await write_line(socket, std::move(json));
    if (!written.ok()) co_return std::move(written).error().context("writing helper response");
    co_return Status{};
}

void end_connection(HelperSocket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(asio::socket_base::shutdown_send, ignored);
    socket.close(ignored);
}

enum class Served { ended, shutdown };

// Serves one connection until its end of stream or a `shutdown`; an error ends the role.
asio::awaitable<Result<Served>> serve_connection(HelperSocket& socket, platform::DesktopPermissions& permissions) {
    LineReader lines(socket);
    for (;;) {
        auto line = co_await lines.next();
        if (!line.ok()) {
            end_connection(socket);
            co_return std::move(line).error().context("reading helper request");
        }
        if (!line->has_value()) {
            end_connection(socket);
            co_return Served::ended;
        }
        const std::string& text = **line;
        if (text.find_first_not_of(" \t\r\n\f\v") == std::string::npos) continue;
        auto request = HelperRequest::deserialize(text);
        bool shutdown = false;
        HelperResponse response;
        if (!request.ok()) {
            response.kind = HelperResponse::Error{"invalid request: " + request.error().message()};
        } else {
            shutdown = request->get<HelperRequest::Shutdown>() != nullptr;
            response = handle_request(*request, permissions);
            // The kind only: a clipboard's text stays out of a log that every local user can read.
            TARQ_DEBUG(kTarget, "answered helper request",
                       {"request", std::visit([](const auto& k) { return std::decay_t<decltype(k)>::wire_name; },
                                              request->kind)});
        }
        auto written = co_await write_helper_response(socket, response);
        if (!written.ok()) co_return std::move(written).error();
        if (shutdown) {
            end_connection(socket);
            co_return Served::shutdown;
        }
    }
}

}  // namespace

HelperResponse handle_request(const HelperRequest& request, platform::DesktopPermissions& permissions) {
    using R = HelperResponse;
    if (request.get<HelperRequest::ListDisplays>()) return R{R::Displays{}};
    if (const auto* set = request.get<HelperRequest::ClipboardSet>()) {
        auto done = clipboard::set_text(set->text);
        if (!done.ok()) return R{R::Error{done.error().outermost()}};
        return R{R::Ack{}};
    }
    if (request.get<HelperRequest::ClipboardGet>()) {
        auto text = clipboard::get_text();
        if (!text.ok()) return R{R::Error{text.error().outermost()}};
        return R{R::Clipboard{std::move(*text)}};
    }
    if (request.get<HelperRequest::QueryPermissions>()) {
        PermissionState state;
        state.screen_recording = permissions.screen_recording();
        state.display_count = state.screen_recording ? permissions.display_count() : 0;
        state.accessibility = permissions.accessibility();
        state.input_monitoring = state.accessibility;
        return R{R::Permissions{state}};
    }
    // Session, display and input requests are acknowledged without acting on them; so is `shutdown`.
    return R{R::Ack{}};
}

asio::awaitable<Status> run_desktop_helper() { co_return co_await run_desktop_helper(platform::desktop_permissions()); }

asio::awaitable<Status> run_desktop_helper(platform::DesktopPermissions& permissions) {
    auto activity = platform::macos::begin_app_nap_suppression(std::string(kAppNapReason));
    const auto path = socket_path(::geteuid());
    auto executor = co_await asio::this_coro::executor;
    auto bound = bind_helper_socket(executor, path);
    if (!bound.ok()) co_return std::move(bound).error();
    Acceptor acceptor = std::move(*bound);
    TARQ_INFO(kTarget, "macOS desktop helper listening", {"socket", path});

    for (;;) {
        HelperSocket socket(executor);
        boost::system::error_code ec;
        co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
        if (ec) co_return socket_error(ec).context("accepting helper connection");
        auto served = co_await serve_connection(socket, permissions);
        if (!served.ok()) co_return std::move(served).error();
        if (*served == Served::shutdown) {
            ::unlink(path.c_str());
            co_return Status{};
        }
    }
}

}  // namespace tarq::macos_helper
