// Line framing over a connected socket pair: lines of every length, split across reads in odd places, come out
// whole and in order, a long line included (it may become the line without a copy), and the reader goes on after it;
// each line is held to the limit its beginning chooses, and a line begun has a deadline.
#include "common/line_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tarq::line_stream {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

std::string pattern(size_t n, char salt) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 131 + salt) % 26);
    return s;
}

using Configure = std::function<void(LineReader<Socket>&)>;

// Every line the reader gives until the end of the stream (or its first error, as the last element).
std::vector<std::string> read_all(const std::string& wire, size_t write_piece, size_t max_line,
                                  const Configure& configure = nullptr) {
    asio::io_context io;
    Socket reading(io), writing(io);
    asio::local::connect_pair(reading, writing);
    std::thread writer([&] {
        boost::system::error_code ec;  // the reader may stop at an error and close its end
        for (size_t at = 0; at < wire.size() && !ec; at += write_piece)
            asio::write(writing, asio::buffer(wire.data() + at, std::min(write_piece, wire.size() - at)), ec);
        writing.shutdown(Socket::shutdown_send, ec);
    });
    auto lines = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<std::vector<std::string>> {
            LineReader<Socket> reader(reading, max_line);
            if (configure) configure(reader);
            std::vector<std::string> out;
            for (;;) {
                auto line = co_await reader.next();
                if (!line.ok()) {
                    out.push_back("error: " + line.error().message());
                    co_return out;
                }
                if (!*line) co_return out;
                out.push_back(std::move(**line));
            }
        },
        asio::use_future);
    io.run();
    reading.close();
    writer.join();
    return lines.get();
}

TEST(LineReader, LinesOfEveryLengthComeWholeHoweverTheReadsSplitThem) {
    const std::string long_line = pattern(3 << 20, 1);
    const std::vector<std::string> lines = {
        "short",
        long_line,
        "after the long one",
        pattern(8191, 2),  // with its line feed, exactly one read buffer
        pattern(8192, 3),
        "",
        "carriage\r",      // sent as "carriage\r\r\n": one carriage return is dropped
        long_line + "x",
        "last without a line feed",
    };
    std::string wire;
    for (size_t i = 0; i + 1 < lines.size(); ++i) wire += lines[i] + (lines[i].ends_with('\r') ? "\r\n" : "\n");
    wire += lines.back();
    for (size_t piece : {size_t{1} << 20, size_t{8192}, size_t{4099}}) {
        auto got = read_all(wire, piece, 4 << 20);
        ASSERT_EQ(got.size(), lines.size()) << piece;
        for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(got[i], lines[i]) << "piece " << piece << " line " << i;
    }
}

TEST(LineReader, ALineOverTheLimitIsAnErrorAfterTheLinesBeforeIt) {
    auto got = read_all("one\ntwo\n" + pattern(100'000, 4) + "\nthree\n", 8192, 65'536);
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "error: line longer than 65536 bytes"}));
}

// Each line is held to the limit its beginning chooses (a line that says it is large may be, others may not),
// however its first bytes arrive, and never to more than the reader's own limit.
TEST(LineReader, EachLineIsHeldToTheLimitItsBeginningChooses) {
    const Configure limits = [](LineReader<Socket>& reader) {
        reader.set_line_limit([](std::string_view head) -> size_t { return head.starts_with("big:") ? 1000 : 10; });
    };
    const std::string big = "big:" + pattern(900, 5);
    struct Case {
        const char* name;
        std::string wire;
        size_t max_line;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"each within its limit", "short\n" + big + "\nshortish\nbig:\n", 100'000, {"short", big, "shortish", "big:"}},
        {"a large line longer than large", "one\nbig:" + pattern(2000, 6) + "\nafter\n", 100'000,
         {"one", "error: line longer than 1000 bytes"}},
        {"a small line longer than small", big + "\n" + pattern(11, 7) + "\n", 100'000,
         {big, "error: line longer than 10 bytes"}},
        {"the reader's limit is the larger", big + "\n", 500, {"error: line longer than 500 bytes"}},
    };
    for (const auto& c : cases) {
        for (size_t piece : {size_t{1}, size_t{3}, size_t{8192}}) {
            SCOPED_TRACE(std::string(c.name) + ", written " + std::to_string(piece) + " bytes at a time");
            EXPECT_EQ(read_all(c.wire, piece, c.max_line, limits), c.lines);
        }
    }
}

// What one reader saw of writes with pauses between them: its lines, then its error (and its fault and the head
// of the unfinished line). The reader itself pauses for `caller_pause` after the first line.
struct Timed {
    std::vector<std::string> lines;
    LineReader<Socket>::Fault fault = LineReader<Socket>::Fault::none;
    std::string head;
};
Timed read_timed(const std::vector<std::pair<std::string, std::chrono::milliseconds>>& writes,
                 std::chrono::milliseconds caller_pause) {
    asio::io_context io;
    Socket reading(io), writing(io);
    asio::local::connect_pair(reading, writing);
    std::thread writer([&] {
        boost::system::error_code ec;
        for (const auto& [bytes, pause_after] : writes) {
            asio::write(writing, asio::buffer(bytes), ec);
            std::this_thread::sleep_for(pause_after);  // the peer's pace
        }
        writing.shutdown(Socket::shutdown_send, ec);
    });
    auto done = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<Timed> {
            LineReader<Socket> reader(reading);
            reader.set_line_deadline(std::chrono::milliseconds(200));
            Timed out;
            for (;;) {
                auto line = co_await reader.next();
                if (!line.ok()) {
                    out.lines.push_back("error: " + line.error().message());
                    out.fault = reader.fault();
                    out.head = std::string(reader.unfinished_head());
                    co_return out;
                }
                if (!*line) co_return out;
                out.lines.push_back(std::move(**line));
                if (out.lines.size() == 1 && caller_pause.count() > 0) {
                    asio::steady_timer pause(io, caller_pause);
                    co_await pause.async_wait(asio::use_awaitable);
                }
            }
        },
        asio::use_future);
    io.run();
    writer.join();
    return done.get();
}

// A line begun must be finished within the deadline; a peer silent between lines is never late, and neither is
// one whose line waited while the caller was busy elsewhere.
TEST(LineReader, ALineBegunMustBeFinishedInTimeAndOnlyTheReadersOwnWaitCounts) {
    using namespace std::chrono_literals;
    using Fault = LineReader<Socket>::Fault;
    {
        SCOPED_TRACE("a line left unfinished");
        auto got = read_timed({{"one\ntw", 600ms}, {"o\n", 0ms}}, 0ms);
        EXPECT_EQ(got.lines, (std::vector<std::string>{"one", "error: line not finished within 200ms"}));
        EXPECT_EQ(got.fault, Fault::unfinished);
        EXPECT_EQ(got.head, "tw");
    }
    {
        SCOPED_TRACE("silence between lines");
        auto got = read_timed({{"one\n", 600ms}, {"two\n", 0ms}}, 0ms);
        EXPECT_EQ(got.lines, (std::vector<std::string>{"one", "two"}));
        EXPECT_EQ(got.fault, Fault::none);
    }
    {
        SCOPED_TRACE("a line finished while the caller was busy");
        auto got = read_timed({{"one\ntw", 100ms}, {"o\nthree\n", 0ms}}, 600ms);
        EXPECT_EQ(got.lines, (std::vector<std::string>{"one", "two", "three"}));
        EXPECT_EQ(got.fault, Fault::none);
    }
}

}  // namespace
}  // namespace tarq::line_stream
