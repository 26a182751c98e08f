// The proof race: the launched helper connects back over loopback and presents its one-shot token, while strangers
// may connect too and the helper may die; the first connection that proves the token wins, or the strongest failure
// is the start's.
#include "helpers/daemon/helper_proof.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <deque>
#include <openssl/crypto.h>

#include "common/bounded_queue.hpp"
#include "common/crashlog.hpp"
#include "logging/logging.hpp"

namespace tarq::remote_helper {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using logging::display;

constexpr std::string_view kInvalidToken = "helper sent an invalid auth token";
constexpr std::string_view kAuthTimedOut = "helper did not authenticate in time";
constexpr std::string_view kClosedBeforeAuth = "helper closed before authenticating";
constexpr std::string_view kExitedBeforeProof = "helper process exited before proving its token";

// How often a start looks whether the launched helper has ended while it waits for the token.
constexpr std::chrono::milliseconds kExitCheckInterval{100};

// Outcomes of one start, in the queue the accepted connections report to.
constexpr size_t kAuthOutcomeCapacity = 16;

// The same length and the same bytes, in a time that does not depend on where they differ.
bool token_matches(std::string_view presented, const std::string& token) {
    return presented.size() == token.size() && CRYPTO_memcmp(presented.data(), token.data(), token.size()) == 0;
}

// --- Waiting for the helper to connect back and prove its token ----------------------------------------------------

struct AuthOutcome {
    std::shared_ptr<HelperConnection> proven;  // set: this connection presented the token
    std::optional<Error> failure;              // otherwise why this connection (or the accepting) failed
    int rank = 0;                              // which failure is reported when nobody proves the token
    bool final = false;                        // the launched helper is gone: no connection can prove it any more
};

// Failures in the order of what they say about the helper: a wrong token is the strongest sign.
constexpr int kRankClosed = 0, kRankReadError = 1, kRankTimedOut = 2, kRankWrongToken = 3;

// The connections still presenting a token, all on the start task's strand.
struct AuthRace {
    std::string token;
    std::deque<std::weak_ptr<HelperConnection>> unproven;
    bool accepting_over = false;  // the accepting has ended (deadline, failure or the start's end)
    bool settled = false;         // the start has its answer

    // Whether a connection may still come or prove the token.
    bool open() {
        if (settled) return false;
        if (!accepting_over) return true;
        return std::any_of(unproven.begin(), unproven.end(), [](const auto& w) { return !w.expired(); });
    }

    // Makes room for a newcomer when the list is full: the oldest connection whose bytes have all been read goes.
    // One with bytes still waiting in its socket may be the helper's token on its way (it is read on this strand
    // only), so it stays; when every one has bytes waiting, the newcomer goes instead. False: it went.
    bool track(const std::shared_ptr<HelperConnection>& connection) {
        std::erase_if(unproven, [](const auto& w) { return w.expired(); });
        if (unproven.size() >= kMaxUnprovenConnections) {
            auto quiet = std::find_if(unproven.begin(), unproven.end(), [](const auto& w) {
                auto c = w.lock();
                return c && !bytes_waiting(*c);
            });
            if (quiet == unproven.end()) {
                close(*connection);
                return false;
            }
            if (auto oldest = quiet->lock()) close(*oldest);
            unproven.erase(quiet);
        }
        unproven.push_back(connection);
        return true;
    }
    // A connection that proved the token leaves the list at once: no newcomer can push it out any more.
    void proven(const std::shared_ptr<HelperConnection>& connection) {
        std::erase_if(unproven, [&](const auto& w) { return w.expired() || w.lock() == connection; });
    }
    void close_all_but(const std::shared_ptr<HelperConnection>& winner) {
        for (auto& w : unproven)
            if (auto c = w.lock(); c && c != winner) close(*c);
        unproven.clear();
    }
    static bool bytes_waiting(HelperConnection& c) {
        boost::system::error_code ec;
        return c.socket.available(ec) > 0 && !ec;
    }
    static void close(HelperConnection& c) {
        boost::system::error_code ignored;
        c.socket.close(ignored);
    }
};

// The token line is read on the strand itself (the bytes stay in the socket until then), and its deadline closes
// the connection instead of racing the read: from the read to the check and the leaving of the unproven list
// nothing else runs, so a connection whose token came in is never taken for a stranger's.
asio::awaitable<void> authenticate(std::shared_ptr<HelperConnection> connection, std::shared_ptr<AuthRace> race,
                                   bounded_queue::Sender<AuthOutcome> report) {
    auto timed_out = std::make_shared<bool>(false);
    asio::steady_timer deadline(co_await asio::this_coro::executor, kAuthLineTimeout);
    deadline.async_wait([weak = std::weak_ptr<HelperConnection>(connection), timed_out](boost::system::error_code ec) {
        if (ec) return;
        *timed_out = true;
        if (auto c = weak.lock()) AuthRace::close(*c);
    });
    connection->lines.read_when_ready(true);
    auto reading = connection->lines.next();
    auto line = co_await std::move(reading);
    AuthOutcome result;
    if (*timed_out) {
        result.failure = Error(std::string(kAuthTimedOut));
        result.rank = kRankTimedOut;
    } else if (!line.ok()) {
        result.failure = std::move(line).error().context("reading helper auth line");
        result.rank = kRankReadError;
    } else if (!*line) {
        result.failure = Error(std::string(kClosedBeforeAuth));
        result.rank = kRankClosed;
    } else if (token_matches(text::trim(**line), race->token)) {
        race->proven(connection);
        connection->lines.read_when_ready(false);
        result.proven = connection;
    } else {
        result.failure = Error(std::string(kInvalidToken));
        result.rank = kRankWrongToken;
    }
    deadline.cancel();
    connection.reset();  // a failed connection closes here, not when the start ends
    auto sending = report.send(std::move(result));
    (void)co_await std::move(sending);
}

// Accepts until the deadline; every connection gets its own token wait beside the others, so that a stranger who
// connects first cannot keep the helper out.
asio::awaitable<void> accept_connections(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<AuthRace> race,
                                         asio::steady_timer::time_point deadline,
                                         bounded_queue::Sender<AuthOutcome> report) {
    auto ex = co_await asio::this_coro::executor;
    struct Over {
        AuthRace& race;
        ~Over() { race.accepting_over = true; }
    } over{*race};
    for (;;) {
        asio::steady_timer timer(ex, deadline);
        auto accepting = acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
        auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto either = std::move(accepting) || std::move(waiting);
        auto outcome = co_await std::move(either);
        if (outcome.index() == 1) co_return;
        auto& accepted = std::get<0>(outcome);
        const boost::system::error_code ec = std::get<0>(accepted);
        if (ec == asio::error::operation_aborted) co_return;  // the start is over
        if (ec) {
            AuthOutcome failed{nullptr, line_stream::socket_error(ec).context("accepting helper connection"),
                               kRankReadError};
            auto sending = report.send(std::move(failed));
            (void)co_await std::move(sending);
            co_return;
        }
        auto connection = std::make_shared<HelperConnection>(std::move(std::get<1>(accepted)));
        if (race->track(connection))
            asio::co_spawn(ex, authenticate(std::move(connection), race, report), report_task_end);
    }
}

// Looks at the launched helper while connections may still prove the token: once the process has ended, no
// stranger's connection or wrong token is worth waiting for any longer. It holds no share of the process: the
// start's own share stays the last, so a failed start still ends the helper itself.
asio::awaitable<void> watch_launched_helper(std::weak_ptr<helper_process::HelperProcessHandle> launched,
                                            std::shared_ptr<AuthRace> race, bounded_queue::Sender<AuthOutcome> report) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (race->open()) {
        std::optional<std::string> ended;
        if (auto process = launched.lock()) ended = process->exit_status();
        if (ended) {
            AuthOutcome exited{nullptr, Error(std::move(*ended)).context(std::string(kExitedBeforeProof)), 0, true};
            auto sending = report.send(std::move(exited));
            (void)co_await std::move(sending);
            co_return;
        }
        timer.expires_after(kExitCheckInterval);
        auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)co_await std::move(waiting);
    }
}
}  // namespace

void report_task_end(std::exception_ptr failure) {
    if (failure) crashlog::report_caught(failure);
}

// The connection that proved the token, or why none did.
asio::awaitable<Result<std::shared_ptr<HelperConnection>>> wait_for_proof(std::shared_ptr<tcp::acceptor> acceptor,
                                                                          std::string token,
                                                                          const helper_process::SharedHelperProcess& process) {
    auto ex = co_await asio::this_coro::executor;
    auto race = std::make_shared<AuthRace>();
    race->token = std::move(token);
    auto queue = bounded_queue::make<AuthOutcome>(kAuthOutcomeCapacity);
    bounded_queue::Receiver<AuthOutcome> outcomes = std::move(queue.second);
    const auto deadline = asio::steady_timer::clock_type::now() + kConnectBackTimeout;
    asio::co_spawn(ex, watch_launched_helper(process, race, queue.first), report_task_end);
    asio::co_spawn(ex, accept_connections(acceptor, race, deadline, std::move(queue.first)), report_task_end);
    std::optional<AuthOutcome> strongest;
    std::shared_ptr<HelperConnection> proven;
    for (;;) {
        // Ends when the accepting and every token wait are over: each holds a sender.
        auto receiving = outcomes.receive();
        std::optional<AuthOutcome> outcome = co_await std::move(receiving);
        if (!outcome) break;
        if (outcome->proven) {
            proven = std::move(outcome->proven);
            break;
        }
        if (outcome->final) {
            strongest = std::move(outcome);
            break;
        }
        if (!strongest || outcome->rank >= strongest->rank) strongest = std::move(outcome);
    }
    race->settled = true;
    boost::system::error_code ignored;
    acceptor->close(ignored);
    race->close_all_but(proven);
    outcomes.close();
    if (proven) co_return proven;
    if (strongest) co_return std::move(*strongest->failure);
    co_return Error("helper did not connect back within " + std::to_string(kConnectBackTimeout.count()) + "s");
}

}  // namespace tarq::remote_helper
