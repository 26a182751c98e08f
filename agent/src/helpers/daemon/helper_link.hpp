// The daemon's hold on one started remote helper: the lines that wait for the helper's writer, handed over without
// ever waiting for the helper, the watch that ends a helper which takes none of them in time, and the one way the
// daemon ends a helper (its process killed, the daemon's end of its connection closed at once, why kept for the
// session's close).
//
//   auto link = HelperLink::make(session_id, strand, kHandOverDeadline, ledger);
//   link->give(message);                      // never waits; a helper past its budget is ended instead
//   while (auto line = co_await link->take()) write(*line), link->wrote(n) ...;   // the writer
//   link->end(CloseReason::Timeout, "...");   // ends the helper; its reader reports the session closed with this
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/resume_handle.hpp"
#include "helpers/daemon/helper_ledger.hpp"
#include "helpers/daemon/helper_process.hpp"
#include "tarq/server_message.hpp"
#include "tarq/value_sets.hpp"

namespace tarq::remote_helper {

// How long what the daemon owes a helper may wait with none of it taken before the helper is ended. Above the
// longest step a healthy helper takes between two reads of its connection (a clipboard tool, 10 s), far below the
// link's own limits. Not counted while the daemon itself holds the helper back (its reader waiting for room in the
// outbound queue, which a helper's writer waits on in turn).
inline constexpr std::chrono::seconds kHandOverDeadline{15};
// Bytes that may wait for one helper: two of the largest messages the server can send. More means the helper fell
// behind by more than the daemon keeps for it, and it is ended.
inline constexpr size_t kMaxHandOverBytes = 128u << 20;
// Lines waiting beyond which pointer motion is dropped instead of handed over: the room of the helper's channel.
inline constexpr size_t kMotionRoom = 32;
// How often the watch looks whether a helper took anything.
inline constexpr std::chrono::milliseconds kHandOverCheckInterval{250};

// Whether a helper stalls: something is owed to it and none of it has moved for the deadline, the clock stopped
// while the daemon holds the helper back. A pure function of the events and the time, for a table of cases.
class HandOverWatch {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    void owing(bool owed, TimePoint now);  // lines wait or a write is under way (or neither any more)
    void moved(TimePoint now);             // bytes reached the helper's connection
    void held(bool held, TimePoint now);   // the daemon stops (or resumes) reading what the helper sends
    bool stalled(TimePoint now, std::chrono::steady_clock::duration deadline) const;

private:
    bool owed_ = false, held_ = false;
    TimePoint since_{};  // the last progress, the start of owing or the end of a hold, whichever came last
};

// Why the daemon ended a helper, for its session's close.
struct HelperEnding {
    CloseReason reason = CloseReason::AgentClosed;
    std::string detail;
};

class HelperLink : public std::enable_shared_from_this<HelperLink> {
public:
    using Clock = std::chrono::steady_clock;
    // queued: on its way to the helper; dropped: given up (what it asked for is still answered, by the ledger);
    // refused: the helper takes nothing more, and the caller answers a request itself (`ledger()->refusal()`).
    enum class Given { queued, dropped, refused };

    // `strand`: where the helper's connection, writer and reader live; `ledger`: what the helper owes for what it
    // is handed (none: a session that sends no pictures).
    static std::shared_ptr<HelperLink> make(std::string session_id, boost::asio::any_io_executor strand,
                                            Clock::duration hand_over_deadline = kHandOverDeadline,
                                            std::shared_ptr<HelperLedger> ledger = nullptr);
    HelperLink(std::string session_id, boost::asio::any_io_executor strand, Clock::duration hand_over_deadline,
               std::shared_ptr<HelperLedger> ledger);
    HelperLink(const HelperLink&) = delete;
    HelperLink& operator=(const HelperLink&) = delete;

    // What closes the daemon's end of the connection (run on the strand), and the helper's process: ending the
    // process (whoever does it) cuts the link, and ending the link kills the process.
    void attach(std::function<void()> close_connection, const helper_process::SharedHelperProcess& process);

    // Hands `message` to the writer, behind what waits, without waiting (any thread), and enters it in the ledger.
    // Refused once the link is closed or cut, or the ledger takes no more; a message that would take the waiting
    // bytes past kMaxHandOverBytes ends the helper.
    Given give(const ServerMessage& message);
    // The same, but dropped while kMotionRoom lines or more wait: for pointer motion, which a newer one replaces.
    Given give_if_room(const ServerMessage& message);

    // The writer's side: the next line (with its line feed), none once closed and drained, or cut.
    boost::asio::awaitable<std::optional<std::string>> take();
    // The next line if one waits, without waiting.
    std::optional<std::string> try_take();
    void wrote(size_t bytes);  // bytes of the line taken last reached the connection
    void line_written();       // all of it did

    // The reader's side: it waits for room in the outbound queue (held) or reads again.
    void reader_held(bool held);

    // No more lines come (the last handle on the helper is gone): the writer writes what waits, then ends.
    void close();
    // The writer has ended (its connection broke): nothing more is written, what waits and what comes is dropped.
    void stop_writing();
    // The helper's process has ended: the connection is closed now and nothing more is written.
    void cut();
    bool is_cut() const;
    // The daemon ends the helper: why is kept (the first reason stays), then as cut, and its process is killed.
    void end(CloseReason reason, const std::string& detail);

    const std::string& session_id() const { return session_id_; }
    const std::shared_ptr<HelperLedger>& ledger() const { return ledger_; }
    std::optional<HelperEnding> ending() const;
    bool over() const;  // cut, writing stopped, or closed with nothing left to write
    size_t waiting() const;
    size_t waiting_bytes() const;
    // Whether the writer owes the helper something that has not moved for the deadline.
    bool stalled(Clock::time_point now) const;
    Clock::duration hand_over_deadline() const { return deadline_; }

private:
    Given queue(const ServerMessage& message, size_t room);
    void wake_writer_locked(std::optional<ResumeHandle>& wake);
    void update_owing_locked(Clock::time_point now);

    const std::string session_id_;
    const boost::asio::any_io_executor strand_;
    const std::shared_ptr<HelperLedger> ledger_;
    const Clock::duration deadline_;

    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
    size_t bytes_ = 0;
    bool writing_ = false;  // a taken line is being written
    bool closed_ = false, cut_ = false, stopped_ = false;
    std::optional<ResumeHandle> writer_;
    HandOverWatch watch_;
    std::optional<HelperEnding> ending_;
    std::function<void()> close_connection_;
    std::weak_ptr<helper_process::HelperProcessHandle> process_;
};

// The handing side of a link, shared by every copy of the helper's handle: when the last copy goes the link is
// closed, so that the writer writes what waits and ends. An empty one drops everything.
class HandOver {
public:
    HandOver() = default;
    explicit HandOver(std::shared_ptr<HelperLink> link);

    HelperLink::Given give(const ServerMessage& message) const;
    HelperLink::Given give_if_room(const ServerMessage& message) const;
    // Why a request given now is refused (an empty hand-over refuses everything).
    std::string refusal() const;
    // The link (none for an empty hand-over).
    std::shared_ptr<HelperLink> link() const;

private:
    struct Hold {
        explicit Hold(std::shared_ptr<HelperLink> l) : link(std::move(l)) {}
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold();
        const std::shared_ptr<HelperLink> link;
    };
    std::shared_ptr<Hold> hold_;
};

// Looks at `link` every kHandOverCheckInterval until it is over, and ends its helper when it stalls.
boost::asio::awaitable<void> watch_hand_over(std::shared_ptr<HelperLink> link);

}  // namespace tarq::remote_helper
