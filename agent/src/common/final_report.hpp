// A report a coroutine owes however it ends: the end of a session, told once to whoever waits for it.
//
//   FinalReport<SessionEnd> end(executor, SessionEnd{id}, report_session_end);  // held by value in the frame
//   end->detail = outcome_text;                                                // filled in as the work goes
//
// The report is not the last line of the coroutine: a completion that a foreign library destroys unfired tears the
// coroutine's chain down without running anything after its await. It belongs to the frame instead; when the frame
// goes, whether its last line ran or it was torn down, the report is spawned on the executor with the state as it
// stands, exactly once. A moved-from or dismissed one reports nothing.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "common/crashlog.hpp"

namespace tarq::runtime {

template <class State>
class FinalReport {
public:
    // The report owns the state it is handed: it runs after the frame that filled it in is gone.
    using Report = boost::asio::awaitable<void> (*)(State);

    FinalReport(boost::asio::any_io_executor executor, State state, Report report)
        : executor_(std::move(executor)), state_(std::move(state)), report_(report) {}
    FinalReport(FinalReport&& other) noexcept
        : executor_(std::move(other.executor_)), state_(std::exchange(other.state_, std::nullopt)),
          report_(other.report_) {}
    FinalReport& operator=(FinalReport&&) = delete;
    FinalReport(const FinalReport&) = delete;
    FinalReport& operator=(const FinalReport&) = delete;

    ~FinalReport() {
        if (!state_) return;
        try {
            boost::asio::co_spawn(executor_, report_(std::move(*state_)), [](std::exception_ptr failure) {
                if (failure) crashlog::report_caught(failure);
            });
        } catch (...) {
            crashlog::report_caught(std::current_exception());
        }
    }

    State& operator*() { return *state_; }
    State* operator->() { return &*state_; }
    // Nothing is owed any more (someone else reports the end).
    void dismiss() { state_.reset(); }

private:
    boost::asio::any_io_executor executor_;
    std::optional<State> state_;
    Report report_;
};

}  // namespace tarq::runtime
