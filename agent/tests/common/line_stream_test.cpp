// Line framing over a connected socket pair: lines of every length, split across reads in odd places, come out
// whole and in order, a long line included (it may become the line without a copy), and the reader goes on after it.
#include "common/line_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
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

// Every line the reader gives until the end of the stream (or its first error, as the last element).
std::vector<std::string> read_all(const std::string& wire, size_t write_piece, size_t max_line) {
    asio::io_context io;
    Socket reading(io), writing(io);
    asio::local::connect_pair(reading, writing);
    std::thread writer([&] {
        for (size_t at = 0; at < wire.size(); at += write_piece)
            asio::write(writing, asio::buffer(wire.data() + at, std::min(write_piece, wire.size() - at)));
        writing.shutdown(Socket::shutdown_send);
    });
    auto lines = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<std::vector<std::string>> {
            LineReader<Socket> reader(reading, max_line);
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

}  // namespace
}  // namespace tarq::line_stream
