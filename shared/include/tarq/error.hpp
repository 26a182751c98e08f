// Errors as values: a root message with a chain of context texts added where the failure passes. Taking the value
// of a failure, or the error of a success, is a broken invariant: it ends the process (tarq/check.hpp, which comes
// with this header), naming the caller.
#pragma once

#include "tarq/check.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tarq {

// Root causes that callers must recognise by type rather than by text.
enum class ErrorKind {
    other,
    server_rejected,   // the server refused the agent's credentials; ends the run loop's retry
    not_found,         // a file, program or item that does not exist
    timed_out,
    cancelled,
};

class Error {
public:
    Error() = default;
    explicit Error(std::string message, ErrorKind kind = ErrorKind::other)
        : message_(std::move(message)), kind_(kind) {}

    // "strerror text (os error N)", the form the system's messages take everywhere.
    static Error from_errno(int err);
    static std::string os_error_text(int err);

    // Adds an outer context text; the newest context is the outermost.
    Error& context(std::string text) & {
        contexts_.push_back(std::move(text));
        return *this;
    }
    Error&& context(std::string text) && {
        contexts_.push_back(std::move(text));
        return std::move(*this);
    }

    const std::string& message() const { return message_; }
    ErrorKind kind() const { return kind_; }
    bool is(ErrorKind k) const { return kind_ == k; }
    // errno of an operating-system failure at the root, 0 otherwise.
    int os_errno() const { return os_errno_; }

    // The outermost text alone: the newest context, or the message when there is none.
    const std::string& outermost() const { return contexts_.empty() ? message_ : contexts_.back(); }
    // Every text, outermost first, the root message last.
    std::vector<std::string> chain() const;
    // The whole chain joined by ": ".
    std::string chain_text() const;

private:
    std::string message_;
    std::vector<std::string> contexts_;  // innermost first
    ErrorKind kind_ = ErrorKind::other;
    int os_errno_ = 0;
};

struct Ok {};

namespace detail {
// The failed checks of Result, out of line: "value() of a failed Result: CHAIN", "error() of a successful Result".
[[noreturn]] void failed_value(const Error& error, Where where) noexcept;
[[noreturn]] void failed_error(Where where) noexcept;
}  // namespace detail

// The outcome of a fallible operation: a value or an Error.
template <class T>
class [[nodiscard]] Result {
public:
    using value_type = T;
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
    template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                               !std::is_same_v<std::decay_t<U>, Error> &&
                                               !std::is_same_v<std::decay_t<U>, Result>>>
    Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value(Where where = Where::current()) & { check_value(where); return std::get<0>(v_); }
    const T& value(Where where = Where::current()) const& { check_value(where); return std::get<0>(v_); }
    T&& value(Where where = Where::current()) && { check_value(where); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    Error& error(Where where = Where::current()) & { check_error(where); return std::get<1>(v_); }
    const Error& error(Where where = Where::current()) const& { check_error(where); return std::get<1>(v_); }
    Error&& error(Where where = Where::current()) && { check_error(where); return std::get<1>(std::move(v_)); }

    // Adds a context text to a failure and passes a success through.
    Result&& context(std::string text) && {
        if (!ok()) std::get<1>(v_).context(std::move(text));
        return std::move(*this);
    }

private:
    void check_value(Where where) const { if (!ok()) [[unlikely]] detail::failed_value(std::get<1>(v_), where); }
    void check_error(Where where) const { if (ok()) [[unlikely]] detail::failed_error(where); }

    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Ok) {}
    Result(Error error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    void value(Where where = Where::current()) const {
        if (!ok()) [[unlikely]] detail::failed_value(*error_, where);
    }

    Error& error(Where where = Where::current()) & { check_error(where); return *error_; }
    const Error& error(Where where = Where::current()) const& { check_error(where); return *error_; }
    Error&& error(Where where = Where::current()) && { check_error(where); return std::move(*error_); }

    Result&& context(std::string text) && {
        if (error_) error_->context(std::move(text));
        return std::move(*this);
    }

private:
    void check_error(Where where) const { if (ok()) [[unlikely]] detail::failed_error(where); }

    std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace tarq

#define TARQ_CONCAT_INNER(a, b) a##b
#define TARQ_CONCAT(a, b) TARQ_CONCAT_INNER(a, b)

// Evaluates a Result<void> (or any Result) and returns its error from the enclosing function.
#define TARQ_TRY(expr)                                              \
    do {                                                            \
        auto tarq_try_result_ = (expr); /* a value: expr may be a reference into a temporary */ \
        if (!tarq_try_result_.ok()) return std::move(tarq_try_result_).error(); \
    } while (0)

// Declares or assigns `lhs` from a Result's value, or returns its error. `lhs` and `tmp` are declarators, which
// take no parentheses.
#define TARQ_TRY_ASSIGN(lhs, expr) TARQ_TRY_ASSIGN_IMPL(TARQ_CONCAT(tarq_try_, __LINE__), lhs, expr)
// NOLINTBEGIN(bugprone-macro-parentheses)
#define TARQ_TRY_ASSIGN_IMPL(tmp, lhs, expr)              \
    auto tmp = (expr);                                    \
    if (!tmp.ok()) return std::move(tmp).error();         \
    lhs = std::move(tmp).value()
// NOLINTEND(bugprone-macro-parentheses)
