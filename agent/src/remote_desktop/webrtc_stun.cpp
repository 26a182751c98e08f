#include "remote_desktop/webrtc_stun.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <random>

#include "common/runtime.hpp"

namespace tarq::webrtc {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Strand = asio::strand<asio::any_io_executor>;
using TransactionId = std::array<uint8_t, 12>;

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr size_t kHeaderSize = 20;
constexpr size_t kMaxDatagram = 1500;
constexpr std::string_view kDefaultStunPortText = "3478";

// The probes of one set-up; everything runs on `strand`.
struct Race {
    Race(Strand s, size_t count) : strand(s), deadline(s), outcome(count) {}
    Strand strand;
    asio::steady_timer deadline;
    std::vector<std::optional<bool>> outcome;  // per URI: answered, failed, or not known yet
    std::vector<std::shared_ptr<udp::socket>> sockets;
    bool over = false;

    // Settled once the first listed that answered has only failures before it.
    bool settled() const {
        for (const auto& o : outcome) {
            if (!o) return false;
            if (*o) return true;
        }
        return true;  // every one failed
    }
    void report(size_t index, bool answered) {
        if (over) return;
        outcome[index] = answered;
        if (settled()) deadline.cancel();
    }
};

std::array<uint8_t, kHeaderSize> binding_request(const TransactionId& id) {
    std::array<uint8_t, kHeaderSize> out{};
    out[0] = kBindingRequest >> 8;
    out[1] = kBindingRequest & 0xFF;
    // Length 0: no attributes.
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(kMagicCookie >> (24 - 8 * i));
    std::copy(id.begin(), id.end(), out.begin() + 8);
    return out;
}

bool is_success_for(const uint8_t* data, size_t size, const TransactionId& id) {
    if (size < kHeaderSize) return false;
    const uint16_t type = static_cast<uint16_t>(data[0] << 8 | data[1]);
    const size_t length = static_cast<size_t>(data[2] << 8 | data[3]);
    uint32_t cookie = 0;
    for (int i = 0; i < 4; ++i) cookie = cookie << 8 | data[4 + i];
    return type == kBindingSuccess && cookie == kMagicCookie && kHeaderSize + length <= size &&
           std::equal(id.begin(), id.end(), data + 8);
}

TransactionId new_transaction_id() {
    static thread_local std::mt19937 random{std::random_device{}()};
    TransactionId id{};
    for (auto& b : id) b = static_cast<uint8_t>(random());
    return id;
}

// The one retransmission of a request whose answer has not come.
asio::awaitable<void> send_again(std::shared_ptr<Race> race, std::shared_ptr<udp::socket> socket,
                                 std::array<uint8_t, kHeaderSize> request, size_t index) {
    asio::steady_timer timer(race->strand);
    timer.expires_after(kStunRetransmitAfter);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (race->over || race->outcome[index] || !socket->is_open()) co_return;
    (void)co_await socket->async_send(asio::buffer(request), asio::as_tuple(asio::use_awaitable));
}

// The endpoint of an address given as a literal IP and a port number, which needs no lookup.
std::optional<udp::endpoint> literal_endpoint(const StunAddress& address) {
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(address.host, ec);
    uint16_t port = 0;
    const char* end = address.port.data() + address.port.size();
    const auto [last, parse_error] = std::from_chars(address.port.data(), end, port);
    if (ec || parse_error != std::errc() || last != end || port == 0) return std::nullopt;
    return udp::endpoint(ip, port);
}

// A name is looked up on the blocking pool, each on its own: asio's resolver does every lookup of an io_context on
// one thread, so a name whose lookup is slow would hold up every probe listed after it past the deadline.
asio::awaitable<std::optional<udp::endpoint>> look_up(Strand strand, StunAddress address) {
    co_return co_await runtime::spawn_blocking([&]() -> std::optional<udp::endpoint> {
        udp::resolver resolver(strand);
        boost::system::error_code ec;
        auto endpoints = resolver.resolve(address.host, address.port, ec);
        if (ec || endpoints.empty()) return std::nullopt;
        return endpoints.begin()->endpoint();
    });
}

asio::awaitable<void> probe(std::shared_ptr<Race> race, size_t index, std::string uri) {
    auto address = stun_address(uri);
    if (!address) {
        race->report(index, false);
        co_return;
    }
    auto found = literal_endpoint(*address);
    if (!found) found = co_await look_up(race->strand, *address);
    if (!found || race->over) {
        race->report(index, false);
        co_return;
    }
    // Connected, so a closed port's ICMP answer ends the probe at once instead of at the deadline.
    auto socket = std::make_shared<udp::socket>(race->strand);
    const udp::endpoint target = *found;
    boost::system::error_code ec;
    socket->open(target.protocol(), ec);
    if (!ec) socket->connect(target, ec);
    if (ec) {
        race->report(index, false);
        co_return;
    }
    race->sockets.push_back(socket);
    const TransactionId id = new_transaction_id();
    const auto request = binding_request(id);
    auto [send_error, sent] = co_await socket->async_send(asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    (void)sent;
    if (send_error) {
        race->report(index, false);
        co_return;
    }
    runtime::spawn_detached(race->strand, "stun resend", send_again(race, socket, request, index));
    std::array<uint8_t, kMaxDatagram> buffer{};
    for (;;) {
        auto [error, size] = co_await socket->async_receive(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (error) {  // refused, or closed when the race ended
            race->report(index, false);
            co_return;
        }
        if (is_success_for(buffer.data(), size, id)) {
            race->report(index, true);
            co_return;
        }
    }
}

asio::awaitable<std::optional<size_t>> run_race(std::vector<std::string> uris, std::chrono::milliseconds deadline,
                                               Strand strand) {
    auto race = std::make_shared<Race>(strand, uris.size());
    for (size_t i = 0; i < uris.size(); ++i)
        runtime::spawn_detached(strand, "stun probe", probe(race, i, std::move(uris[i])));
    race->deadline.expires_after(deadline);
    (void)co_await race->deadline.async_wait(asio::as_tuple(asio::use_awaitable));
    race->over = true;
    for (auto& socket : race->sockets) {
        boost::system::error_code ignored;
        socket->close(ignored);
    }
    // One not known by the deadline counts as not answering.
    for (size_t i = 0; i < race->outcome.size(); ++i)
        if (race->outcome[i] == true) co_return i;
    co_return std::nullopt;
}

}  // namespace

std::optional<StunAddress> stun_address(std::string_view uri) {
    constexpr std::string_view kScheme = "stun://";
    if (uri.rfind(kScheme, 0) != 0) return std::nullopt;
    std::string_view rest = uri.substr(kScheme.size());
    StunAddress out;
    if (rest.rfind('[', 0) == 0) {
        size_t close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        out.host = std::string(rest.substr(1, close - 1));
        rest.remove_prefix(close + 1);
        if (!rest.empty() && rest.front() != ':') return std::nullopt;
        out.port = rest.empty() ? std::string(kDefaultStunPortText) : std::string(rest.substr(1));
    } else {
        size_t colon = rest.rfind(':');
        out.host = std::string(rest.substr(0, colon));
        out.port = colon == std::string_view::npos ? std::string(kDefaultStunPortText) : std::string(rest.substr(colon + 1));
    }
    if (out.host.empty() || out.port.empty()) return std::nullopt;
    return out;
}

asio::awaitable<std::optional<size_t>> first_answering_stun(std::vector<std::string> uris,
                                                           std::chrono::milliseconds deadline) {
    if (uris.empty()) co_return std::nullopt;
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto racing = asio::co_spawn(strand, run_race(std::move(uris), deadline, strand), asio::use_awaitable);
    co_return co_await std::move(racing);
}

}  // namespace tarq::webrtc
