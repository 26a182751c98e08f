// The desktop helper server: the `macos-desktop-helper` role.
#include "helpers/macos_helper.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sys/stat.h>
#include <unistd.h>
#include <variant>

#include "platform/clipboard.hpp"
#include "logging/logging.hpp"
#include "helpers/macos_helper_lines.hpp"
#include "common/paths.hpp"
#include "helpers/macos_helper_log_target.hpp"

namespace tarq::macos_helper {
namespace {

namespace asio = boost::asio;
using Acceptor = asio::local::stream_protocol::acceptor;

// The listening socket at `path`, usable by its owner only before any client can connect: the mode is set between
// bind and listen, and a connect before listen is refused.
Result<Acceptor> bind_helper_socket(const asio::any_io_executor& ex, const std::filesystem::path& path) {
    // The steps share `ec`, and each runs only while it is clear, so the first failure skips the
    // rest and is the one reported. On failure the acceptor closes as it goes out of scope, but a
    // socket file already bound stays on disk until the next start unlinks it.
    Acceptor acceptor(ex);
    boost::system::error_code ec;
    acceptor.open(asio::local::stream_protocol(), ec);
    if (!ec) acceptor.bind(asio::local::stream_protocol::endpoint(path.string()), ec);
    // `chmod` reports through `errno`, which is copied into `ec` so that it stops the chain like
    // the socket calls do.
    if (!ec && ::chmod(path.c_str(), 0600) != 0) ec.assign(errno, boost::system::system_category());
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return socket_error(ec).context("binding helper socket at " + path.string());
    return acceptor;
}

asio::awaitable<Status> write_helper_response(HelperSocket& socket, const HelperResponse& response) {
    std::string json;
    // Only a first allocation; longer responses grow the string.
    json.reserve(128);
    response.serialize(json);
    auto written = co_await write_line(socket, std::move(json));
    if (!written.ok()) co_return std::move(written).error().context("writing helper response");
    co_return Status{};
}

// Both errors are ignored because the client may already be gone, and the socket is finished with
// either way.
void end_connection(HelperSocket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(asio::socket_base::shutdown_send, ignored);
    socket.close(ignored);
}

// Tells the accept loop whether to wait for the next client or to finish the role with success.
enum class Served { ended, shutdown };

// Serves one connection until its end of stream or a `shutdown`; an error ends the role.
asio::awaitable<Result<Served>> serve_connection(HelperSocket& socket, platform::DesktopPermissions& permissions) {
    LineReader lines(socket);
    for (;;) {
        auto line = co_await lines.next();
        // A failed read is an error and ends the role; the end of the stream, tested next, is a
        // normal finish that lets the next client in.
        if (!line.ok()) {
            end_connection(socket);
            co_return std::move(line).error().context("reading helper request");
        }
        if (!line->has_value()) {
            end_connection(socket);
            co_return Served::ended;
        }
        const std::string& text = **line;
        // A blank line gets no response at all, so a client must not count on one for it.
        if (text.find_first_not_of(" \t\r\n\f\v") == std::string::npos) continue;
        auto request = HelperRequest::deserialize(text);
        bool shutdown = false;
        HelperResponse response;
        // A request that does not parse is answered with an error and the connection stays open
        // for the next line.
        if (!request.ok()) {
            response.kind = HelperResponse::Error{"invalid request: " + request.error().message()};
        } else {
            // Noted apart from the response, since a shutdown is answered with the same plain
            // acknowledgement as other requests.
            shutdown = request->get<HelperRequest::Shutdown>() != nullptr;
            response = handle_request(*request, permissions);
            // The kind only: a clipboard's text stays out of a log that every local user can read.
            TARQ_DEBUG(kTarget, "answered helper request",
                       {"request", std::visit([](const auto& k) { return std::decay_t<decltype(k)>::wire_name; },
                                              request->kind)});
        }
        // Written before the next line is read, so responses keep the order of their requests, and
        // a shutdown is acknowledged before the connection closes.
        auto written = co_await write_helper_response(socket, response);
        if (!written.ok()) co_return std::move(written).error();
        if (shutdown) {
            end_connection(socket);
            co_return Served::shutdown;
        }
    }
}

}  // namespace

// Turns one request into exactly one response and runs to its end without awaiting. Clipboard
// failures come back as an error response carrying the outermost text only, so they do not end the
// connection.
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
        // The count is asked for only once screen recording is granted. A 0 can therefore mean a
        // missing permission as well as no display; `screen_recording` tells the two apart.
        state.display_count = state.screen_recording ? permissions.display_count() : 0;
        state.accessibility = permissions.accessibility();
        // Not queried on its own: it repeats the accessibility answer.
        state.input_monitoring = state.accessibility;
        return R{R::Permissions{state}};
    }
    // Session, display and input requests are acknowledged without acting on them; so is `shutdown`.
    return R{R::Ack{}};
}

asio::awaitable<Status> run_desktop_helper() { co_return co_await run_desktop_helper(platform::desktop_permissions()); }

// Serves one client at a time: the next accept waits until the current connection has ended, and
// clients arriving meanwhile wait in the listen backlog.
asio::awaitable<Status> run_desktop_helper(platform::DesktopPermissions& permissions) {
    // Kept in a local so that it lasts as long as this coroutine does.
    auto activity = platform::macos::begin_app_nap_suppression(std::string(kAppNapReason));
    // A socket file left by an earlier run would make the bind fail with the address in use, so it
    // is removed first. The result is ignored because usually there is nothing to remove.
    const auto path = paths::rooted(paths::kDesktopHelperSocket);
    ::unlink(path.c_str());
    auto executor = co_await asio::this_coro::executor;
    auto bound = bind_helper_socket(executor, path);
    if (!bound.ok()) co_return std::move(bound).error();
    Acceptor acceptor = std::move(*bound);
    TARQ_INFO(kTarget, "macOS desktop helper listening", {"socket", path});

    for (;;) {
        HelperSocket socket(executor);
        boost::system::error_code ec;
        co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
        // These two mean only that no connection was ready, so the loop tries again; another
        // accept error ends the role.
        if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
        if (ec) co_return socket_error(ec).context("accepting helper connection");
        auto served = co_await serve_connection(socket, permissions);
        if (!served.ok()) co_return std::move(served).error();
        // Only a requested shutdown removes the socket file; the error returns above leave it to
        // the unlink at the next start.
        if (*served == Served::shutdown) {
            ::unlink(path.c_str());
            co_return Status{};
        }
    }
}

}  // namespace tarq::macos_helper
