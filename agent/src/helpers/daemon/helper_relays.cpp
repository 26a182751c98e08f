// The relays of a started helper: the writer that carries the daemon's lines to it, the reader that forwards what
// it sends of its own session to the server (and reports the session's end), and the diagnostics forwarder.
#include "helpers/daemon/helper_relays.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <type_traits>
#include <variant>

#include "common/allocator.hpp"
#include "common/text.hpp"
#include "remote_desktop/repeat_limiter.hpp"
#include "logging/logging.hpp"
#include "net/outbound_flows.hpp"
#include "common/crashlog.hpp"
#include "common/final_report.hpp"
#include "common/runtime.hpp"
#include "tarq/wire/describe.hpp"

namespace tarq::remote_helper {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using logging::display;

constexpr std::string_view kExitedUnannounced = "helper closed its connection (process likely exited or crashed)";
constexpr std::string_view kLostConnection = "lost connection to helper (socket read error)";

// The kinds a helper session sends: its desktop session's messages and the file service's results. Each names a
// session, and the daemon puts its own device id in.
template <class K>
constexpr bool kHelperMayPass =
    std::is_same_v<K, AgentMessage::RemoteDesktopOffer> || std::is_same_v<K, AgentMessage::RemoteDesktopAnswer> ||
    std::is_same_v<K, AgentMessage::RemoteDesktopIce> || std::is_same_v<K, AgentMessage::RemoteDesktopClosed> ||
    std::is_same_v<K, AgentMessage::RemoteDesktopFrame> || std::is_same_v<K, AgentMessage::RemoteDesktopVideoChunk> ||
    std::is_same_v<K, AgentMessage::RemoteDesktopDisplays> ||
    std::is_same_v<K, AgentMessage::RemoteDesktopDiagnostic> || std::is_same_v<K, AgentMessage::RemoteClipboard> ||
    std::is_same_v<K, AgentMessage::FileTransferResult> || std::is_same_v<K, AgentMessage::FileDownloadStart> ||
    std::is_same_v<K, AgentMessage::FileDownloadChunk> || std::is_same_v<K, AgentMessage::FileDownloadEnd> ||
    std::is_same_v<K, AgentMessage::FileDownloadResult> ||
    std::is_same_v<K, AgentMessage::RemoteFsRootsResult> || std::is_same_v<K, AgentMessage::RemoteFsListResult> ||
    std::is_same_v<K, AgentMessage::RemoteFsMkdirResult>;

// The kinds that answer the server's file requests (a download's every message among them).
template <class K>
constexpr bool kAnswersARequest =
    std::is_same_v<K, AgentMessage::FileTransferResult> || std::is_same_v<K, AgentMessage::FileDownloadStart> ||
    std::is_same_v<K, AgentMessage::FileDownloadChunk> || std::is_same_v<K, AgentMessage::FileDownloadEnd> ||
    std::is_same_v<K, AgentMessage::FileDownloadResult> || std::is_same_v<K, AgentMessage::RemoteFsListResult> ||
    std::is_same_v<K, AgentMessage::RemoteFsMkdirResult>;

bool answers_a_request(const AgentMessage& message) {
    return std::visit([](const auto& kind) { return kAnswersARequest<std::decay_t<decltype(kind)>>; }, message.kind);
}

struct MessageIds {
    std::string* device_id;
    const std::string* session_id;
};

std::optional<MessageIds> helper_message_ids(AgentMessage& message) {
    return std::visit(
        [](auto& kind) -> std::optional<MessageIds> {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (kHelperMayPass<K>) {
                return MessageIds{&kind.device_id, &kind.session_id};
            } else {
                return std::nullopt;
            }
        },
        message.kind);
}

}  // namespace

asio::awaitable<void> helper_writer_task(std::shared_ptr<HelperLink> link, std::shared_ptr<HelperConnection> connection) {
    for (;;) {
        auto taking = link->take();
        std::optional<std::string> line = co_await std::move(taking);
        if (!line) break;
        bool failed = false;
        for (size_t done = 0; done < line->size() && !failed;) {
            auto writing = connection->socket.async_write_some(asio::buffer(line->data() + done, line->size() - done),
                                                               asio::as_tuple(asio::use_awaitable));
            auto [ec, n] = co_await std::move(writing);
            failed = ec || n == 0;
            done += n;
            link->wrote(n);
        }
        link->line_written();
        if (failed) break;
    }
    // Nothing more reaches the helper: what is handed over from here on is dropped.
    link->stop_writing();
    boost::system::error_code ignored;
    connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
}

namespace {

// What the reader logs of the helper's lines: at most one line of each kind a second; the next one written says how
// many like it were held back. A helper cannot make the daemon's log grow faster than its kinds allow.
class HelperLogLimit {
public:
    void offer(std::string kind, webrtc::RepeatLimiter::Writer emit) {
        limiter_.offer(std::move(kind), webrtc::RepeatLimiter::Clock::now(), std::move(emit));
    }
    void flush() { limiter_.flush(webrtc::RepeatLimiter::Clock::now()); }
    // Everything held back, however recent: the reader is ending.
    void flush_all() { limiter_.flush(webrtc::RepeatLimiter::Clock::now() + kHelperLogRepeatInterval); }

private:
    webrtc::RepeatLimiter limiter_{kHelperLogRepeatInterval};
};

// The diagnostics a helper reports for the daemon's log only; true when `d` was one of them (or is held back).
bool kept_local(const AgentMessage::RemoteDesktopDiagnostic& d, const ReaderInputs& in, HelperLogLimit& log) {
    if (d.code == "input_failed" || d.code == "input_dispatched") {
        log.offer("send_input:" + d.code, [id = in.session_id, code = d.code, severity = d.severity,
                                          message = d.message](uint64_t held_back) {
            if (held_back == 0) {
                TARQ_INFO(kTarget, "helper SendInput result", {"session_id", display(id)}, {"code", display(code)},
                          {"severity", display(severity)}, {"message", display(message)});
            } else {
                TARQ_INFO(kTarget, "helper SendInput result", {"session_id", display(id)}, {"code", display(code)},
                          {"severity", display(severity)}, {"message", display(message)},
                          {"repeated", held_back});
            }
        });
        return true;
    }
    if (d.code == "desktop_probe") {
        log.offer("desktop_probe", [id = in.session_id, message = d.message](uint64_t held_back) {
            if (held_back == 0) {
                TARQ_INFO(kTarget, "helper input-thread desktop probe", {"session_id", display(id)},
                          {"message", display(message)});
            } else {
                TARQ_INFO(kTarget, "helper input-thread desktop probe", {"session_id", display(id)},
                          {"message", display(message)}, {"repeated", held_back});
            }
        });
        return true;
    }
    if (d.code == "capture_dark_frames" && in.desktop_state) {
        const auto state = in.desktop_state->get();
        if (state != session_state::DesktopState::Interactive) {
            TARQ_DEBUG(kTarget, "suppressing capture_dark_frames: session state explains black frames",
                       {"session_id", display(in.session_id)},
                       {"state", display(std::string(session_state::debug_name(state)))});
            return true;
        }
    }
    return false;
}

// A helper line the reader refuses, logged within the limit by what was wrong with it: never the line itself, which
// may hold clipboard text or file data.
void log_refused(HelperLogLimit& log, const std::string& session_id, std::string_view why, std::string kind,
                 uint64_t bytes) {
    log.offer("refused:" + std::string(why),
              [id = session_id, why = std::string(why), kind = std::move(kind), bytes](uint64_t held_back) {
                  if (held_back == 0) {
                      TARQ_WARN(kTarget, why, {"session_id", display(id)}, {"kind", display(kind)}, {"bytes", bytes});
                  } else {
                      TARQ_WARN(kTarget, why, {"session_id", display(id)}, {"kind", display(kind)}, {"bytes", bytes},
                                {"repeated", held_back});
                  }
              });
}

constexpr std::string_view kUnparseable = "helper sent an unparseable line";
constexpr std::string_view kForeignKind = "dropping helper message: kind not sent by a helper session";
constexpr std::string_view kForeignSession = "dropping helper message: not for the helper's session";

// Whether the helper may send `message`: one of its kinds, for its own session, answering only what it was handed;
// none when it may, else why not. The daemon's device id goes in, and the texts a person reads on the server's side
// are bounded and escaped.
std::optional<std::string_view> refusal(AgentMessage& message, const ReaderInputs& in) {
    auto ids = helper_message_ids(message);
    if (!ids) return kForeignKind;
    if (*ids->session_id != in.session_id) return kForeignSession;
    if (auto why = in.link->ledger()->answered(message)) return why;
    *ids->device_id = in.device_id;
    if (auto* closed = message.get<AgentMessage::RemoteDesktopClosed>(); closed && closed->detail)
        closed->detail = text::bounded_escaped(*closed->detail, text::kMaxForeignTextBytes);
    if (auto* d = message.get<AgentMessage::RemoteDesktopDiagnostic>())
        d->message = text::bounded_escaped(d->message, text::kMaxForeignTextBytes);
    return std::nullopt;
}

// The kind a line names first ("{"type":"..."), none when it names none there.
std::optional<std::string_view> leading_kind(std::string_view head) {
    head = text::trim(head);
    auto skip = [&head](std::string_view token) {
        head = text::trim(head);
        if (!head.starts_with(token)) return false;
        head.remove_prefix(token.size());
        return true;
    };
    if (!skip("{") || !skip("\"type\"") || !skip(":") || !skip("\"")) return std::nullopt;
    const auto end = head.find('"');
    if (end == std::string_view::npos) return std::nullopt;
    return head.substr(0, end);
}

// What the daemon owes the server when the reader ends, however it ends: the session's close when the helper went
// without sending one (with why the daemon ended it, if it did; not when the helper was replaced or the server
// session is over), and the ad-hoc notice.
struct HelperGone {
    std::string device_id;
    std::string session_id;
    run::OutboundSender outbound;
    std::shared_ptr<run::AdHocFlag> ad_hoc;
    std::string_view end_text;
    std::shared_ptr<HelperFate> fate;
    std::shared_ptr<HelperLink> link;
    std::string_view exit_reason = kExitedUnannounced;
    bool close_seen = false;
    bool server_gone = false;
};

constexpr std::string_view kReplaced = "a newer request for the session replaced it";
constexpr std::string_view kSessionClosed = "its session was closed";
constexpr std::string_view kServerGone = "the server's connection ended";

// Why the helper's requests went unanswered, as the answers the daemon makes up for it say.
std::string unanswered_why(const HelperGone& end) {
    if (auto ending = end.link ? end.link->ending() : std::nullopt) return ending->detail;
    if (end.server_gone) return std::string(kServerGone);
    if (end.fate->replaced.load()) return std::string(kReplaced);
    if (end.close_seen) return std::string(kSessionClosed);
    return std::string(end.exit_reason);
}

// Every request the helper still owed gets its failed answer (a replaced helper's too: the newer one was not handed
// them). Once the server's connection is over they have nowhere to go.
asio::awaitable<void> answer_what_was_owed(HelperGone& end) {
    if (!end.link) co_return;
    std::vector<AgentMessage> answers = end.link->ledger()->close(end.device_id, unanswered_why(end));
    if (!answers.empty())
        TARQ_INFO(kTarget, "answering what the ended helper owed", {"session_id", display(end.session_id)},
                  {"messages", static_cast<uint64_t>(answers.size())});
    for (auto& answer : answers) {
        if (end.server_gone) break;
        auto sending = end.outbound.send(std::move(answer));
        if (!(co_await std::move(sending)).ok()) break;
    }
}

asio::awaitable<void> report_helper_gone(HelperGone end) {
    TARQ_DEBUG(kTarget, "helper connection ended", {"session_id", display(end.session_id)});
    auto answering = answer_what_was_owed(end);
    co_await std::move(answering);
    if (end.server_gone) co_return;
    if (end.fate->replaced.load()) {
        // Its end was expected: the session goes on in the helper that replaced it.
        TARQ_DEBUG(kTarget, "replaced helper ended", {"session_id", display(end.session_id)});
        co_return;
    }
    if (!end.close_seen) {
        AgentMessage closed;
        if (auto ending = end.link ? end.link->ending() : std::nullopt) {
            closed = AgentMessage{AgentMessage::RemoteDesktopClosed{end.device_id, end.session_id, ending->reason,
                                                                    std::move(ending->detail), Envelope{}}};
        } else {
            TARQ_WARN(kTarget, "helper exited without closing the session; synthesizing close",
                      {"session_id", display(end.session_id)}, {"exit_reason", display(std::string(end.exit_reason))});
            closed = AgentMessage{AgentMessage::RemoteDesktopClosed{
                end.device_id, end.session_id, CloseReason::AgentClosed,
                "helper process exited without sending a close message (" + std::string(end.exit_reason) + ")",
                Envelope{}}};
        }
        end.fate->close_queued.store(true);
        auto sending = end.outbound.send(std::move(closed));
        (void)co_await std::move(sending);
    }
    note_helper_session_end(*end.ad_hoc, end.end_text);
}

// Ends the helper for a line the reader could not take whole; false when the read failed for another reason.
bool end_for_line(const ReaderInputs& in, const Result<std::optional<std::string>>& line) {
    const auto& lines = in.connection->lines;
    using Fault = std::remove_cvref_t<decltype(lines)>::Fault;
    if (lines.fault() == Fault::too_long) {
        const auto kind = leading_kind(lines.unfinished_head());
        in.link->end(CloseReason::ProtocolError,
                     "helper sent a " + (kind ? text::bounded_escaped(*kind, 64) + " " : std::string()) +
                         "line longer than its kind can need (" + line.error().message() + ")");
        return true;
    }
    if (lines.fault() == Fault::unfinished) {
        in.link->end(CloseReason::Timeout, "helper began a line and did not finish it (" + line.error().message() + ")");
        return true;
    }
    return false;
}

// Forwards one message, the daemon holding the helper back meanwhile (the queue's byte budget keeps a large one
// waiting here, in the helper's stead). A picture that stands alone never holds it: it takes the place of the
// session's picture still waiting for the link, so the one that goes is the newest and the helper's next one is
// never kept waiting behind it. False once the server session is over.
asio::awaitable<bool> forward(ReaderInputs& in, AgentMessage message) {
    if (outbound_flows::file_message(message).picture == bounded_queue::Picture::whole)
        co_return in.outbound.send_latest(std::move(message)).ok();
    in.link->reader_held(true);
    auto sending = in.outbound.send(std::move(message));
    auto sent = co_await std::move(sending);
    in.link->reader_held(false);
    co_return sent.ok();
}

}  // namespace

size_t helper_line_limit(const HelperLedger& ledger, std::string_view head) {
    auto kind = leading_kind(head);
    return kind ? ledger.line_limit(*kind) : kMaxHelperNoticeLine;
}

namespace {

using Admission = line_stream::LineReader<tcp::socket>::Admission;

// A long line's turn; the daemon holds the helper back while it waits, so the helper is not ended for it.
asio::awaitable<Admission> long_line_turn(std::shared_ptr<AsyncSemaphore> turns, std::shared_ptr<HelperLink> link) {
    link->reader_held(true);
    auto acquiring = turns->acquire();
    AsyncSemaphore::Permit permit = co_await std::move(acquiring);
    link->reader_held(false);
    co_return std::make_shared<AsyncSemaphore::Permit>(std::move(permit));
}

}  // namespace

asio::awaitable<void> helper_reader_task(ReaderInputs in) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    runtime::FinalReport<HelperGone> end(
        ex, HelperGone{in.device_id, in.session_id, in.outbound, in.ad_hoc, in.end_text, in.fate, in.link},
        report_helper_gone);
    if (in.long_lines)
        in.connection->lines.set_long_line_admission(
            kLongHelperLine, [turns = in.long_lines, link = in.link] { return long_line_turn(turns, link); });
    HelperLogLimit log;
    bool dropping_after_close = false;
    size_t refused = 0;
    for (;;) {
        auto reading = in.connection->lines.next();
        auto line = co_await std::move(reading);
        // Held until the line's message is queued for the server, or refused.
        Admission long_line = in.connection->lines.take_admission();
        log.flush();
        if (!line.ok()) {
            // The daemon has ended the helper (its reason is the session's close), or ended its process.
            if (in.link->ending() || in.link->is_cut() || end_for_line(in, line)) break;
            TARQ_WARN(kTarget, "error reading from helper socket", {"session_id", display(in.session_id)},
                      {"error", line.error()});
            end->exit_reason = kLostConnection;
            break;
        }
        if (!*line) break;
        if (in.fate->replaced.load()) break;
        const std::string_view text = text::trim(**line);
        if (text.empty()) continue;
        auto parsed = AgentMessage::deserialize(text);
        std::optional<std::string_view> refused_why;
        std::string kind = "(none)";
        if (parsed.ok()) {
            kind = std::string(parsed->tag());
            if (text.size() > in.link->ledger()->line_limit(kind)) {
                in.link->end(CloseReason::ProtocolError, "helper sent a " + kind +
                                                             " line longer than its kind can need (" +
                                                             std::to_string(text.size()) + " bytes)");
                break;
            }
            if (end->close_seen && !answers_a_request(*parsed)) {
                // The server has the session's end: a picture or WebRTC answer still on its way from the helper
                // would reach it after that. What answers a file request is still owed.
                if (!dropping_after_close)
                    TARQ_DEBUG(kTarget, "dropping helper messages sent after the session's close",
                               {"session_id", display(in.session_id)}, {"kind", display(kind)});
                dropping_after_close = true;
                continue;
            }
            refused_why = refusal(*parsed, in);
        } else {
            refused_why = kUnparseable;
        }
        if (refused_why) {
            // The reader's error can quote the line's strings, so only its size is told.
            log_refused(log, in.session_id, *refused_why, std::move(kind), static_cast<uint64_t>(text.size()));
            if (++refused < kMaxRefusedHelperLines) continue;
            in.link->end(CloseReason::ProtocolError, "helper sent " + std::to_string(refused) +
                                                         " lines that do not read as messages of its session");
            break;
        }
        AgentMessage message = std::move(parsed).value();
        if (const auto* d = message.get<AgentMessage::RemoteDesktopDiagnostic>(); d && kept_local(*d, in, log))
            continue;
        if (message.get<AgentMessage::RemoteDesktopClosed>()) {
            end->close_seen = true;
            in.fate->close_queued.store(true);
        }
        line->reset();  // the line is not held while its message waits to be sent
        auto forwarding = forward(in, std::move(message));
        if (!co_await std::move(forwarding)) {
            end->server_gone = true;
            break;
        }
        // What a long line took is handed back to the system before the next one is read.
        if (long_line) allocator::release_after_large_work();
    }
    log.flush_all();
    // The connection is done with; the writer keeps its own share until the link is over, without the bytes read.
    in.connection->lines.discard();
    in.connection.reset();
}

asio::awaitable<void> helper_diagnostics_forwarder(std::string device_id, std::string session_id,
                                                   std::shared_ptr<session_state::DesktopStateTracker> tracker,
                                                   std::shared_ptr<ReaderEnd> end, run::OutboundSender outbound) {
    for (;;) {
        auto waiting = end->wait(std::chrono::seconds(kDiagnosticsIntervalSecs));
        const bool ended = co_await std::move(waiting);
        if (ended) break;
        // This platform always reports the console as interactive.
        for (const auto& notice : tracker->observe(session_state::DesktopState::Interactive)) {
            AgentMessage diagnostic{AgentMessage::RemoteDesktopDiagnostic{
                device_id, session_id, std::string(notice.code), std::string(notice.level),
                std::string(notice.message), Envelope{}}};
            auto sending = outbound.send(std::move(diagnostic));
            auto sent = co_await std::move(sending);
            if (!sent.ok()) co_return;
        }
    }
}

void ReaderEnd::signal() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    timer_.cancel();
}

asio::awaitable<bool> ReaderEnd::wait(std::chrono::steady_clock::duration interval) {
    const auto token = asio::as_tuple(asio::use_awaitable);  // a cancelled wait is an answer, not an error
    // Pointers and references only in the captures: g++ 12 destroys twice a by-copy capture of an owning type in
    // a co_await's full-expression (GCC PR 100611, `co_await f([s = std::move(s)] {...})`).
    (void)co_await asio::async_initiate<decltype(token)&, void(boost::system::error_code)>(
        [this, &interval](auto handler) {
            std::lock_guard lock(mutex_);
            // Ended already: the wait completes at once instead of missing the signal that came before it.
            if (ended_) {
                timer_.expires_at(asio::steady_timer::time_point::min());
            } else {
                timer_.expires_after(interval);
            }
            timer_.async_wait(std::move(handler));
        },
        token);
    bool ended = false;
    {
        std::lock_guard lock(mutex_);
        ended = ended_;
    }
    co_return ended;
}

void note_helper_session_end(const run::AdHocFlag& ad_hoc, std::string_view reason) {
    if (!ad_hoc.load(std::memory_order_relaxed)) return;
    TARQ_INFO(kTarget,
              "ad-hoc helper session ended; agent stays installed until the end user ends the support session from "
              "the banner",
              {"reason", display(std::string(reason))});
}

}  // namespace tarq::remote_helper
