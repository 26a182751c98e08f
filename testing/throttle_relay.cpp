#include "testing/throttle_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tarq::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The client side's receive buffer (the kernel doubles it): a few tenths of a second of a slow link.
constexpr int kClientReceiveBuffer = 16 * 1024;
// How often a waiting thread looks at the stop flag and the rate.
constexpr int kPollMs = 20;

sockaddr_in loopback(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

bool write_all(int fd, const char* data, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// POLLIN (or an end) within one poll interval.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, kPollMs) > 0;
}

}  // namespace

struct ThrottleRelay::Impl {
    struct Link {
        int client = -1, server = -1;
        std::thread up, down;
        std::atomic<int> idle{0};         // how many of its two threads have seen the stall and wait
        std::atomic<int> exited{0};       // how many of them have ended
        std::atomic<bool> finished{false};  // reset: both threads end without touching the sockets again
    };

    int listener = -1;
    uint16_t port = 0;
    uint16_t target = 0;
    std::atomic<size_t> rate{0};
    std::atomic<uint64_t> forwarded{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> stalled{false};
    std::mutex mutex;
    std::vector<std::unique_ptr<Link>> links;
    std::thread acceptor;

    // Both directions end together: whichever ends first shuts the other down.
    static void end(Link& link) {
        ::shutdown(link.client, SHUT_RDWR);
        ::shutdown(link.server, SHUT_RDWR);
    }

    // While stalled, a thread touches neither socket: it says so once, and waits.
    bool held(Link& link, bool& counted) {
        if (!stalled) {
            if (counted) --link.idle;
            counted = false;
            return false;
        }
        if (!counted) ++link.idle;
        counted = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return true;
    }

    void pass_down(Link& link) {
        std::vector<char> buf(64 * 1024);
        bool idle = false;
        while (!stop && !link.finished) {
            if (held(link, idle)) continue;
            if (!readable(link.server)) continue;
            ssize_t n = ::recv(link.server, buf.data(), buf.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || !write_all(link.client, buf.data(), static_cast<size_t>(n))) break;
        }
        if (!link.finished) end(link);
        ++link.exited;
    }

    // A token bucket: the allowance grows at the rate, with a burst of a twentieth of a second.
    void pass_up(Link& link) {
        std::vector<char> buf(64 * 1024);
        double allowance = 0;
        auto last = Clock::now();
        bool idle = false;
        while (!stop && !link.finished) {
            if (held(link, idle)) {
                last = Clock::now();
                continue;
            }
            const size_t r = rate.load();
            const auto now = Clock::now();
            const double burst = std::max(static_cast<double>(r) / 20.0, 1500.0);
            allowance = std::min(burst, allowance + static_cast<double>(r) * std::chrono::duration<double>(now - last).count());
            last = now;
            if (r == 0 || allowance < 1.0) {
                allowance = r == 0 ? 0 : allowance;
                std::this_thread::sleep_for(std::chrono::milliseconds(r == 0 ? kPollMs : 5));
                continue;
            }
            if (!readable(link.client)) continue;
            const size_t want = std::min(buf.size(), static_cast<size_t>(allowance));
            ssize_t n = ::recv(link.client, buf.data(), want, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || !write_all(link.server, buf.data(), static_cast<size_t>(n))) break;
            allowance -= static_cast<double>(n);
            forwarded += static_cast<uint64_t>(n);
        }
        if (!link.finished) end(link);
        ++link.exited;
    }

    // With both threads of `link` waiting: what its client side holds goes to the server, the server's side is
    // closed after it, and the client's is reset. What it holds is only looked at, not taken: taking it would open
    // the window, and the client's kernel would send more, which this side would acknowledge and never pass on.
    static void reset_link(Link& link) {
        int held = 0;
        if (::ioctl(link.client, FIONREAD, &held) == 0 && held > 0) {
            std::vector<char> buf(static_cast<size_t>(held));
            ssize_t n = -1;
            do {
                n = ::recv(link.client, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
            } while (n < 0 && errno == EINTR);
            if (n > 0) write_all(link.server, buf.data(), static_cast<size_t>(n));
        }
        ::shutdown(link.server, SHUT_WR);
        linger now{1, 0};
        ::setsockopt(link.client, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        ::close(link.client);
        link.client = -1;
    }

    void accept_loop() {
        while (!stop) {
            if (stalled) {
                std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
                continue;
            }
            if (!readable(listener)) continue;
            int client = ::accept(listener, nullptr, nullptr);
            if (client < 0) continue;
            int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in to = loopback(target);
            if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
                if (server >= 0) ::close(server);
                ::close(client);
                continue;
            }
            auto link = std::make_unique<Link>();
            link->client = client;
            link->server = server;
            Link& l = *link;
            l.up = std::thread([this, &l] { pass_up(l); });
            l.down = std::thread([this, &l] { pass_down(l); });
            std::lock_guard lock(mutex);
            links.push_back(std::move(link));
        }
    }
};

ThrottleRelay::ThrottleRelay(uint16_t target_port, size_t bytes_per_second)
    : ThrottleRelay(target_port, bytes_per_second, kClientReceiveBuffer) {}

ThrottleRelay::ThrottleRelay(uint16_t target_port, size_t bytes_per_second, int client_receive_buffer)
    : impl_(std::make_unique<Impl>()) {
    impl_->target = target_port;
    impl_->rate = bytes_per_second;
    impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before listening, so that accepted sockets start with it and their window is scaled to it.
    ::setsockopt(impl_->listener, SOL_SOCKET, SO_RCVBUF, &client_receive_buffer, sizeof client_receive_buffer);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (::bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl_->listener, 16) != 0 ||
        ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(impl_->listener);
        throw std::runtime_error("throttle relay: cannot listen on 127.0.0.1");
    }
    impl_->port = ntohs(addr.sin_port);
    impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

ThrottleRelay::~ThrottleRelay() {
    impl_->stop = true;
    impl_->acceptor.join();
    for (auto& link : impl_->links) {
        if (!link->finished) Impl::end(*link);
        link->up.join();
        link->down.join();
        if (link->client >= 0) ::close(link->client);
        ::close(link->server);
    }
    ::close(impl_->listener);
}

uint16_t ThrottleRelay::port() const { return impl_->port; }
std::string ThrottleRelay::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
void ThrottleRelay::set_rate(size_t bytes_per_second) { impl_->rate = bytes_per_second; }
uint64_t ThrottleRelay::forwarded_up() const { return impl_->forwarded.load(); }

uint64_t ThrottleRelay::pending_up() const {
    std::lock_guard lock(impl_->mutex);
    uint64_t pending = 0;
    for (const auto& link : impl_->links) {
        int n = 0;
        if (!link->finished && link->client >= 0 && ::ioctl(link->client, FIONREAD, &n) == 0 && n > 0) pending += n;
    }
    return pending;
}

void ThrottleRelay::stall() {
    impl_->stalled = true;
    for (;;) {
        {
            std::lock_guard lock(impl_->mutex);
            if (std::all_of(impl_->links.begin(), impl_->links.end(),
                            [](const auto& l) { return l->finished || l->idle.load() + l->exited.load() == 2; }))
                return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ThrottleRelay::reset() {
    {
        std::lock_guard lock(impl_->mutex);
        for (auto& link : impl_->links) {
            if (link->finished) continue;
            Impl::reset_link(*link);
            link->finished = true;
        }
    }
    impl_->stalled = false;
}

}  // namespace tarq::testing
