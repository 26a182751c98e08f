#include "session/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include "logging/logging.hpp"
#include "helpers/daemon/helper_process.hpp"
#include "helpers/daemon/macos_helper_probe.hpp"
#include "maintenance/ad_hoc.hpp"
#include "maintenance/patch_queue.hpp"
#include "session/dispatch.hpp"
#include "session/outbound.hpp"
#include "common/reaper.hpp"
#include "common/runtime.hpp"
#include "session/format.hpp"
#include "net/url.hpp"
#include "net/ws_client.hpp"
#include "session/log_target.hpp"

namespace tarq::run {
namespace {

namespace asio = boost::asio;

// What the reader and the pump share with the session, all on the session's strand.
struct SessionIo {
    SessionIo(clock::Clock& c, const asio::any_io_executor& ex) : wake(c, ex), taken(c, ex), kept(c, ex) {}
    clock::Notifier wake;    // the session: a read is waiting, or a task ended
    clock::Notifier taken;   // the reader: its read was taken
    clock::Notifier kept;    // the sender of kept results: one was kept, or it is to stop
    std::optional<ws::ReadOutcome> pending;
    std::optional<Error> pump_failure;  // why the pump ended while the session still served
    bool stop_reading = false, reader_done = false, pump_done = false, watcher_done = false;
    bool stop_sending_kept = false, kept_sender_done = false;
    asio::cancellation_signal stop_watcher;  // emitted on the strand; lives as long as the watcher's task
};

// How many of the answers a stop owes go in one write.
constexpr size_t kStopAnswersPerWrite = 64;

// The periodic reports: each kind supersedes its own unsent predecessor in the outbound queue.
enum class ReportKind : unsigned { heartbeat, telemetry, inventory, os_users, patch_scan };

// The completion of a task the session starts and does not await: an escaping exception is reported, never lost.
auto report_end(std::string_view task) {
    return [task](std::exception_ptr failure) {
        if (!failure) return;
        crashlog::report_caught(failure);
        TARQ_ERROR(kTarget, "session task failed", {"task", task},
                   {"error", logging::display(crashlog::panic_payload_message(failure))});
    };
}

// A message from this size on is handled before the next one is read.
constexpr size_t kReadBehindLargeBytes = 1u << 20;

asio::awaitable<void> read_loop(std::shared_ptr<SessionIo> io, std::shared_ptr<ws::Connection> socket) {
    for (;;) {
        auto outcome = co_await socket->read();
        bool last = outcome.kind != ws::ReadOutcome::Kind::message || io->stop_reading;
        io->pending = std::move(outcome);
        io->wake.notify();
        if (last) break;
        while (io->pending && !io->stop_reading) co_await io->taken.wait_until(clock::TimePoint::max());
        if (io->stop_reading) break;
    }
    io->reader_done = true;
    io->wake.notify();
}

asio::awaitable<Status> write_direct(ws::Connection& socket, const AgentMessage& message) {
    auto text = write_agent_message(message);
    if (!text.ok()) co_return std::move(text).error();
    co_return co_await socket.write_text(*text);
}

template <class F>
asio::awaitable<Status> collect_and_write(ws::Connection& socket, F collect) {
    AgentMessage message = co_await runtime::spawn_blocking(std::move(collect));
    Status written = co_await write_direct(socket, message);
    co_return written;
}

// Each report is collected only after the one before it is on the wire.
asio::awaitable<Status> greet(ws::Connection& socket, const AgentConfig& config, const Collectors& collect) {
    const std::string& id = config.device_id;
    RemoteDesktopCapabilities caps = co_await collect.probe_capabilities();
    AgentMessage hello = hello_message(config, std::move(caps));
    Status s = co_await write_direct(socket, hello);
    if (!s.ok()) co_return s;
    s = co_await collect_and_write(socket, [&] { return collect.inventory(id); });
    if (!s.ok()) co_return s;
    s = co_await collect_and_write(socket, [&] { return collect.os_users(id); });
    if (!s.ok()) co_return s;
    s = co_await collect_and_write(socket, [&] { return collect.patch_scan(id); });
    co_return s;
}

// Queues a capabilities_update; false once the session's queue is closed.
asio::awaitable<bool> send_capabilities_update(std::string device_id, OutboundSender outbound,
                                               RemoteDesktopCapabilities caps) {
    AgentMessage update{AgentMessage::CapabilitiesUpdate{std::move(device_id), std::move(caps), Envelope{}}};
    auto sending = outbound.send(std::move(update));
    auto sent = co_await std::move(sending);
    co_return sent.ok();
}

// Kills a helper left at session end after the delay; the kill reaps the child, so it runs on the blocking pool.
asio::awaitable<void> delayed_helper_kill(helper_process::SharedHelperProcess process, clock::Duration delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    co_await runtime::spawn_blocking([&process] {
        process->kill();
        process.reset();
    });
}

enum Source : int { kHeartbeat, kTelemetry, kInventory, kPatchScan, kInbound, kSourceCount };

// Owns what it reads: the dispatcher borrows it for one message at a time, on the session's own task.
class Session {
public:
    Session(std::filesystem::path path, AgentConfig config, SessionOptions options, asio::any_io_executor strand,
            asio::any_io_executor pool)
        : path_(std::move(path)), config_(std::move(config)), options_(std::move(options)), clock_(*options_.clock),
          collect_(options_.collectors), kept_(options_.kept_results), orders_(options_.orders), strand_(strand),
          pool_(pool),
          io_(std::make_shared<SessionIo>(clock_, strand)) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Whatever way the session is left, its connection ends with it (its tasks end in the clean-up).
    ~Session() {
        if (socket_) socket_->close();
    }

    asio::awaitable<Status> run() {
        auto url = agent_connect_url(config_.server_url);
        auto request = ws::parse_request(url);
        if (!request.ok()) co_return std::move(request).error().context("building WS request");
        auto connected = co_await ws::connect(*request, daemon_link_limits());
        if (!connected.ok()) co_return std::move(connected).error().context("connecting to " + config_.server_url);
        socket_ = std::move(connected).value();
        Status greeted = co_await greet(*socket_, config_, collect_);
        if (!greeted.ok()) {
            socket_->close();
            co_return greeted;
        }
        set_up();
        // The clean-up runs however serving ends; an escaping exception goes on to the run loop after it.
        std::exception_ptr failure;
        try {
            co_await serve();
        } catch (...) {
            failure = std::current_exception();
        }
        co_await clean_up();
        if (failure) std::rethrow_exception(failure);
        if (rejection_) co_return std::move(*rejection_);
        if (link_failure_) co_return std::move(*link_failure_);
        co_return Status{};
    }

private:
    void set_up() {
        if (options_.stop) {
            // Posted to the strand, where the serve loop looks at the request.
            stop_subscription_ = options_.stop->subscribe(
                [strand = strand_, io = io_] { asio::post(strand, [io] { io->wake.notify(); }); });
        }
        ad_hoc_ = std::make_shared<AdHocFlag>(config_.support_mode == SupportMode::ad_hoc);
        // What the queue never delivers (refused once the pump has gone, or still queued when it went), and the
        // results written that the server's TCP has not acknowledged when the link is over, go to the result store,
        // which keeps the results among them for the next session.
        undelivered_ = std::make_shared<Undelivered>([store = kept_](const AgentMessage& m) { store->keep(m); },
                                                     [store = kept_](const AgentMessage& m) { store->sent(m); });
        auto [sender, receiver] = make_outbound_queue(
            [undelivered = undelivered_](AgentMessage m) { undelivered->never_left(std::move(m)); });
        outbound_ = std::move(sender);
        pump_closer_ = receiver.closer();
        auto pool = pool_;
        asio::co_spawn(pool, patch_queue::resume_after_restart(config_.device_id, outbound_),
                       report_end("patch-queue resume"));
        asio::co_spawn(strand_, read_loop(io_, socket_),
                       asio::bind_executor(strand_, [io = io_](std::exception_ptr failure) {
                           report_end("WebSocket reader")(failure);
                           // A reader that failed before handing over its outcome ends the session as a read error.
                           if (failure && !io->pending) {
                               ws::ReadOutcome broken;
                               broken.kind = ws::ReadOutcome::Kind::error;
                               broken.error = "WebSocket reader failed: " + crashlog::panic_payload_message(failure);
                               io->pending = std::move(broken);
                           }
                           io->reader_done = true;
                           io->wake.notify();
                       }));
        asio::co_spawn(strand_, outbound_pump(std::move(receiver), socket_, tables_.helpers, undelivered_),
                       asio::bind_executor(strand_, [io = io_](std::exception_ptr failure, Status sent) {
                           report_end("outbound pump")(failure);
                           if (!sent.ok()) io->pump_failure = std::move(sent).error();
                           io->pump_done = true;
                           io->wake.notify();
                       }));
        if (config_.support_mode == SupportMode::ad_hoc)
            asio::co_spawn(pool, ad_hoc_watcher(ad_hoc_, outbound_, config_.device_id, path_),
                           report_end("ad-hoc watcher"));
        start_sending_kept_results();
        start_capabilities_watcher();
        auto delays = first_delays(config_.device_id);
        heartbeat_.period_secs = kDefaultHeartbeatSecs;
        heartbeat_.timer = make_interval(clock_, delays.heartbeat, kDefaultHeartbeatSecs);
        telemetry_ = make_interval(clock_, delays.telemetry, kTelemetryPeriodSecs);
        inventory_ = make_interval(clock_, delays.inventory, kInventoryPeriodSecs);
        patch_scan_ = make_interval(clock_, delays.patch_scan, kPatchScanPeriodSecs);
    }

    // Behind the greeting, the results earlier sessions could not send, then each one kept while this session
    // lasts (a task of an ended session that finishes now). Stopped at clean-up, before the store is let go.
    void start_sending_kept_results() {
        if (size_t waiting = kept_->size(); waiting > 0)
            TARQ_INFO(kTarget, "sending results kept from an earlier session", {"kept", waiting});
        kept_->attach([strand = strand_, io = std::weak_ptr<SessionIo>(io_)] {
            asio::post(strand, [io] {
                if (auto live = io.lock()) live->kept.notify();
            });
        });
        asio::co_spawn(strand_, send_kept_results(), asio::bind_executor(strand_, [io = io_](std::exception_ptr failure) {
                           report_end("kept results sender")(failure);
                           io->kept_sender_done = true;
                           io->wake.notify();
                       }));
    }

    // One at a time, as the queue takes them: one the queue refuses meanwhile goes back to the store.
    asio::awaitable<void> send_kept_results() {
        for (;;) {
            if (io_->stop_sending_kept) break;
            std::optional<AgentMessage> kept = kept_->take();
            if (!kept) {
                co_await io_->kept.wait_until(clock::TimePoint::max());
                continue;
            }
            TARQ_DEBUG(kTarget, "sending a result kept from an earlier session", {"kind", kept->tag()});
            OutboundSender tx = outbound_;
            auto sending = tx.send(std::move(*kept));
            auto sent = co_await std::move(sending);
            if (!sent.ok()) break;
        }
    }

    void stop_sending_kept_results() {
        io_->stop_sending_kept = true;
        io_->kept.notify();
    }

    // A task of the session like the others; the clean-up cancels it and waits for its end.
    void start_capabilities_watcher() {
        macos_helper::CapabilitySender send = [id = config_.device_id, tx = outbound_](RemoteDesktopCapabilities caps) {
            return send_capabilities_update(id, tx, std::move(caps));
        };
        auto watcher = macos_helper::capabilities_watcher(std::move(send));
        asio::co_spawn(strand_, std::move(watcher),
                       asio::bind_cancellation_slot(
                           io_->stop_watcher.slot(), asio::bind_executor(strand_, [io = io_](std::exception_ptr failure) {
                               report_end("capability watcher")(failure);
                               io->watcher_done = true;
                               io->wake.notify();
                           })));
    }

    void stop_capabilities_watcher() {
        if (!io_->watcher_done) io_->stop_watcher.emit(asio::cancellation_type::terminal);
    }

    // The first ready source, looking from a random one round, or none.
    std::optional<Source> pick_ready(clock::TimePoint now) {
        bool ready[kSourceCount] = {heartbeat_.timer.due(now), telemetry_.due(now), inventory_.due(now),
                                    patch_scan_.due(now), io_->pending.has_value()};
        int start = static_cast<int>(rng_() % kSourceCount);
        for (int i = 0; i < kSourceCount; ++i) {
            int s = (start + i) % kSourceCount;
            if (ready[s]) return static_cast<Source>(s);
        }
        return std::nullopt;
    }

    clock::TimePoint next_deadline() const {
        return std::min({heartbeat_.timer.deadline(), telemetry_.deadline(), inventory_.deadline(),
                         patch_scan_.deadline()});
    }

    // Queues a report ahead of the queue's other messages, in place of an unsent one of its kind: a slow uplink
    // neither holds the session here (it goes on reading orders) nor lets late reports pile up. False once the
    // queue's receiver is gone.
    bool report(AgentMessage message, ReportKind kind) {
        return outbound_.send_superseding(std::move(message), static_cast<unsigned>(kind)).ok();
    }

    asio::awaitable<bool> report_collected(const std::function<AgentMessage(const std::string&)>& collector,
                                           ReportKind kind) {
        const std::string& id = config_.device_id;
        AgentMessage message = co_await runtime::spawn_blocking([&] { return collector(id); });
        co_return report(std::move(message), kind);
    }

    // Serves one ready source; false when the loop ends.
    asio::awaitable<bool> serve_one(Source source, clock::TimePoint now) {
        bool go_on = false;
        if (source == kHeartbeat) {
            heartbeat_.timer.tick(now);
            go_on = report(heartbeat_message(config_.device_id), ReportKind::heartbeat);
        } else if (source == kTelemetry) {
            telemetry_.tick(now);
            go_on = co_await report_collected(collect_.telemetry, ReportKind::telemetry);
        } else if (source == kInventory) {
            inventory_.tick(now);
            go_on = co_await report_collected(collect_.inventory, ReportKind::inventory);
            if (go_on) go_on = co_await report_collected(collect_.os_users, ReportKind::os_users);
        } else if (source == kPatchScan) {
            patch_scan_.tick(now);
            go_on = co_await report_collected(collect_.patch_scan, ReportKind::patch_scan);
        } else {
            go_on = co_await serve_inbound();
        }
        co_return go_on;
    }

    asio::awaitable<bool> serve_inbound() {
        auto outcome = std::move(*io_->pending);
        io_->pending.reset();
        // The reader reads the next message while this one is handled, except behind a large one: a single-message
        // upload is saved before anything more is read, so that two messages of tens of MiB are never held at once.
        const bool large = outcome.message.data.size() >= kReadBehindLargeBytes;
        if (!large) io_->taken.notify();
        if (outcome.kind == ws::ReadOutcome::Kind::error) {
            TARQ_WARN(kTarget, "WS error", {"error", logging::display(outcome.error)});
            // A broken stream is a failure, so a server that breaks every session meets the back-off; only the
            // server's close frame is a clean end.
            const std::string step = outcome.write_stalled ? "writing to " : "reading from ";
            link_failure_ = Error(outcome.error).context(step + config_.server_url);
            co_return false;
        }
        if (outcome.kind == ws::ReadOutcome::Kind::end) co_return false;
        SessionContext ctx{outbound_, config_, path_, heartbeat_, clock_, ad_hoc_, tables_, kept_, orders_};
        Status handled = co_await handle_server_message(std::move(outcome.message), ctx);
        if (large) io_->taken.notify();
        if (handled.ok()) co_return true;
        if (ServerRejected::from(handled.error())) {
            rejection_ = std::move(handled).error();
            co_return false;
        }
        // The whole chain: a frame that did not read is told by what its reader said.
        TARQ_WARN(kTarget, "server message handler failed", {"error", handled.error()});
        co_return true;
    }

    asio::awaitable<void> serve() {
        for (;;) {
            if (options_.stop && options_.stop->requested()) {
                stopping_ = true;
                co_return;
            }
            // A pump that ended on a write error has left the link: whatever the read half says next, the
            // session is over. A link the connection gave up itself ends the read with why, and only the read
            // tells the session: the pump's failed write is that same end.
            if (io_->pump_done && !io_->pending && !socket_->given_up()) {
                Error failure = io_->pump_failure ? *io_->pump_failure : Error("outbound pump ended");
                TARQ_WARN(kTarget, "WS error", {"error", failure});
                link_failure_ = std::move(failure).context("writing to " + config_.server_url);
                co_return;
            }
            auto now = clock_.now();
            auto source = pick_ready(now);
            if (!source) {
                co_await io_->wake.wait_until(next_deadline());
                continue;
            }
            bool go_on = co_await serve_one(*source, now);
            if (!go_on) co_return;
        }
    }

    // Waits until `done` holds or the deadline passes; true when it holds.
    asio::awaitable<bool> wait_for(const bool& done, clock::TimePoint deadline) {
        while (!done && clock_.now() < deadline) co_await io_->wake.wait_until(deadline);
        co_return done;
    }

    // What a stop owes the work it ends, written behind everything the pump wrote and ahead of the close frame: no
    // message of that work can follow, as its queue is gone. Each answer written is the server's only once its TCP
    // has acknowledged it (the link's settling keeps the others); what the link cannot carry is kept at once.
    asio::awaitable<void> answer_stopped_work(std::vector<AgentMessage> answers) {
        bool link_up = !io_->pump_failure && !socket_->given_up();
        size_t written = 0, batched = 0;
        std::string text;
        auto write_batch = [&]() -> asio::awaitable<void> {
            auto flushing = socket_->flush();
            Status flushed = co_await std::move(flushing);
            if (!flushed.ok()) link_up = false;
            batched = 0;
            undelivered_->delivered(socket_->delivered());
        };
        for (auto& answer : answers) {
            text.clear();
            if (link_up && answer.serialize(text).ok()) {
                if (Result<uint64_t> ticket = socket_->queue_tracked_text(text); ticket.ok()) {
                    undelivered_->written(*ticket, std::move(answer));
                    ++written;
                    if (++batched >= kStopAnswersPerWrite) {
                        auto writing = write_batch();
                        co_await std::move(writing);
                    }
                    continue;
                }
            }
            link_up = false;
            kept_->keep(answer);
        }
        if (batched > 0) {
            auto writing = write_batch();
            co_await std::move(writing);
        }
        if (!answers.empty())
            TARQ_INFO(kTarget, "answered the work the stop ended", {"answered", static_cast<uint64_t>(answers.size())},
                      {"sent", static_cast<uint64_t>(written)});
    }

    asio::awaitable<void> clean_up() {
        stop_capabilities_watcher();
        // A stop answers every order whose work it ends, then ends that work: claimed first, a run that ends at this
        // moment cannot answer as well.
        std::vector<AgentMessage> stop_answers;
        if (stopping_) {
            stop_answers = orders_->claim_all(kInterruptedByStop);
            const size_t ended = reaper::end_all();
            TARQ_INFO(kTarget, "ending the work the stop cuts short", {"orders", static_cast<uint64_t>(stop_answers.size())},
                      {"children", static_cast<uint64_t>(ended)});
        }
        // A link the server has ended takes nothing more: what is queued goes to the result store at once, and
        // nothing is written to a socket that cannot carry it.
        if (io_->reader_done && !io_->pump_done) {
            pump_closer_.close();
            socket_->close();
        }
        std::unordered_map<std::string, file_transfer::ChunkedUpload> uploads;
        uploads.swap(*tables_.file_transfers);
        for (auto& [id, upload] : uploads) {
            auto aborting = file_transfer::finish_file_transfer(std::move(upload), false);
            (void)co_await std::move(aborting);
        }
        std::unordered_map<std::string, remote_helper::HelperHandle> helpers = tables_.helpers->take_all();
        for (auto& [session_id, handle] : helpers) {
            // Never waits: a helper that takes nothing must not hold up the reconnect.
            (void)handle.sender.give(
                ServerMessage{ServerMessage::RemoteDesktopClose{session_id, CloseReason::AgentClosed, false}});
            if (handle.process) {
                auto kill = delayed_helper_kill(handle.process, kHelperKillDelay);
                asio::co_spawn(pool_, std::move(kill), report_end("helper kill"));
            }
        }
        auto clearing = runtime::spawn_blocking([&helpers] { helpers.clear(); });
        co_await std::move(clearing);
        // Dropping the handles ends each terminal and its shell while the pump still runs.
        std::unordered_map<std::string, terminal::TerminalHandle> terminals;
        terminals.swap(*tables_.terminals);
        terminals.clear();
        stop_sending_kept_results();
        outbound_.reset();
        bool stopped = co_await wait_for(io_->pump_done, clock_.now() + kPumpGrace);
        if (!stopped && stopping_) {
            // The tasks still running hold senders: what they queue goes unsent, the pump ends after the batch it
            // is writing, and the link stays open for the close frame.
            pump_closer_.close();
            stopped = co_await wait_for(io_->pump_done, clock_.now() + kStopCloseGrace);
        }
        if (!stopped) {
            TARQ_WARN(kTarget, "WebSocket forwarder did not stop after connection loss; aborting it so reconnect can proceed",
                      {"grace", logging::display(duration_debug(kPumpGrace))});
            pump_closer_.close();
            socket_->close();
            co_await wait_for(io_->pump_done, clock::TimePoint::max());
        }
        // A stop is the agent's own end of the link: the server is told so, not left to find the connection gone.
        if (stopping_) {
            auto answering = answer_stopped_work(std::move(stop_answers));
            co_await std::move(answering);
            auto closing = socket_->close_gracefully(kStopCloseGrace);
            co_await std::move(closing);
        }
        io_->stop_reading = true;
        io_->taken.notify();
        socket_->close();
        undelivered_->settle(socket_->delivered());
        co_await wait_for(io_->reader_done, clock::TimePoint::max());
        // The queue is gone by now: a send of the kept results' sender still waiting has been refused.
        co_await wait_for(io_->kept_sender_done, clock::TimePoint::max());
        kept_->detach();
        // Cancelled above, the watcher ends at its next wait: at once, or once a blocking step under way has.
        co_await wait_for(io_->watcher_done, clock::TimePoint::max());
    }

    const std::filesystem::path path_;
    const AgentConfig config_;
    const SessionOptions options_;
    clock::Clock& clock_;             // *options_.clock
    const Collectors& collect_;       // options_.collectors
    std::shared_ptr<ResultStore> kept_;
    std::shared_ptr<RunningOrders> orders_;
    asio::any_io_executor strand_;
    asio::any_io_executor pool_;  // for tasks that outlive the session
    std::shared_ptr<SessionIo> io_;
    std::shared_ptr<ws::Connection> socket_;
    SessionTables tables_;
    std::shared_ptr<AdHocFlag> ad_hoc_;
    OutboundSender outbound_;
    std::shared_ptr<Undelivered> undelivered_;
    bounded_queue::Closer<AgentMessage> pump_closer_;
    Heartbeat heartbeat_;
    Interval telemetry_, inventory_, patch_scan_;
    std::optional<Error> rejection_;
    std::optional<Error> link_failure_;
    std::shared_ptr<void> stop_subscription_;
    bool stopping_ = false;  // the serve loop ended for a stop of the daemon
    std::minstd_rand rng_{std::random_device{}()};
};

}  // namespace

struct StopRequest::Shared {
    std::mutex mutex;
    bool requested = false;
    uint64_t next_id = 0;
    std::map<uint64_t, std::function<void()>> wakes;
};

StopRequest::StopRequest() : shared_(std::make_shared<Shared>()) {}

void StopRequest::request() {
    std::vector<std::function<void()>> wakes;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->requested) return;
        shared_->requested = true;
        for (const auto& [id, wake] : shared_->wakes) wakes.push_back(wake);
    }
    for (auto& wake : wakes) wake();
}

bool StopRequest::requested() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->requested;
}

std::shared_ptr<void> StopRequest::subscribe(std::function<void()> wake) {
    uint64_t id = 0;
    bool now = false;
    {
        std::lock_guard lock(shared_->mutex);
        now = shared_->requested;
        id = shared_->next_id++;
        if (!now) shared_->wakes.emplace(id, wake);
    }
    if (now) wake();
    std::weak_ptr<Shared> weak = shared_;
    return std::shared_ptr<void>(nullptr, [weak, id](void*) {
        if (auto shared = weak.lock()) {
            std::lock_guard lock(shared->mutex);
            shared->wakes.erase(id);
        }
    });
}

std::string agent_connect_url(std::string_view server_url) {
    std::string endpoint = url::join(server_url, "/api/agents/connect");
    // The scheme in any letter case, as the enrollment that wrote the URL read it.
    const std::string scheme = url::scheme_of(endpoint);
    if (scheme == "https") return "wss" + endpoint.substr(scheme.size());
    if (scheme == "http") return "ws" + endpoint.substr(scheme.size());
    return endpoint;
}

ws::Limits daemon_link_limits() {
    ws::Limits limits;
    limits.idle = clock::shortened_by_env(kIdleTimeoutEnv, limits.idle);
    limits.write_stall = clock::shortened_by_env(kWriteStallEnv, limits.write_stall);
    limits.message = clock::shortened_by_env(kMessageDeadlineEnv, limits.message);
    return limits;
}

namespace {
asio::awaitable<Status> session_main(std::filesystem::path config_path, AgentConfig config, SessionOptions options,
                                     asio::any_io_executor strand, asio::any_io_executor pool) {
    Session session(std::move(config_path), std::move(config), std::move(options), strand, pool);
    co_return co_await session.run();
}
}  // namespace

asio::awaitable<Status> run_session(std::filesystem::path config_path, AgentConfig config, SessionOptions options) {
    asio::any_io_executor pool = co_await asio::this_coro::executor;
    asio::any_io_executor strand = asio::make_strand(pool);
    auto body = session_main(std::move(config_path), std::move(config), std::move(options), strand, pool);
    auto spawned = asio::co_spawn(strand, std::move(body), asio::use_awaitable);
    co_return co_await std::move(spawned);
}

}  // namespace tarq::run
