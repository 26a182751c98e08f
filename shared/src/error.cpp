#include "tarq/error.hpp"

#include <cstring>

namespace tarq {

std::string Error::os_error_text(int err) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(err) + ")";
}

Error Error::from_errno(int err) {
    Error e(os_error_text(err), err == ENOENT ? ErrorKind::not_found : ErrorKind::other);
    e.os_errno_ = err;
    return e;
}

std::vector<std::string> Error::chain() const {
    std::vector<std::string> out(contexts_.rbegin(), contexts_.rend());
    out.push_back(message_);
    return out;
}

std::string Error::chain_text() const {
    std::string out;
    for (auto it = contexts_.rbegin(); it != contexts_.rend(); ++it) {
        out += *it;
        out += ": ";
    }
    out += message_;
    return out;
}

namespace detail {

void failed_value(const Error& error, Where where) noexcept {
    std::string text;
    try {
        text = "value() of a failed Result: " + error.chain_text();
    } catch (...) {
        // No memory for the text: the check still names the caller.
    }
    check_failed("ok()", text, where);
}

void failed_error(Where where) noexcept { check_failed("!ok()", "error() of a successful Result", where); }

}  // namespace detail
}  // namespace tarq
