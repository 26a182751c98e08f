#include "helpers/daemon/helper_link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>

#include "common/crashlog.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "logging/logging.hpp"
#include "tarq/wire/describe.hpp"

namespace tarq::remote_helper {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kLinkTarget = "tarq_agent::remote_helper";
// What a waiting line costs beside its bytes (its place in the queue).
constexpr size_t kLineOverhead = 64;


}  // namespace

void HandOverWatch::owing(bool owed, TimePoint now) {
    if (owed && !owed_) since_ = now;
    owed_ = owed;
}

void HandOverWatch::moved(TimePoint now) { since_ = now; }

void HandOverWatch::held(bool held, TimePoint now) {
    if (held_ && !held) since_ = std::max(since_, now);
    held_ = held;
}

bool HandOverWatch::stalled(TimePoint now, std::chrono::steady_clock::duration deadline) const {
    return owed_ && !held_ && now - since_ >= deadline;
}

std::shared_ptr<HelperLink> HelperLink::make(std::string session_id, asio::any_io_executor strand,
                                             Clock::duration hand_over_deadline,
                                             std::shared_ptr<HelperLedger> ledger) {
    if (!ledger) ledger = std::make_shared<HelperLedger>();
    return std::make_shared<HelperLink>(std::move(session_id), std::move(strand), hand_over_deadline,
                                        std::move(ledger));
}

HelperLink::HelperLink(std::string session_id, asio::any_io_executor strand, Clock::duration hand_over_deadline,
                       std::shared_ptr<HelperLedger> ledger)
    : session_id_(std::move(session_id)),
      strand_(std::move(strand)),
      ledger_(std::move(ledger)),
      deadline_(hand_over_deadline) {}

void HelperLink::attach(std::function<void()> close_connection, const helper_process::SharedHelperProcess& process) {
    {
        std::lock_guard lock(mutex_);
        close_connection_ = std::move(close_connection);
        process_ = process;
    }
    // Registered last: a process that has already ended cuts the link at once.
    if (process) process->on_end([weak = weak_from_this()] {
        if (auto link = weak.lock()) link->cut();
    });
}

HelperLink::Given HelperLink::give(const ServerMessage& message) { return queue(message, SIZE_MAX); }

HelperLink::Given HelperLink::give_if_room(const ServerMessage& message) { return queue(message, kMotionRoom); }

HelperLink::Given HelperLink::queue(const ServerMessage& message, size_t room) {
    std::string line;
    line.reserve(128);
    if (!message.serialize(line).ok()) return Given::dropped;
    line += '\n';
    std::optional<ResumeHandle> wake;
    bool over_budget = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || cut_ || stopped_) return Given::refused;
        if (lines_.size() >= room) return Given::dropped;
        // Entered before it is queued: whatever happens to it from here, the ledger answers what it asks for.
        if (!ledger_->handed(message)) return Given::refused;
        const size_t waiting = bytes_ + line.size() + kLineOverhead;
        over_budget = waiting > kMaxHandOverBytes;
        if (!over_budget) {
            bytes_ = waiting;
            lines_.push_back(std::move(line));
            update_owing_locked(Clock::now());
            wake_writer_locked(wake);
        }
    }
    if (wake) wake->fire();
    if (!over_budget) return Given::queued;
    end(CloseReason::Timeout, "helper fell behind: more than " + std::to_string(kMaxHandOverBytes >> 20) +
                                  " MiB of its session's messages waited for it");
    return Given::dropped;
}

void HelperLink::wake_writer_locked(std::optional<ResumeHandle>& wake) {
    if (!writer_) return;
    wake = std::move(writer_);
    writer_.reset();
}

void HelperLink::update_owing_locked(Clock::time_point now) { watch_.owing(writing_ || !lines_.empty(), now); }

std::optional<std::string> HelperLink::try_take() {
    std::lock_guard lock(mutex_);
    if (cut_ || stopped_ || lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    bytes_ -= std::min(bytes_, line.size() + kLineOverhead);
    writing_ = true;
    const auto now = Clock::now();
    update_owing_locked(now);
    watch_.moved(now);
    return line;
}

// g++ 12 takes Asio's coroutine frame pair (aligned_alloc behind its operator new, free behind its sized operator
// delete) for a mismatch once it inlines the allocation into this coroutine (GCC PR 109224).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<std::optional<std::string>> HelperLink::take() {
    for (;;) {
        std::optional<std::string> line = try_take();
        if (line) co_return line;
        if (over()) co_return std::nullopt;
        // Pointers and references only in the captures: g++ 12 destroys twice a by-copy capture of an owning type in
        // a co_await's full-expression (GCC PR 100611, `co_await f([s = std::move(s)] {...})`).
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [this](auto handler) {
                std::unique_lock lock(mutex_);
                if (cut_ || closed_ || stopped_ || !lines_.empty()) {
                    lock.unlock();
                    ResumeHandle(std::move(handler)).fire();
                    return;
                }
                writer_.emplace(std::move(handler));
            },
            asio::use_awaitable);
    }
}
#pragma GCC diagnostic pop

void HelperLink::wrote(size_t bytes) {
    if (bytes == 0) return;
    std::lock_guard lock(mutex_);
    watch_.moved(Clock::now());
}

void HelperLink::line_written() {
    std::lock_guard lock(mutex_);
    writing_ = false;
    update_owing_locked(Clock::now());
}

void HelperLink::reader_held(bool held) {
    std::lock_guard lock(mutex_);
    watch_.held(held, Clock::now());
}

void HelperLink::close() {
    std::optional<ResumeHandle> wake;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        wake_writer_locked(wake);
    }
    if (wake) wake->fire();
}

void HelperLink::stop_writing() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    lines_.clear();
    bytes_ = 0;
    writing_ = false;
    update_owing_locked(Clock::now());
}

bool HelperLink::is_cut() const {
    std::lock_guard lock(mutex_);
    return cut_;
}

void HelperLink::cut() {
    std::optional<ResumeHandle> wake;
    std::function<void()> close_connection;
    {
        std::lock_guard lock(mutex_);
        if (cut_) return;
        cut_ = true;
        lines_.clear();
        bytes_ = 0;
        writing_ = false;
        update_owing_locked(Clock::now());
        wake_writer_locked(wake);
        close_connection = std::move(close_connection_);
        close_connection_ = nullptr;
    }
    if (wake) wake->fire();
    // The reader and the writer end with the connection; a copy of its socket held elsewhere keeps nothing here.
    // On the strand (the reader or the watch ending the helper) it is closed before anything else happens there.
    if (close_connection) asio::dispatch(strand_, std::move(close_connection));
}

void HelperLink::end(CloseReason reason, const std::string& detail) {
    helper_process::SharedHelperProcess process;
    {
        std::lock_guard lock(mutex_);
        if (ending_) return;
        ending_ = HelperEnding{reason, detail};
        process = process_.lock();
    }
    TARQ_WARN(kLinkTarget, "ending helper", {"session_id", logging::display(session_id_)},
              {"reason", logging::display(std::string(wire::wire_string(reason)))},
              {"detail", logging::display(detail)});
    cut();
    if (!process) return;
    // Killing reaps the child: blocking work.
    asio::co_spawn(
        strand_,
        [process = std::move(process)]() mutable -> asio::awaitable<void> {
            auto killing = runtime::spawn_blocking([&process] {
                process->kill();
                process.reset();
            });
            co_await std::move(killing);
        },
        [](std::exception_ptr failure) {
            if (failure) crashlog::report_caught(failure);
        });
}

std::optional<HelperEnding> HelperLink::ending() const {
    std::lock_guard lock(mutex_);
    return ending_;
}

bool HelperLink::over() const {
    std::lock_guard lock(mutex_);
    return cut_ || stopped_ || (closed_ && lines_.empty() && !writing_);
}

size_t HelperLink::waiting() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
}

size_t HelperLink::waiting_bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

bool HelperLink::stalled(Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    return !cut_ && watch_.stalled(now, deadline_);
}

HandOver::HandOver(std::shared_ptr<HelperLink> link) : hold_(std::make_shared<Hold>(std::move(link))) {}

HandOver::Hold::~Hold() {
    if (link) link->close();
}

HelperLink::Given HandOver::give(const ServerMessage& message) const {
    return hold_ && hold_->link ? hold_->link->give(message) : HelperLink::Given::refused;
}

HelperLink::Given HandOver::give_if_room(const ServerMessage& message) const {
    return hold_ && hold_->link ? hold_->link->give_if_room(message) : HelperLink::Given::refused;
}

std::string HandOver::refusal() const {
    return hold_ && hold_->link ? hold_->link->ledger()->refusal()
                                : std::string(kHelperEndedBeforeAnswering) + "it has no connection";
}

std::shared_ptr<HelperLink> HandOver::link() const { return hold_ ? hold_->link : nullptr; }

asio::awaitable<void> watch_hand_over(std::shared_ptr<HelperLink> link) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto interval =
        std::min<std::chrono::steady_clock::duration>(kHandOverCheckInterval, link->hand_over_deadline() / 4);
    while (!link->over()) {
        timer.expires_after(interval);
        auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)co_await std::move(waiting);
        if (!link->stalled(std::chrono::steady_clock::now())) continue;
        link->end(CloseReason::Timeout, "helper took none of its session's messages for " +
                                            text::duration_debug(link->hand_over_deadline()));
        break;
    }
}

}  // namespace tarq::remote_helper
