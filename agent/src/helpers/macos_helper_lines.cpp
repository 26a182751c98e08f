#include "helpers/macos_helper_lines.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <sys/socket.h>
#include <sys/un.h>
#if defined(__APPLE__)
#include <sys/ucred.h>
#endif

#include "common/utf8.hpp"

namespace tarq::macos_helper {

namespace asio = boost::asio;

Error socket_error(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
        return Error::from_errno(ec.value());
    return Error(ec.message());
}

asio::awaitable<Result<std::optional<std::string>>> LineReader::next() {
    for (;;) {
        // Only bytes not yet searched are searched: each byte is looked at once, however the line is split.
        auto nl = buffer_.find('\n', scanned_);
        if (nl != std::string::npos || (at_end_ && start_ < buffer_.size())) {
            const size_t end = nl == std::string::npos ? buffer_.size() : nl;
            if (end - start_ > max_line_) co_return line_too_long();
            std::string line = buffer_.substr(start_, end - start_);
            start_ = scanned_ = nl == std::string::npos ? buffer_.size() : nl + 1;
            if (start_ == buffer_.size()) {
                buffer_.clear();
                start_ = scanned_ = 0;
            }
            if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
            if (!utf8::valid(line)) co_return Error("stream did not contain valid UTF-8");
            co_return std::optional<std::string>(std::move(line));
        }
        scanned_ = buffer_.size();
        if (scanned_ - start_ > max_line_) co_return line_too_long();
        if (at_end_) co_return std::optional<std::string>();
        if (start_ > 0) {  // drop what earlier lines used before the buffer grows
            buffer_.erase(0, start_);
            scanned_ -= start_;
            start_ = 0;
        }
        char chunk[kBufferSize];
        boost::system::error_code ec;
        size_t n = co_await socket_.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::eof) {
            at_end_ = true;
        } else if (ec) {
            co_return socket_error(ec);
        }
        buffer_.append(chunk, n);
    }
}

Error LineReader::line_too_long() const {
    return Error("line longer than " + std::to_string(max_line_) + " bytes");
}

asio::awaitable<Status> write_line(HelperSocket& socket, std::string json) {
    json += '\n';
    boost::system::error_code ec;
    size_t n = co_await asio::async_write(socket, asio::buffer(json), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return socket_error(ec);
    if (n == 0) co_return Error("failed to write whole buffer");
    co_return Status{};
}

std::optional<PeerCredentials> peer_credentials(int fd) {
#if defined(__APPLE__)
    uid_t uid = 0;
    gid_t gid = 0;
    pid_t pid = 0;
    socklen_t len = sizeof pid;
    if (::getpeereid(fd, &uid, &gid) != 0 || ::getsockopt(fd, SOL_LOCAL, LOCAL_PEERPID, &pid, &len) != 0)
        return std::nullopt;
    return PeerCredentials{uid, pid};
#else
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
    return PeerCredentials{cred.uid, cred.pid};
#endif
}

}  // namespace tarq::macos_helper
