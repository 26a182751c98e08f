// Line framing over a byte stream (a unix or TCP socket half): text lines read through an 8192-byte buffer (a
// carriage return before the line feed dropped, a last line without one still counted, bytes that are not UTF-8 a
// read error, a line over the limit a read error), and lines written with one write-all each.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <string>

#include "common/utf8.hpp"
#include "tarq/error.hpp"

namespace tarq::line_stream {

// An error of the socket layer as the system states it ("Connection refused (os error 111)").
inline Error socket_error(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
        return Error::from_errno(ec.value());
    return Error(ec.message());
}

template <class Stream>
class LineReader {
public:
    static constexpr size_t kBufferSize = 8192;
    // The longest line read (without its ending): room for a large clipboard text, not for a peer that never stops.
    static constexpr size_t kMaxLine = 16 * 1024 * 1024;
    // Room kept between lines; a buffer that grew past it for a long line is let go once that line is read.
    static constexpr size_t kKeptBufferBytes = 64 * 1024;
    explicit LineReader(Stream& stream, size_t max_line = kMaxLine) : stream_(&stream), max_line_(max_line) {}

    // A new limit for the lines from here on (a short first line, then longer ones), bytes already buffered kept.
    void set_max_line(size_t max_line) { max_line_ = max_line; }

    // With `on`, bytes leave the stream only inside `next()` itself: it waits until the stream has some, then takes
    // them without blocking. Until then they stay in the stream, where code on the reader's strand sees them
    // (`available()`): a stream with bytes waiting is one whose line may be on its way.
    void read_when_ready(bool on) {
        boost::system::error_code ignored;
        stream_->non_blocking(on, ignored);
        read_when_ready_ = on;
    }

    // The next line without its ending; none at the end of the stream. A line longer than the limit is the error
    // "line longer than {} bytes", found as soon as that many bytes arrived without a line feed.
    boost::asio::awaitable<Result<std::optional<std::string>>> next() {
        namespace asio = boost::asio;
        for (;;) {
            // Only bytes not yet searched are searched: each byte is looked at once, however the line is split.
            auto nl = buffer_.find('\n', scanned_);
            if (nl != std::string::npos || (at_end_ && start_ < buffer_.size())) {
                const size_t end = nl == std::string::npos ? buffer_.size() : nl;
                if (end - start_ > max_line_) co_return line_too_long();
                const size_t next = nl == std::string::npos ? buffer_.size() : nl + 1;
                std::string line;
                if (start_ == 0 && next == buffer_.size()) {
                    // The buffer is this one line: it becomes the line, so a long one is neither copied nor kept.
                    line = std::move(buffer_);
                    line.resize(end);
                    buffer_ = std::string();
                } else {
                    line = buffer_.substr(start_, end - start_);
                }
                start_ = scanned_ = next;
                if (start_ >= buffer_.size()) {
                    buffer_.clear();
                    if (buffer_.capacity() > kKeptBufferBytes) buffer_ = std::string();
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
            size_t n = 0;
            if (read_when_ready_) {
                co_await stream_->async_wait(Stream::wait_read, asio::redirect_error(asio::use_awaitable, ec));
                if (!ec) n = stream_->read_some(asio::buffer(chunk), ec);
                if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
            } else {
                n = co_await stream_->async_read_some(asio::buffer(chunk),
                                                      asio::redirect_error(asio::use_awaitable, ec));
            }
            if (ec == asio::error::eof) {
                at_end_ = true;
            } else if (ec) {
                co_return socket_error(ec);
            }
            buffer_.append(chunk, n);
        }
    }

private:
    Error line_too_long() const { return Error("line longer than " + std::to_string(max_line_) + " bytes"); }

    Stream* stream_;
    size_t max_line_;
    std::string buffer_;
    size_t start_ = 0;    // where the next line begins in buffer_
    size_t scanned_ = 0;  // buffer_ holds no line feed in [start_, scanned_)
    bool at_end_ = false;
    bool read_when_ready_ = false;
};

// Appends a line feed to `text` and writes the whole line; a write that accepts no bytes fails.
template <class Stream>
boost::asio::awaitable<Status> write_line(Stream& stream, std::string text) {
    namespace asio = boost::asio;
    text += '\n';
    boost::system::error_code ec;
    size_t n = co_await asio::async_write(stream, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return socket_error(ec);
    if (n == 0) co_return Error("failed to write whole buffer");
    co_return Status{};
}

}  // namespace tarq::line_stream
