#include "common/final_report.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

namespace tarq::runtime {
namespace {

namespace asio = boost::asio;

struct Seen {
    std::vector<std::string> reports;  // the state each report was made with
};
struct Progress {
    std::shared_ptr<Seen> seen;
    std::string step;
};

asio::awaitable<void> record(Progress p) {
    p.seen->reports.push_back(p.step);
    co_return;
}

asio::awaitable<void> finish_elsewhere(FinalReport<Progress> report) {
    report->step = "handed on";
    co_return;
}

enum class End { last_line, torn_down, dismissed, handed_on };

asio::awaitable<void> task(std::shared_ptr<Seen> seen, End how) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    FinalReport<Progress> report(ex, Progress{seen, "started"}, record);
    report->step = "working";
    switch (how) {
        case End::last_line:
            report->step = "done";
            break;
        case End::torn_down:
            // The handler is let go unfired, as a foreign library may let a callback go: Asio tears the whole
            // chain down, and nothing after this await runs.
            co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>([](auto) {}, asio::use_awaitable);
            report->step = "resumed";
            break;
        case End::dismissed:
            report.dismiss();
            break;
        case End::handed_on:
        {
            auto finishing = finish_elsewhere(std::move(report));
            co_await std::move(finishing);
            break;
        }
    }
}

// However the frame that holds it goes, the report is made once, with the state as the frame left it.
TEST(FinalReport, IsMadeOnceHoweverTheCoroutineEnds) {
    struct Case {
        End how;
        std::vector<std::string> reports;
    };
    const Case cases[] = {
        {End::last_line, {"done"}},
        {End::torn_down, {"working"}},
        {End::dismissed, {}},
        {End::handed_on, {"handed on"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.how));
        auto seen = std::make_shared<Seen>();
        asio::io_context io;
        asio::co_spawn(io, task(seen, c.how), asio::detached);
        io.run();
        EXPECT_EQ(seen->reports, c.reports);
    }
}

}  // namespace
}  // namespace tarq::runtime
