// A suspended coroutine's completion, type-erased, that resumes it on its own executor when fired.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace tarq {

class ResumeHandle {
public:
    ResumeHandle() = default;
    // One-shot: moved, never copied, so that no completion can be fired twice.
    ResumeHandle(ResumeHandle&&) noexcept = default;
    ResumeHandle& operator=(ResumeHandle&&) noexcept = default;
    ResumeHandle(const ResumeHandle&) = delete;
    ResumeHandle& operator=(const ResumeHandle&) = delete;
    ~ResumeHandle() = default;
    // Any completion handler but a ResumeHandle itself, which is moved as a handle, never wrapped.
    template <class Handler, std::enable_if_t<!std::is_same_v<std::remove_cvref_t<Handler>, ResumeHandle>, int> = 0>
    explicit ResumeHandle(Handler&& handler) {
        auto h = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
        auto ex = boost::asio::get_associated_executor(*h);
        fire_ = [h, ex] { boost::asio::post(ex, [h]() mutable { std::move(*h)(); }); };
    }
    explicit operator bool() const { return static_cast<bool>(fire_); }
    // Posts the completion; the handle is empty afterwards.
    void fire() {
        auto f = std::move(fire_);
        fire_ = nullptr;
        if (f) f();
    }

private:
    std::function<void()> fire_;
};

}  // namespace tarq
