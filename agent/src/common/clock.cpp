#include "common/clock.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "common/settings.hpp"

namespace tarq::clock {
namespace {

class SteadyTimer final : public Timer {
public:
    explicit SteadyTimer(const boost::asio::any_io_executor& ex) : timer_(ex) {}
    void expires_at(TimePoint deadline) override { timer_.expires_at(deadline); }
    void wake() override { timer_.cancel(); }
    boost::asio::awaitable<void> wait() override {
        boost::system::error_code ec;
        co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }

private:
    boost::asio::steady_timer timer_;
};

class SteadyClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    std::unique_ptr<Timer> make_timer(const boost::asio::any_io_executor& ex) override {
        return std::make_unique<SteadyTimer>(ex);
    }
};

}  // namespace

Clock& steady() {
    static SteadyClock clock;
    return clock;
}

std::shared_ptr<Clock> steady_share() { return std::shared_ptr<Clock>(std::shared_ptr<Clock>(), &steady()); }

std::chrono::milliseconds shortened_by_env(std::string_view name, std::chrono::milliseconds fallback) {
    const char* text = settings::current().get(name);
    if (text == nullptr) return fallback;
    char* end = nullptr;
    errno = 0;
    const long long ms = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || ms < 1 || ms > fallback.count()) return fallback;
    return std::chrono::milliseconds(ms);
}

boost::asio::awaitable<bool> Notifier::wait_until(TimePoint deadline) {
    while (!stored_ && clock_->now() < deadline) {
        timer_->expires_at(deadline);
        co_await timer_->wait();
    }
    bool notified = stored_;
    stored_ = false;
    co_return notified;
}

}  // namespace tarq::clock
