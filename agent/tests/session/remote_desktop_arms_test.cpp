// The remote desktop arms through `tarq-agent run`, driven by a WebSocket server on 127.0.0.1: the browser's roots
// answered by the daemon, and what happens to the messages of sessions that no helper hosts (yet).
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/child_process.hpp"
#include "config/config.hpp"
#include "helpers/daemon/helper_process.hpp"
#include "session/arms.hpp"
#include "session/outbound.hpp"
#include "testing/wire_values.hpp"
#include "testing/scoped_env.hpp"
#include "testing/fake_clock.hpp"
#include "tarq/wire/json.hpp"
#include "testing/agent_process.hpp"
#include "testing/agent_run.hpp"
#include "testing/sandbox.hpp"
#include "testing/ws_server.hpp"

namespace tarq {
namespace {

using testing::text_member;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AgentProcess;
using testing::count_of;

constexpr auto kDesktopWait = 15s;

using testing::ScopedEnv;

class RemoteDesktopArmsTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(home);
        agent = testing::start_run(testing::enrolled_config(server.url(), "device-rd"), sandbox.dir() / "agent.toml",
                                   sandbox.dir() / "agent.out");
        ASSERT_TRUE(agent);
        peer = testing::greeted_session(server, *agent, kDesktopWait);
        ASSERT_TRUE(peer);
    }

    void send(const std::string& text) { peer->send_text(text); }

    // Messages are handled one at a time in order: once the roots for `id` are back, everything sent before was
    // handled.
    wire::Value roots(const std::string& id) {
        send(R"({"type":"remote_files_request","session_id":")" + id + R"(","operator_name":"op"})");
        auto frame = peer->next_of_type("remote_fs_roots_result", kDesktopWait);
        if (!frame) {
            ADD_FAILURE() << "no roots for " << id << agent->output();
            return wire::Value();
        }
        auto v = wire::parse(frame->data);
        return v.ok() ? std::move(v).value() : wire::Value();
    }

    // Count of `line` in the output once the agent has written it `want` times (or the wait ended).
    size_t lines(const std::string& line, size_t want) {
        (void)agent->wait_for_output(line, 2s, want);
        return count_of(agent->output(), line);
    }

    testing::Sandbox sandbox;
    fs::path home = sandbox.dir() / "home";
    ScopedEnv home_env{"HOME", home.string()};
    ScopedEnv log_env{"TARQ_LOG", "info,tarq_agent=debug"};
    ScopedEnv color_env{"NO_COLOR", "1"};
    ScopedEnv tools_env{"TARQ_TOOL_DIR", (sandbox.dir() / "tools").string()};
    testing::WsServer server;
    std::unique_ptr<AgentProcess> agent;
    std::shared_ptr<testing::WsPeer> peer;
};


size_t frames_of_type(const testing::WsPeer& peer, const std::string& type) {
    size_t n = 0;
    for (const auto& f : peer.frames()) n += f.type() == type;
    return n;
}

TEST_F(RemoteDesktopArmsTest, RemoteFilesRequestIsAnsweredWithTheRootsAndStartsNoHelper) {
    auto r = roots("files-1");
    EXPECT_EQ(text_member(r, "device_id"), "device-rd");
    EXPECT_EQ(text_member(r, "session_id"), "files-1");
    std::vector<std::string> got;
    if (const auto* list = r.is_object() ? r.find("roots") : nullptr; list && list->is_array())
        for (const auto& e : list->as_array()) got.push_back(e.is_string() ? e.as_string() : "?");
    EXPECT_EQ(got, (std::vector<std::string>{"/", home.string()}));
    EXPECT_EQ(frames_of_type(*peer, "remote_fs_roots_result"), 1u);
    // The browser's close for a session no helper hosts does nothing at all.
    send(R"({"type":"remote_files_close","session_id":"files-1"})");
    roots("barrier");
    EXPECT_EQ(count_of(agent->output(), "not handled"), 0u) << agent->output();
    EXPECT_EQ(count_of(agent->output(), "console-session helper"), 0u) << agent->output();
}

TEST_F(RemoteDesktopArmsTest, IceCandidatesForAStartingSessionAreBufferedUpToSixtyFour) {
    for (int i = 0; i < 70; ++i)
        send(R"({"type":"remote_desktop_ice","session_id":"rd-1","candidate":"candidate:)" + std::to_string(i) +
             R"(","sdp_mid":"0","sdp_m_line_index":0})");
    roots("barrier");
    EXPECT_EQ(lines("buffered ICE candidate for not-yet-registered session", 64), 64u);
    EXPECT_EQ(lines("dropping ICE candidate: buffer full for unregistered session", 6), 6u) << agent->output();
    // Another session has a list of its own.
    send(R"({"type":"remote_desktop_ice","session_id":"rd-2","candidate":"c"})");
    roots("barrier");
    EXPECT_EQ(lines("buffered ICE candidate for not-yet-registered session", 65), 65u);
}

TEST_F(RemoteDesktopArmsTest, PendingTablesHoldABoundedNumberOfSessions) {
    for (int i = 0; i < 260; ++i)
        send(R"({"type":"remote_desktop_ice","session_id":"never-)" + std::to_string(i) + R"(","candidate":"c"})");
    roots("barrier");
    EXPECT_EQ(lines("buffered ICE candidate for not-yet-registered session", 256), 256u);
    EXPECT_EQ(lines("dropping ICE candidate: buffer full for unregistered session", 4), 4u);
    for (int i = 0; i < 258; ++i)
        send(R"({"type":"remote_desktop_close","session_id":"gone-)" + std::to_string(i) +
             R"(","reason":"operator_closed"})");
    // A later close for an id already held replaces its reason and takes no new place.
    send(R"({"type":"remote_desktop_close","session_id":"gone-0","reason":"server_shutdown"})");
    roots("barrier");
    EXPECT_EQ(lines("dropping close for unregistered session: pending table full", 2), 2u) << agent->output();
    EXPECT_EQ(lines("server asked us to close remote desktop", 259), 259u);
}

// A candidate line is a few hundred bytes. Huge ones fill the held-back lists by their bytes long before their
// count: 64 KiB for a session, 1 MiB for them all; the list of a session whose start failed gives its bytes back.
TEST_F(RemoteDesktopArmsTest, HeldCandidatesAreBoundedByBytesToo) {
    const std::string big(40 * 1024, 'x');
    auto ice = [&](const std::string& id, const std::string& candidate) {
        send(R"({"type":"remote_desktop_ice","session_id":")" + id + R"(","candidate":")" + candidate +
             R"(","sdp_mid":"0","sdp_m_line_index":0})");
    };
    const std::string held = "buffered ICE candidate for not-yet-registered session";
    const std::string dropped = "dropping ICE candidate: buffer full for unregistered session";
    ice("big-0", big);
    ice("big-0", big);  // the session's 64 KiB would be passed
    ice("big-0", "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host");
    roots("barrier");
    EXPECT_EQ(lines(held, 2), 2u);
    EXPECT_EQ(lines(dropped, 1), 1u);
    // 25 sessions of 40 KiB fit in 1 MiB; the 26th and later do not, however few candidates they hold.
    for (int i = 1; i < 30; ++i) ice("big-" + std::to_string(i), big);
    roots("barrier");
    EXPECT_EQ(lines(held, 26), 26u);
    EXPECT_EQ(lines(dropped, 6), 6u) << agent->output();

    // No console user here: the start fails, and the session's held candidates go with it.
    send(R"({"type":"remote_desktop_relay_request","session_id":"big-0","target_width":320,"target_height":180,)"
         R"("target_fps":15,"display_id":null,"target_quality":80})");
    ASSERT_TRUE(agent->wait_for_output("console-session relay helper failed to start", kDesktopWait))
        << agent->output();
    ice("big-30", big);
    roots("barrier");
    EXPECT_EQ(lines(held, 27), 27u) << agent->output();
    EXPECT_EQ(lines(dropped, 6), 6u);
}

TEST_F(RemoteDesktopArmsTest, MessagesOfUnhostedSessionsAreDroppedWithTheirLogs) {
    struct Case {
        std::string message;
        std::vector<std::string> logged;
    };
    const std::vector<Case> cases = {
        {R"({"type":"input","session_id":"u1","event":{"kind":"pointer_move","x":1,"y":2}})",
         {"WARN INPUT DROPPED \u2014 unknown session (checked helpers/sessions/relays) session_id=u1"}},
        {R"({"type":"remote_desktop_input","session_id":"u2","events":[{"kind":"pointer_move","x":1,"y":2},)"
         R"({"kind":"key","code":"enter","down":true,"text":""}]})",
         {"REMOTE_DESKTOP_INPUT DROPPED \u2014 unknown session session_id=u2 count=2"}},
        {R"({"type":"remote_desktop_control","session_id":"u3","max_bitrate_kbps":900,"codec":"h265_hardware"})",
         {"will apply on next connect session_id=u3 codec=h265-hw",
          "remote desktop control ignored: no active session session_id=u3 max_bitrate_kbps=Some(900)"}},
        {R"({"type":"get_remote_clipboard","session_id":"u4"})",
         {"clipboard request for unknown session; ignoring session_id=u4"}},
        {R"({"type":"remote_desktop_select_display","session_id":"u5","display_id":4242})",
         {"display rect not found; using legacy coordinates session_id=u5 display_id=4242",
          "remote desktop select-display ignored: no active WebCodecs session session_id=u5 display_id=4242"}},
        {R"({"type":"remote_desktop_close","session_id":"u6","reason":"operator_closed","force_uninstall":true})",
         {"server asked us to close remote desktop session_id=u6 reason=OperatorClosed force_uninstall=true"}},
    };
    for (const auto& c : cases) {
        send(c.message);
        roots("barrier");
        for (const auto& line : c.logged) EXPECT_EQ(lines(line, 1), 1u) << c.message << "\n" << agent->output();
    }
    // An empty batch and an input block for an unknown session leave no trace.
    const size_t before = agent->output().size();
    send(R"({"type":"remote_desktop_input","session_id":"u7","events":[]})");
    send(R"({"type":"set_input_blocked","session_id":"u7","blocked":true})");
    roots("barrier");
    EXPECT_EQ(agent->output().find("u7", before), std::string::npos) << agent->output().substr(before);
    // Nothing but the roots went back to the server.
    for (const char* kind : {"remote_desktop_closed", "remote_clipboard", "remote_desktop_answer"})
        EXPECT_EQ(frames_of_type(*peer, kind), 0u) << kind;
}

// What a session lends its arms, shared by the test and every arm it starts, so that an arm left waiting owns what
// it reads.
struct LentSession {
    testing::Sandbox sandbox;
    testing::FakeClock clock;
    AgentConfig config;
    std::filesystem::path path = sandbox.dir() / "agent.toml";
    run::Heartbeat heartbeat{run::make_interval(clock, 5, 10), 10};
    std::shared_ptr<run::AdHocFlag> ad_hoc = std::make_shared<run::AdHocFlag>(false);
    run::OutboundSender outbound;
    run::SessionTables tables;
    run::SessionContext ctx{outbound, config, path, heartbeat, clock, ad_hoc, tables};
};

template <class M>
boost::asio::awaitable<void> run_arm(M message, std::shared_ptr<LentSession> lent, std::shared_ptr<bool> finished) {
    auto handling = run::handle(std::move(message), lent->ctx);
    co_await std::move(handling);
    *finished = true;
}

// The arms against a session table that holds a helper, with the helper's link in the test's hands.
class HostedRoutingTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto child = child_process::spawn(
            {.program = "/bin/sh", .args = {"-c", "exec sleep 30"}, .new_process_group = true}, {});
        ASSERT_TRUE(child.ok());
        process = std::make_shared<helper_process::HelperProcessHandle>(std::move(child).value());
        link = remote_helper::HelperLink::make("rd-1", io.get_executor());
        const uint64_t turn = tables.helpers->begin_start("rd-1").turn;
        auto entered = tables.helpers->finish_start(remote_helper::HelperHandle{remote_helper::HandOver(link), process},
                                                    "rd-1", turn);
        ASSERT_EQ(entered.outcome, run::HelperRegistry::Finished::Outcome::registered);
        auto [otx, orx] = run::make_outbound_queue();
        outbound = std::move(otx);
        outbound_rx.emplace(std::move(orx));
    }

    // Starts the arm; it may still be waiting when this returns.
    template <class M>
    std::shared_ptr<bool> start(M m) {
        auto done = std::make_shared<bool>(false);
        auto task = run_arm(std::move(m), lent, done);
        boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
        io.restart();
        io.poll();
        return done;
    }

    // As many lines wait for the helper's writer as pointer motion is given room for.
    void fill_link() {
        while (link->waiting() < remote_helper::kMotionRoom) {
            auto done = start(run::SM::SetInputBlocked{"rd-1", true});
            ASSERT_TRUE(*done);
        }
    }

    // The next line the helper's writer would write, as a message.
    std::optional<ServerMessage> taken() {
        auto line = link->try_take();
        if (!line) return std::nullopt;
        link->line_written();
        auto m = ServerMessage::deserialize(*line);
        EXPECT_TRUE(m.ok()) << *line;
        if (!m.ok()) return std::nullopt;
        return std::move(m).value();
    }

    std::shared_ptr<LentSession> lent = std::make_shared<LentSession>();
    run::OutboundSender& outbound = lent->outbound;
    std::optional<run::OutboundReceiver> outbound_rx;
    run::SessionTables& tables = lent->tables;
    run::SessionContext& ctx = lent->ctx;
    boost::asio::io_context io;
    helper_process::SharedHelperProcess process;
    std::shared_ptr<remote_helper::HelperLink> link;
};

InputEvent move_event() { return InputEvent{InputEvent::PointerMove{1, 2, std::nullopt}}; }
InputEvent key_event() { return InputEvent{InputEvent::Key{KeyCode::Enter, true, ""}}; }

TEST_F(HostedRoutingTest, LaterMessagesReachTheHelperUnchanged) {
    EXPECT_TRUE(*start(run::SM::Input{"rd-1", key_event()}));
    EXPECT_TRUE(*start(run::SM::RemoteDesktopIce{"rd-1", "candidate:1", "0", 0}));
    EXPECT_TRUE(*start(run::SM::RemoteDesktopControl{"rd-1", 900, std::nullopt, std::nullopt, std::nullopt,
                                                     VideoCodec::Vp9}));
    auto input = taken();
    ASSERT_TRUE(input);
    ASSERT_TRUE(std::holds_alternative<run::SM::Input>(input->kind));
    EXPECT_EQ(std::get<run::SM::Input>(input->kind).event, key_event());
    auto ice = taken();
    ASSERT_TRUE(ice && std::holds_alternative<run::SM::RemoteDesktopIce>(ice->kind));
    EXPECT_EQ(std::get<run::SM::RemoteDesktopIce>(ice->kind).candidate, "candidate:1");
    auto control = taken();
    ASSERT_TRUE(control && std::holds_alternative<run::SM::RemoteDesktopControl>(control->kind));
    EXPECT_EQ(std::get<run::SM::RemoteDesktopControl>(control->kind).codec, VideoCodec::Vp9);
    EXPECT_TRUE(tables.helpers->holds_nothing_back());
}

TEST_F(HostedRoutingTest, AHelperThatLagsLosesPointerMotionAndHoldsUpNoArm) {
    fill_link();
    // Pointer moves only: dropped at once.
    EXPECT_TRUE(*start(run::SM::RemoteDesktopInput{"rd-1", {move_event(), move_event()}}));
    // Anything else is handed over without waiting for the helper, and keeps its order.
    EXPECT_TRUE(*start(run::SM::RemoteDesktopControl{"rd-1", 500}));
    EXPECT_TRUE(*start(run::SM::RemoteDesktopInput{"rd-1", {move_event(), key_event()}}));
    EXPECT_TRUE(*start(run::SM::Input{"rd-1", key_event()}));
    EXPECT_TRUE(tables.helpers->route("rd-1"));  // the registry is free: no arm kept its lock
    // Draining gives them in their order; the dropped batch is not among them.
    std::vector<size_t> kinds;
    while (auto m = taken()) kinds.push_back(m->kind.index());
    ASSERT_EQ(kinds.size(), remote_helper::kMotionRoom + 3);
    const size_t control_kind = ServerMessage{run::SM::RemoteDesktopControl{}}.kind.index();
    const size_t batch_kind = ServerMessage{run::SM::RemoteDesktopInput{}}.kind.index();
    const size_t input_kind = ServerMessage{run::SM::Input{}}.kind.index();
    EXPECT_EQ(kinds[kinds.size() - 3], control_kind);
    EXPECT_EQ(kinds[kinds.size() - 2], batch_kind);
    EXPECT_EQ(kinds.back(), input_kind);
}

TEST_F(HostedRoutingTest, ServerCloseRemovesTheEntryHandsTheCloseOverAndSchedulesTheKill) {
    std::weak_ptr<helper_process::HelperProcessHandle> watch = process;
    process.reset();
    EXPECT_TRUE(*start(run::SM::RemoteDesktopClose{"rd-1", CloseReason::ServerShutdown, true}));
    EXPECT_FALSE(tables.helpers->hosts("rd-1"));
    EXPECT_TRUE(tables.helpers->holds_nothing_back());
    auto close = taken();
    ASSERT_TRUE(close && std::holds_alternative<run::SM::RemoteDesktopClose>(close->kind));
    EXPECT_EQ(std::get<run::SM::RemoteDesktopClose>(close->kind).reason, CloseReason::ServerShutdown);
    EXPECT_TRUE(std::get<run::SM::RemoteDesktopClose>(close->kind).force_uninstall);
    // The delayed kill holds the last share of the process until it fires.
    EXPECT_FALSE(watch.expired());
    // The same id is no longer hosted: its next close is held for a registration.
    EXPECT_TRUE(*start(run::SM::RemoteDesktopClose{"rd-1", CloseReason::OperatorClosed, false}));
    EXPECT_EQ(tables.helpers->held_close("rd-1"), CloseReason::OperatorClosed);
    EXPECT_FALSE(taken());
}

TEST_F(HostedRoutingTest, RemoteFilesCloseHandsTheCloseToTheHostingHelper) {
    EXPECT_TRUE(*start(run::SM::RemoteFilesClose{"rd-1"}));
    EXPECT_FALSE(tables.helpers->hosts("rd-1"));
    auto close = taken();
    ASSERT_TRUE(close && std::holds_alternative<run::SM::RemoteFilesClose>(close->kind));
    EXPECT_TRUE(tables.helpers->holds_nothing_back());
}

}  // namespace
}  // namespace tarq
