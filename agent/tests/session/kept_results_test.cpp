// Results of work that outlives its session, through `tarq-agent run` and a loopback server that goes away (drops its
// connection and turns every new one away) and comes back, or drops a connection it had stopped reading: every
// script's result reaches the server exactly once, on whichever connection is live when it can be sent; streamed
// output is not kept, and a result past its age is dropped with a log line.
#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "../operations/daemon_fixture.hpp"
#include "tarq/server_message.hpp"
#include "testing/poll_until.hpp"
#include "testing/processes.hpp"
#include "testing/scoped_env.hpp"
#include "testing/throttle_relay.hpp"

namespace tarq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::WsPeer;
using testing::WsServer;

// A script that waits until `gate` exists, then prints and ends.
std::string gated(const fs::path& gate) {
    return "while [ ! -e '" + gate.string() + "' ]; do sleep 0.25; done\necho done\n";
}

template <class F>
bool kept_eventually(F done, std::chrono::milliseconds limit) {
    return testing::poll_until(std::move(done), limit, 20ms);
}

void touch(const fs::path& p) { testing::write_file(p, ""); }

// How many `script_result` frames of each step the connection carried.
std::map<std::string, int> results_of(const WsPeer& peer) {
    std::map<std::string, int> out;
    for (const auto& f : peer.frames())
        if (f.type() == "script_result") ++out[testing::text_member(testing::frame_json(f), "step_id")];
    return out;
}

size_t count_type(const WsPeer& peer, const std::string& type) {
    size_t n = 0;
    for (const auto& f : peer.frames()) n += f.type() == type;
    return n;
}

// What the kernel holds at each end of the open connection to a server's port (from /proc/net/tcp): the bytes that
// wait unread at the server's end, and those the agent's end has written that the server has not taken.
struct LinkQueues {
    uint64_t server_unread = 0;
    uint64_t agent_untaken = 0;
    bool operator==(const LinkQueues&) const = default;
};

std::optional<LinkQueues> link_queues(uint16_t server_port) {
    std::istringstream table(testing::read_file("/proc/net/tcp"));
    std::string line;
    std::getline(table, line);  // the heading
    std::optional<LinkQueues> out;
    const auto port_of = [](const std::string& address) {
        return std::stoul(address.substr(address.rfind(':') + 1), nullptr, 16);
    };
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        if (state != "01" || queues.find(':') == std::string::npos) continue;  // established connections only
        const uint64_t sent = std::stoull(queues.substr(0, queues.find(':')), nullptr, 16);
        const uint64_t unread = std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
        if (port_of(local) == server_port) {
            if (!out) out.emplace();
            out->server_unread = unread;
        } else if (port_of(remote) == server_port) {
            if (!out) out.emplace();
            out->agent_untaken = sent;
        }
    }
    return out;
}

class KeptResultsTest : public testing::DaemonFixture {
protected:
    // The server keeps its port while it is away, so that no other test's server can take it meanwhile.
    void start() {
        WsServer::Options options;
        options.refuse_upgrade = [this](const testing::HttpRequest&) -> std::optional<testing::HttpReply> {
            if (!away) return std::nullopt;
            return testing::HttpReply::json("{}", 503, "Service Unavailable");
        };
        server = std::make_unique<WsServer>(nullptr, options);
        peer = connect_agent(*server);
        ASSERT_TRUE(peer);
    }

    // The server goes: its connection drops, and it turns every agent away until it comes back.
    void server_goes_away() {
        away = true;
        peer->drop();
    }
    void server_comes_back() { away = false; }

    void run_script(const std::string& step_id, const std::string& script) {
        ServerMessage m{ServerMessage::RunScript{step_id, "bash", script, 120, false, false}};
        peer->send_text(m.to_json());
    }

    // Waits until the agent has seen its session end, however the server went.
    void wait_session_end(size_t ends = 1) {
        ASSERT_TRUE(kept_eventually(
            [&] {
                const std::string out = agent->output();
                return testing::count_of(out, "retrying in") + testing::count_of(out, "reconnecting") >= ends;
            },
            20s))
            << agent->output();
    }

    // The connection of the agent's next session on `on`, once its greeting is through.
    std::shared_ptr<WsPeer> next_session(WsServer& on, size_t index) {
        EXPECT_TRUE(on.wait_connections(index + 1, 30s)) << agent->output();
        auto next = on.connection(index);
        EXPECT_TRUE(next && next->next_of_type("patch_scan", 20s)) << agent->output();
        return next;
    }

    // Waits until `on` carried a result of every step in `steps`.
    static bool all_arrived(const WsPeer& on, const std::set<std::string>& steps) {
        return kept_eventually(
            [&] {
                auto got = results_of(on);
                for (const auto& s : steps)
                    if (!got.contains(s)) return false;
                return true;
            },
            60s);
    }

    std::atomic<bool> away{false};
    std::unique_ptr<WsServer> server;
    std::shared_ptr<WsPeer> peer;
};

// Scripts that end while no server is there, and scripts that end once the agent has reconnected, on a live link:
// each result reaches the new server once, behind its greeting, and the output they printed after their session
// ended is not sent.
TEST_F(KeptResultsTest, ResultsOfScriptsThatOutliveTheirSessionReachTheNextOneOnce) {
    start();
    const fs::path outage_gate = tmp_dir() / "outage-gate", live_gate = tmp_dir() / "live-gate";
    std::set<std::string> steps;
    for (int i = 0; i < 60; ++i) {
        steps.insert("outage-" + std::to_string(i));
        run_script("outage-" + std::to_string(i), gated(outage_gate));
    }
    for (int i = 0; i < 30; ++i) {
        steps.insert("live-" + std::to_string(i));
        run_script("live-" + std::to_string(i), gated(live_gate));
    }
    ASSERT_TRUE(agent->wait_for_output("executing script step", 30s, steps.size())) << agent->output();

    server_goes_away();
    wait_session_end();
    touch(outage_gate);
    server_comes_back();
    auto again = next_session(*server, 1);
    ASSERT_TRUE(again);
    touch(live_gate);

    ASSERT_TRUE(all_arrived(*again, steps)) << results_of(*again).size() << " of " << steps.size() << "\n"
                                            << agent->output();
    auto got = results_of(*again);
    for (const auto& [step, n] : got) EXPECT_EQ(n, 1) << step;
    EXPECT_EQ(got.size(), steps.size());
    EXPECT_TRUE(results_of(*peer).empty());
    EXPECT_EQ(count_type(*again, "script_output"), 0u);
    auto frames = again->frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front().type(), "hello");
    EXPECT_TRUE(agent->wait_for_output("sending results kept from an earlier session", 5s)) << agent->output();
}

// Results waiting behind a download for a server that had stopped reading, when it drops the connection: they were
// never written, so the next session sends them.
TEST_F(KeptResultsTest, ResultsStillQueuedWhenTheLinkDropsAreSentOnTheNextSession) {
    start();
    const fs::path big = sandbox.dir() / "big.bin";
    testing::write_file(big, std::string(30u << 20, 'x'));
    peer->stop_reading();
    peer->send_text(R"({"type":"file_download_request","session_id":"s1","remote_path":")" + big.string() +
                    R"(","as_archive":false})");
    // The download, ordered first, fills the link: its first chunk is larger than what the server's socket takes
    // unread. The scripts' results go ahead of its chunks in the queue, so they stay queued only once the link is
    // full (bytes wait at the agent's end, and nothing moves); they end behind it.
    ASSERT_TRUE(agent->wait_for_output("file download started", 10s)) << agent->output();
    std::optional<LinkQueues> before;
    ASSERT_TRUE(kept_eventually(
        [&] {
            auto now = link_queues(server->port());
            const bool full = now && before && *now == *before && now->agent_untaken > 0 && now->server_unread > 0;
            before = now;
            return full;
        },
        30s))
        << agent->output();
    std::set<std::string> steps;
    for (int i = 0; i < 20; ++i) {
        steps.insert("queued-" + std::to_string(i));
        run_script("queued-" + std::to_string(i), "echo queued\ntouch '" + (tmp_dir() / ("ended-" + std::to_string(i))).string() + "'\n");
    }
    ASSERT_TRUE(kept_eventually(
        [&] {
            for (int i = 0; i < 20; ++i)
                if (!fs::exists(tmp_dir() / ("ended-" + std::to_string(i)))) return false;
            return true;
        },
        30s))
        << agent->output();
    peer->drop();

    auto again = next_session(*server, 1);
    ASSERT_TRUE(again);
    ASSERT_TRUE(all_arrived(*again, steps)) << agent->output();
    for (const auto& [step, n] : results_of(*again)) EXPECT_EQ(n, 1) << step;
    EXPECT_TRUE(results_of(*peer).empty());
}

// Bytes the connections to `port` on 127.0.0.1, from any process here, hold in their send queues unacknowledged (the
// tx_queue of /proc/net/tcp).
uint64_t unacknowledged_to(uint16_t port) {
    std::istringstream table(testing::read_file("/proc/net/tcp"));
    char remote[16];
    std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
    uint64_t queued = 0;
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, rem, state, queues;
        fields >> slot >> local >> rem >> state >> queues;
        if (rem == remote) queued += std::stoull(queues.substr(0, queues.find(':')), nullptr, 16);
    }
    return queued;
}

// The path to the server carries nothing while 200 scripts finish, and then the old connection is reset, as a NAT
// or a Wi-Fi change does to a sleeping or moving Mac. What the server's side had acknowledged reached it on the old
// connection; whatever the daemon's kernel still held was lost with the reset and is sent again on the next one:
// every result arrives exactly once (they used to count as sent once written, and were lost).
TEST_F(KeptResultsTest, ResultsTheServerNeverAcknowledgedAreSentAgainAfterAReset) {
    server = std::make_unique<WsServer>();
    testing::ThrottleRelay relay(server->port(), 64u << 20);
    agent = testing::start_run(testing::enrolled_config(relay.url(), device_id), config_path(),
                               sandbox.dir() / "agent.out");
    ASSERT_TRUE(agent);
    peer = testing::greeted_session(*server, *agent, 10s);
    ASSERT_TRUE(peer);
    const long long idle_children = testing::count_live_descendants(agent->pid());
    const fs::path gate = tmp_dir() / "gate";
    // Each result carries a kilobyte of output: far more, all of them, than the relay's side takes unread.
    std::set<std::string> steps;
    for (int i = 0; i < 200; ++i) {
        steps.insert("reset-" + std::to_string(i));
        run_script("reset-" + std::to_string(i), gated(gate) + "printf '%01000d' 0\n");
    }
    ASSERT_TRUE(agent->wait_for_output("executing script step", 30s, steps.size())) << agent->output();
    ASSERT_TRUE(results_of(*peer).empty()) << agent->output();

    relay.stall();
    touch(gate);
    // Every script has ended, and tens of results are in the daemon's kernel, written and waiting for the path.
    ASSERT_TRUE(kept_eventually(
        [&] {
            return testing::count_live_descendants(agent->pid()) <= idle_children &&
                   unacknowledged_to(relay.port()) >= 16 * 1024;
        },
        30s))
        << testing::describe_live_descendants(agent->pid()) << agent->output();
    relay.reset();

    auto again = next_session(*server, 1);
    ASSERT_TRUE(again);
    ASSERT_TRUE(kept_eventually(
        [&] {
            auto got = results_of(*again);
            for (const auto& [step, n] : results_of(*peer)) got[step] += n;
            return got.size() == steps.size();
        },
        60s))
        << results_of(*peer).size() << " on the old connection, " << results_of(*again).size() << " on the new\n"
        << agent->output();
    auto got = results_of(*again);
    for (const auto& [step, n] : results_of(*peer)) got[step] += n;
    for (const auto& [step, n] : got) EXPECT_EQ(n, 1) << step;
    EXPECT_EQ(got.size(), steps.size());
    EXPECT_FALSE(results_of(*again).empty());  // the reset took some with it
}

// A result kept longer than its age (shortened here) is dropped with a log line and never sent.
TEST_F(KeptResultsTest, AResultPastItsAgeIsDroppedWithALogLine) {
    constexpr auto kAge = 1500ms;
    testing::ScopedEnv age("TARQ_KEPT_RESULT_AGE_MS", std::to_string(kAge.count()));
    testing::ScopedEnv log("TARQ_LOG", "info,tarq_agent::run=debug");
    start();
    const fs::path gate = tmp_dir() / "gate";
    for (int i = 0; i < 5; ++i) run_script("aged-" + std::to_string(i), gated(gate));
    ASSERT_TRUE(agent->wait_for_output("executing script step", 30s, 5)) << agent->output();
    server_goes_away();
    wait_session_end();
    touch(gate);
    ASSERT_TRUE(agent->wait_for_output("kept a result for the next session", 20s, 5)) << agent->output();
    // They were kept before they were seen kept: once the age has passed from here, they are past it.
    std::this_thread::sleep_for(kAge);

    server_comes_back();
    auto again = next_session(*server, 1);
    ASSERT_TRUE(again);
    ASSERT_TRUE(agent->wait_for_output("kept result dropped: older than the age limit", 20s, 5)) << agent->output();
    EXPECT_TRUE(again->next_of_type("heartbeat", 20s));
    EXPECT_TRUE(results_of(*again).empty());
    // Each drop names the result.
    std::istringstream lines(agent->output());
    std::set<std::string> dropped;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("kept result dropped: older than the age limit") == std::string::npos) continue;
        for (int i = 0; i < 5; ++i)
            if (line.find("\"aged-" + std::to_string(i) + "\"") != std::string::npos) dropped.insert("aged-" + std::to_string(i));
    }
    EXPECT_EQ(dropped.size(), 5u) << agent->output();
}

}  // namespace
}  // namespace tarq
