// Line framing over a byte stream (a unix or TCP socket half): text lines read through an 8192-byte buffer (a
// carriage return before the line feed dropped, a last line without one still counted, bytes that are not UTF-8 a
// read error, a line over the limit a read error, a line begun and not finished in time a read error), and lines
// written with one write-all each.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "tarq/error.hpp"
#include "tarq/utf8.hpp"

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
    // The bytes of a line's beginning a per-line limit is chosen by (fewer when the line ends before).
    static constexpr size_t kHeadBytes = 64;
    explicit LineReader(Stream& stream, size_t max_line = kMaxLine) : stream_(&stream), max_line_(max_line) {}

    // A new limit for the lines from here on (a short first line, then longer ones), bytes already buffered kept.
    void set_max_line(size_t max_line) { max_line_ = max_line; }
    // Each line's own limit, chosen from its first kHeadBytes bytes (never above the limit of set_max_line): a
    // peer's line is refused as soon as it is longer than what it says it is can need.
    void set_line_limit(std::function<size_t(std::string_view head)> limit) { line_limit_of_ = std::move(limit); }
    // Once a line has begun, its rest must come within `deadline`; only time spent inside next() counts, so a
    // caller that is slow to ask for the next line never makes its peer late.
    void set_line_deadline(std::chrono::steady_clock::duration deadline) { deadline_ = deadline; }

    // What lets a long line be read on, held while its bytes are (for a budget that several readers share).
    using Admission = std::shared_ptr<void>;
    // Once a line has grown past `bytes`, reading it goes on only after `admit` has given its admission; the wait is
    // not the peer's, so the line's deadline starts again after it. The caller takes the admission with the line.
    void set_long_line_admission(size_t bytes, std::function<boost::asio::awaitable<Admission>()> admit) {
        admit_above_ = bytes;
        admit_ = std::move(admit);
    }
    // The admission of the line next() returned last (none for a line that stayed short); the next call lets go of
    // one left untaken.
    Admission take_admission() { return std::move(admission_); }

    // Why the last next() failed.
    enum class Fault { none, too_long, unfinished, stream };
    Fault fault() const { return fault_; }
    // The first bytes (at most kHeadBytes) of the line not yet finished.
    std::string_view unfinished_head() const {
        std::string_view rest(buffer_);
        rest.remove_prefix(std::min(start_, rest.size()));
        return rest.substr(0, kHeadBytes);
    }
    // Lets go of every byte held: for a reader whose stream is done with, while something else still holds it.
    void discard() {
        buffer_ = std::string();
        start_ = scanned_ = 0;
        line_limit_.reset();
        admission_.reset();
    }

    // With `on`, bytes leave the stream only inside `next()` itself: it waits until the stream has some, then takes
    // them without blocking. Until then they stay in the stream, where code on the reader's strand sees them
    // (`available()`): a stream with bytes waiting is one whose line may be on its way.
    void read_when_ready(bool on) {
        boost::system::error_code ignored;
        stream_->non_blocking(on, ignored);
        read_when_ready_ = on;
    }

    // g++ 12 takes Asio's coroutine frame pair (aligned_alloc behind its operator new, free behind its sized
    // operator delete) for a mismatch once it inlines the allocation into this coroutine (GCC PR 109224).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
    // The next line without its ending; none at the end of the stream. A line longer than the limit is the error
    // "line longer than {} bytes", found as soon as that many bytes arrived without a line feed.
    boost::asio::awaitable<Result<std::optional<std::string>>> next() {
        namespace asio = boost::asio;
        fault_ = Fault::none;
        admission_.reset();
        // A line begun before this call is given its full time from now.
        std::optional<std::chrono::steady_clock::time_point> began;
        if (start_ < buffer_.size()) began = std::chrono::steady_clock::now();
        for (;;) {
            // Only bytes not yet searched are searched: each byte is looked at once, however the line is split.
            auto nl = buffer_.find('\n', scanned_);
            const size_t limit = limit_of_line(nl);
            if (nl != std::string::npos || (at_end_ && start_ < buffer_.size())) {
                const size_t end = nl == std::string::npos ? buffer_.size() : nl;
                if (end - start_ > limit) co_return line_too_long(limit);
                line_limit_.reset();
                size_t next = nl == std::string::npos ? buffer_.size() : nl + 1;
                std::string line;
                if (start_ == 0 && (next == buffer_.size() || end > kKeptBufferBytes)) {
                    // The buffer starts with this line: it becomes the line, so a long one is neither copied nor
                    // kept; the few bytes of the next line read with its end move to a buffer of their own.
                    std::string rest = buffer_.substr(next);
                    line = std::move(buffer_);
                    line.resize(end);
                    buffer_ = std::move(rest);
                    next = 0;
                } else {
                    line = buffer_.substr(start_, end - start_);
                }
                start_ = scanned_ = next;
                if (start_ >= buffer_.size()) {
                    buffer_.clear();
                    // Swapped, not assigned: assigning an empty string keeps the block.
                    if (buffer_.capacity() > kKeptBufferBytes) std::string().swap(buffer_);
                    start_ = scanned_ = 0;
                }
                if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
                if (!utf8::valid(line)) co_return Error("stream did not contain valid UTF-8");
                co_return std::optional<std::string>(std::move(line));
            }
            scanned_ = buffer_.size();
            if (scanned_ - start_ > limit) co_return line_too_long(limit);
            if (at_end_) co_return std::optional<std::string>();
            if (admit_ && !admission_ && scanned_ - start_ > admit_above_) {
                auto admitting = admit_();
                admission_ = co_await std::move(admitting);
                if (began) began = std::chrono::steady_clock::now();
            }
            if (start_ > 0) {  // drop what earlier lines used before the buffer grows
                buffer_.erase(0, start_);
                scanned_ -= start_;
                start_ = 0;
            }
            char chunk[kBufferSize];
            boost::system::error_code ec;
            size_t n = 0;
            auto watch = arm_deadline(began);
            if (read_when_ready_) {
                co_await stream_->async_wait(Stream::wait_read, asio::redirect_error(asio::use_awaitable, ec));
                if (!ec) n = stream_->read_some(asio::buffer(chunk), ec);
            } else {
                n = co_await stream_->async_read_some(asio::buffer(chunk),
                                                      asio::redirect_error(asio::use_awaitable, ec));
            }
            const bool late = disarm(watch);
            if (late) {
                fault_ = Fault::unfinished;
                co_return Error("line not finished within " + text::duration_debug(*deadline_));
            }
            if (read_when_ready_ && (ec == asio::error::would_block || ec == asio::error::try_again)) continue;
            if (ec == asio::error::eof) {
                at_end_ = true;
            } else if (ec) {
                fault_ = Fault::stream;
                co_return socket_error(ec);
            }
            buffer_.append(chunk, n);
            if (!began && start_ < buffer_.size()) began = std::chrono::steady_clock::now();
        }
    }
#pragma GCC diagnostic pop

private:
    Error line_too_long(size_t limit) {
        fault_ = Fault::too_long;
        return Error("line longer than " + std::to_string(limit) + " bytes");
    }

    // The limit of the line that starts at start_, chosen once its head is in (`nl`: its line feed, if found).
    size_t limit_of_line(size_t nl) {
        if (!line_limit_of_) return max_line_;
        if (line_limit_) return *line_limit_;
        const size_t have = (nl == std::string::npos ? buffer_.size() : nl) - start_;
        if (have < kHeadBytes && nl == std::string::npos && !at_end_) return max_line_;
        line_limit_ = std::min(max_line_, line_limit_of_(std::string_view(buffer_).substr(start_, kHeadBytes)));
        return *line_limit_;
    }

    // The deadline of a begun line, watched across one read: when it passes, the stream's wait is cancelled.
    // `armed` is cleared on the stream's executor before the read's caller goes on, so a late expiry touches nothing.
    struct Watch {
        std::shared_ptr<bool> armed, fired;
    };
    Watch arm_deadline(const std::optional<std::chrono::steady_clock::time_point>& began) {
        if (!deadline_ || !began) return {};
        if (!timer_) timer_.emplace(stream_->get_executor());
        Watch w{std::make_shared<bool>(true), std::make_shared<bool>(false)};
        timer_->expires_at(*began + *deadline_);
        timer_->async_wait([w, stream = stream_](const boost::system::error_code& ec) {
            if (ec || !*w.armed) return;
            *w.fired = true;
            boost::system::error_code ignored;
            stream->cancel(ignored);
        });
        return w;
    }
    bool disarm(const Watch& w) {
        if (!w.armed) return false;
        *w.armed = false;
        timer_->cancel();
        return *w.fired;
    }

    Stream* stream_;
    size_t max_line_;
    std::function<size_t(std::string_view)> line_limit_of_;
    std::optional<size_t> line_limit_;  // the limit of the line at start_, once chosen
    std::optional<std::chrono::steady_clock::duration> deadline_;
    std::optional<boost::asio::steady_timer> timer_;
    size_t admit_above_ = 0;
    std::function<boost::asio::awaitable<Admission>()> admit_;
    Admission admission_;  // of the line at start_, once it grew long
    Fault fault_ = Fault::none;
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
