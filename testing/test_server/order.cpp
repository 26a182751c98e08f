#include "testing/test_server/order.hpp"

#include <chrono>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "tarq/wire/json.hpp"
#include "testing/operator_hub.hpp"

namespace tarq::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The whole exchange, connection to the server's word that the order went on.
constexpr auto kDeadline = 10s;
constexpr size_t kMaxFrameBytes = 64u << 20;

struct PageAddress {
    std::string host, port, key;
};

// "http://127.0.0.1:PORT/#key=KEY", as the server printed it; none when the text is not such an address.
std::optional<PageAddress> read_page_address(const std::string& text) {
    constexpr std::string_view kScheme = "http://", kKey = "#key=";
    if (!text.starts_with(kScheme)) return std::nullopt;
    const auto authority_end = text.find('/', kScheme.size());
    const auto key_at = text.find(kKey);
    if (authority_end == std::string::npos || key_at == std::string::npos) return std::nullopt;
    const std::string authority = text.substr(kScheme.size(), authority_end - kScheme.size());
    const auto colon = authority.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    PageAddress out{authority.substr(0, colon), authority.substr(colon + 1), text.substr(key_at + kKey.size())};
    if (out.host != "127.0.0.1" && out.host != "localhost") return std::nullopt;
    if (out.port.empty() || out.key.empty()) return std::nullopt;
    return out;
}

std::string member_text(const wire::Value& v, std::string_view key) {
    const auto* m = v.find(key);
    return m && m->is_string() ? m->as_string() : std::string{};
}

// The agent to send to: the one named, or the only one connected.
std::optional<std::string> pick_agent(const wire::Value& agents, const std::optional<std::string>& to, std::string& why) {
    std::vector<std::string> ids;
    if (const auto* list = agents.find("agents"); list && list->is_array())
        for (const auto& a : list->as_array()) ids.push_back(member_text(a, "device_id"));
    if (to) {
        if (std::find(ids.begin(), ids.end(), *to) != ids.end()) return *to;
        why = "no connected agent " + *to;
        return std::nullopt;
    }
    if (ids.size() == 1) return ids.front();
    if (ids.empty()) {
        why = "no agent is connected to the server";
    } else {
        why = "several agents are connected (";
        for (size_t i = 0; i < ids.size(); ++i) why += (i ? ", " : "") + ids[i];
        why += "): name one with --to";
    }
    return std::nullopt;
}

}  // namespace

OrderOutcome send_order(const std::string& page_address, const std::string& order, const std::optional<std::string>& to) {
    auto address = read_page_address(page_address);
    if (!address)
        return {1, "not an operator page address (http://127.0.0.1:PORT/#key=KEY, as make run prints it): " +
                       page_address.substr(0, 200)};
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    try {
        asio::io_context io;
        websocket::stream<tcp::socket> ws(io);
        tcp::resolver resolver(io);
        asio::connect(ws.next_layer(), resolver.resolve(address->host, address->port));
        // Every read and write of this exchange waits at most the deadline.
        const timeval limit{std::chrono::duration_cast<std::chrono::seconds>(kDeadline).count(), 0};
        ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        ws.read_message_max(kMaxFrameBytes);
        beast::error_code ec;
        websocket::response_type refusal;
        ws.handshake(refusal, address->host + ":" + address->port, "/operator?key=" + address->key, ec);
        if (ec)
            return {1, refusal.result_int() == 403
                           ? "the server refused the operator connection: the address must be the one the server "
                             "printed, and this command run by an account it takes operators from (the one that "
                             "started it)"
                           : "connecting to the operator socket: " + ec.message()};
        std::optional<std::string> device;
        while (std::chrono::steady_clock::now() < until) {
            beast::flat_buffer buffer;
            ws.read(buffer);
            auto frame = wire::parse(beast::buffers_to_string(buffer.data()));
            if (!frame.ok() || !frame->is_object()) continue;
            const std::string type = member_text(*frame, "type");
            if (type == "agents" && !device) {
                std::string why;
                device = pick_agent(*frame, to, why);
                if (!device) return {1, why};
                ws.write(asio::buffer(send_frame(*device, order)));
            } else if (type == "error") {
                return {1, "the server did not send the order on: " + member_text(*frame, "error")};
            } else if (type == "sent" && device && member_text(*frame, "to") == *device) {
                ws.close(websocket::close_code::normal, ec);
                return {0, "sent " + member_text(*frame, "message_type") + " to " + *device +
                               "; its answers show in the server's output (make run's)"};
            }
        }
        return {1, "the server said nothing of the order within 10 s"};
    } catch (const boost::system::system_error& e) {
        return {1, "talking to the server at " + address->host + ":" + address->port + ": " + e.code().message()};
    }
}

}  // namespace tarq::testing
