// Helpers shared by the upload, download and browser sources of file_transfer; not part of its interface.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/runtime.hpp"
#include "tarq/error.hpp"

namespace tarq::file_transfer::detail {

inline constexpr std::string_view kTarget = "tarq_agent::file_transfer";
inline constexpr std::string_view kBackgroundTaskFailed = "background task failed";

// Runs `fn` (returning a Result) on the blocking pool; a job that cannot deliver its result becomes the error
// "background task failed".
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_pool(F fn) {
    using R = std::invoke_result_t<F&>;
    std::optional<R> out;
    try {
        auto job = runtime::spawn_blocking(std::move(fn));
        out.emplace(co_await std::move(job));
    } catch (...) {
        out.reset();
    }
    if (!out) co_return R(Error(std::string(kBackgroundTaskFailed)));
    co_return std::move(*out);
}

// `dir` joined with the relative `name`, one "/" between them.
std::string join(std::string_view dir, std::string_view name);
// The path without its last component ("/a/b" -> "/a", "/a" -> "/"); empty when there is none.
std::string parent_of(std::string_view path);
// The last normal component of `path` ("/" separated; not "/", "." or "..") when it is valid non-empty UTF-8.
std::optional<std::string> file_name(std::string_view path);
// Fails with "{what} must not contain a NUL byte: {text}" when `text` holds one.
Status refuse_nul(std::string_view text, std::string_view what);

}  // namespace tarq::file_transfer::detail
