// The relays of a started remote helper, on its start task's strand: the writer, the reader and the diagnostics
// forwarder, with the bounds of what a helper may send.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/async_semaphore.hpp"
#include "helpers/daemon/helper_handle.hpp"
#include "helpers/daemon/helper_ledger.hpp"
#include "helpers/daemon/helper_proof.hpp"
#include "helpers/daemon/helper_registry.hpp"
#include "helpers/helper_channel.hpp"
#include "remote_desktop/session_state.hpp"
#include "tarq/check.hpp"

namespace tarq::remote_helper {

// What the daemon says of a helper's session goes under the helper's own target.
inline constexpr std::string_view kTarget = "tarq_agent::remote_helper";

// The desktop state tracker of the WebCodecs and relay transports, and the forwarder's period.
inline constexpr uint32_t kDiagnosticsIntervalSecs = 2;
inline constexpr uint32_t kDiagnosticsReminderSecs = 10;

// The longest line of each kind a helper sends is what the kind can need for its session (HelperLedger), so that a
// console user's process cannot make the daemon hold more: a line longer than that is refused as soon as it is, and
// ends the helper. The kind is the one the line names first ("type" leads every message the helper writes); a line
// that names none first is held to the least.
size_t helper_line_limit(const HelperLedger& ledger, std::string_view head);

// A helper's line longer than this waits for its turn: the daemon's helpers read one such line at a time, and it
// keeps its turn until the server's queue has taken its message, so that several helpers' long lines are never
// held at once.
inline constexpr size_t kLongHelperLine = 2u << 20;

// Once a helper's line has begun, the rest must come within this (the longest line crosses loopback in well under
// a second); a line left unfinished ends the helper.
inline constexpr std::chrono::seconds kHelperLineDeadline{30};
// Lines that do not read as messages of the helper's session (not JSON, not a helper's kind, another session's, an
// answer to nothing it was asked, a download out of step): the helper is ended at this many. The daemon's own
// helper sends none.
inline constexpr size_t kMaxRefusedHelperLines = 16;
// What a helper sends reaches the daemon's log at most once a second for each kind of line, with a count of those
// held back in between.
inline constexpr std::chrono::seconds kHelperLogRepeatInterval{1};

// Set when the reader ends, waking the forwarder's wait. It owns the timer the forwarder waits on, and every use of
// that timer holds its lock, so a signal from any thread reaches the wait without touching another task's frame.
class ReaderEnd {
public:
    explicit ReaderEnd(const boost::asio::any_io_executor& ex) : timer_(ex) {}
    void signal();
    // Waits `interval`, or less when the reader ends meanwhile; true once it has ended.
    boost::asio::awaitable<bool> wait(std::chrono::steady_clock::duration interval);

private:
    std::mutex mutex_;
    boost::asio::steady_timer timer_;
    bool ended_ = false;
};

// The reader's side of the end signal: signals when it goes, however the reader ends.
class ReaderEndNotifier {
public:
    explicit ReaderEndNotifier(std::shared_ptr<ReaderEnd> end) : end_(std::move(end)) {}
    ReaderEndNotifier(ReaderEndNotifier&&) noexcept = default;
    ReaderEndNotifier& operator=(ReaderEndNotifier&&) = delete;
    // Signalling locks a mutex and cancels a timer, which fail only in a broken process: that ends it, on purpose.
    ~ReaderEndNotifier() {
        try {
            if (end_) end_->signal();
        } catch (...) {
            TARQ_CHECK(false, "a helper reader's end could not be signalled");
        }
    }

private:
    std::shared_ptr<ReaderEnd> end_;
};

// Writes each line the link hands it until the link is over or a write fails, then shuts the daemon's sending
// direction down. Every partial write counts as the helper taking what it is owed.
boost::asio::awaitable<void> helper_writer_task(std::shared_ptr<HelperLink> link,
                                                std::shared_ptr<HelperConnection> connection);

struct ReaderInputs {
    std::string device_id;
    std::string session_id;
    std::shared_ptr<HelperConnection> connection;
    run::OutboundSender outbound;
    std::shared_ptr<run::AdHocFlag> ad_hoc;
    std::string_view end_text;
    // Shared with the helper's handle: the reader marks the session's close there before it sends it, and stops
    // reporting anything once the helper has been replaced.
    std::shared_ptr<HelperFate> fate;
    // The link the daemon hands the helper's messages through: how the reader ends the helper, and where it says
    // that the daemon holds the helper back.
    std::shared_ptr<HelperLink> link;
    // The turns of long lines, shared by every helper of the server connection.
    std::shared_ptr<AsyncSemaphore> long_lines;
    // WebCodecs and relay only.
    std::shared_ptr<session_state::SharedDesktopState> desktop_state;
    std::optional<ReaderEndNotifier> end_signal;
};

// Forwards the helper's messages of its own session to the server, with the daemon's device id, each answer only
// for a request the helper was handed (its ledger); reports the session closed when the helper goes away without
// saying so, or with why the daemon ended it (a line longer than its kind can need, one left unfinished, too many
// that do not read). However the helper ends, every request it still owed is answered, failed, with why. The
// session's close is the last of it the server gets: what the helper sends afterwards is dropped, and a replaced
// helper's messages and end are not reported at all. What it logs of the helper's lines is limited to one line a
// second for each kind, with counts.
boost::asio::awaitable<void> helper_reader_task(ReaderInputs inputs);

// Every 2 s, the console's desktop state turned into `remote_desktop_diagnostic` notices, until the reader ends.
boost::asio::awaitable<void> helper_diagnostics_forwarder(std::string device_id, std::string session_id,
                                                          std::shared_ptr<session_state::DesktopStateTracker> tracker,
                                                          std::shared_ptr<ReaderEnd> end, run::OutboundSender outbound);

// The ad-hoc notice at the end of a helper session, when the flag is set.
void note_helper_session_end(const run::AdHocFlag& ad_hoc, std::string_view reason);

}  // namespace tarq::remote_helper
