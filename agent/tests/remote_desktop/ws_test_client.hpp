// A WebSocket client for tests on a thread of its own, which queues what it reads: a scripted agent or operator
// page against the test server.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "net/ws_client.hpp"
#include "tarq/wire/json.hpp"

namespace tarq::testing {

inline std::string text_of(const wire::Value& v, std::string_view key) {
    const auto* m = v.find(key);
    return m && m->is_string() ? m->as_string() : std::string{};
}

inline constexpr std::chrono::seconds kClientWait{5};

// One WebSocket client on a thread of its own; what it reads is queued for the test.
class WsTestClient {
public:
    explicit WsTestClient(const std::string& url) {
        thread_ = std::thread([this] { io_.run(); });
        auto opening = boost::asio::co_spawn(
            strand_,
            [url]() -> boost::asio::awaitable<std::shared_ptr<ws::Connection>> {
                auto request = ws::parse_request(url);
                if (!request.ok()) co_return nullptr;
                auto conn = co_await ws::connect(*request);
                co_return conn.ok() ? std::move(conn).value() : nullptr;
            },
            boost::asio::use_future);
        conn_ = opening.get();
        if (conn_) boost::asio::co_spawn(strand_, read_loop(conn_), boost::asio::detached);
    }
    ~WsTestClient() {  // NOLINT(bugprone-exception-escape): a throw here ends the test
        if (conn_) boost::asio::post(strand_, [c = conn_] { c->close(); });
        guard_.reset();
        thread_.join();
    }

    bool connected() const { return conn_ != nullptr; }

    void send(std::string text) {
        auto sending = boost::asio::co_spawn(
            strand_, [c = conn_, t = std::move(text)]() -> boost::asio::awaitable<Status> { co_return co_await c->write_text(t); },
            boost::asio::use_future);
        EXPECT_TRUE(sending.get().ok());
    }

    // The next text message whose "type" is `type` (any JSON object when empty), the others before it skipped;
    // none on time-out or end.
    std::optional<wire::Value> next_of_type(const std::string& type,
                                            std::chrono::milliseconds timeout = kClientWait) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        std::unique_lock lock(mutex_);
        for (;;) {
            while (!queue_.empty()) {
                std::string text = std::move(queue_.front());
                queue_.pop_front();
                auto v = wire::parse(text);
                if (v.ok() && v->is_object() && (type.empty() || text_of(*v, "type") == type))
                    return std::move(v).value();
            }
            if (ended_ || cv_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
        }
    }

    bool wait_ended(std::chrono::milliseconds timeout = kClientWait) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return ended_; });
    }

private:
    boost::asio::awaitable<void> read_loop(std::shared_ptr<ws::Connection> conn) {
        for (;;) {
            auto reading = conn->read();
            ws::ReadOutcome got = co_await std::move(reading);
            std::lock_guard lock(mutex_);
            if (got.kind != ws::ReadOutcome::Kind::message || got.message.kind == ws::Message::Kind::close) {
                ended_ = true;
                cv_.notify_all();
                co_return;
            }
            if (got.message.kind == ws::Message::Kind::text) queue_.push_back(std::move(got.message.data));
            cv_.notify_all();
        }
    }

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ = boost::asio::make_work_guard(io_);
    boost::asio::strand<boost::asio::io_context::executor_type> strand_ = boost::asio::make_strand(io_);
    std::thread thread_;
    std::shared_ptr<ws::Connection> conn_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::string> queue_;
    bool ended_ = false;
};

}  // namespace tarq::testing
