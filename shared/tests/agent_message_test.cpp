// Agent messages beyond the fixture tables: envelopes stamped at reading, and the fixed texts and report sequences
// that the senders build from one definition.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarq/agent_message.hpp"
#include "tarq/wire/json.hpp"

namespace {

using tarq::AgentMessage;
using tarq::Envelope;
using tarq::wire::Timestamp;
namespace am = tarq::agent_messages;

const Timestamp kFixed = Timestamp::from_unix(1714550400);  // 2024-05-01T08:00:00Z

// Writes a message with its envelope pinned, so whole texts can be compared.
template <class K>
std::string written(K kind) {
    if constexpr (requires { kind.envelope; }) kind.envelope = Envelope{kFixed};
    return AgentMessage{std::move(kind)}.to_json();
}

TEST(AgentMessageRead, MissingEnvelopeIsStampedWithTheTimeOfReading) {
    const std::vector<std::string> inputs = {
        R"({"type":"heartbeat","device_id":"d"})",
        R"(["heartbeat","d"])",
        R"(["capabilities_update","d"])",
        R"(["remote_desktop_closed","d","s","agent_closed"])",
        R"(["patch_install_result","d1","c7","p",true,"succeeded","done"])",
        R"(["install_package_result","d1","j1","u","s",false,"m"])",
        R"({"type":"power_action_result","device_id":"d","action":"lock","success":true,"message":"ok"})",
        R"({"type":"remote_fs_list_result","device_id":"d","session_id":"s","path":"/","success":true,"message":""})",
    };
    for (const auto& text : inputs) {
        SCOPED_TRACE(text);
        Timestamp before = Timestamp::now();
        auto m = AgentMessage::deserialize(text);
        Timestamp after = Timestamp::now();
        ASSERT_TRUE(m.ok()) << m.error().message();
        std::visit(
            [&](const auto& k) {
                if constexpr (requires { k.envelope; }) {
                    EXPECT_LE(before, k.envelope.ts);
                    EXPECT_GE(after, k.envelope.ts);
                } else {
                    ADD_FAILURE() << "kind without envelope";
                }
            },
            m->kind);
        // Written again, the stamp travels last like any envelope.
        std::string out = m->to_json();
        EXPECT_EQ(out.rfind(",\"envelope\":{\"ts\":\"", std::string::npos), out.find(",\"envelope\":"));
        EXPECT_TRUE(out.ends_with("Z\"}}")) << out;
    }
}

TEST(AgentMessageRead, ArrayInventoryOfFourElementsHasNeitherServicesNorTasks) {
    auto inv = AgentMessage::deserialize(R"({"type":"inventory","device_id":"d","hardware":{"hostname":"h","os":"macos",)"
                                         R"("os_version":"14.5","agent_version":"0.1.0","captured_at":"2024-05-01T08:00:00Z",)"
                                         R"("cpu":{"model":"m","physical_cores":1,"logical_cores":1,"base_ghz":1.0},)"
                                         R"("memory":{"total_bytes":1,"available_bytes":1},"disks":[],"nics":[],)"
                                         R"("displays":[],"bios":{"vendor":null,"version":null,"release_date":null},)"
                                         R"("usb_devices":[]},"software":{"hostname":"h","os":"macos","os_version":"14.5",)"
                                         R"("agent_version":"0.1.0","captured_at":"2024-05-01T08:00:00Z","installed_apps":[]}})");
    ASSERT_TRUE(inv.ok()) << inv.error().message();
    const auto* k = inv->get<AgentMessage::Inventory>();
    ASSERT_NE(k, nullptr);
    EXPECT_FALSE(k->services.has_value());
    EXPECT_FALSE(k->hardware.battery.has_value());
    EXPECT_NE(inv->to_json().find(R"("services":null,"scheduled_tasks":null,"envelope":)"), std::string::npos);
}

TEST(AgentMessageTags, EachKindKnowsItsTagAndIndex) {
    EXPECT_EQ(AgentMessage::deserialize_tag("hello"), 0);
    EXPECT_EQ(AgentMessage::deserialize_tag("remote_desktop_web_codecs_request"), -1);
    EXPECT_EQ(AgentMessage::deserialize_tag("ad_hoc_self_uninstall"), 18);
    EXPECT_EQ(AgentMessage::deserialize_tag("remote_fs_mkdir_result"), 38);
    AgentMessage m{am::ScriptOutput{"s", "stdout", "x", 0}};
    EXPECT_EQ(m.tag(), "script_output");
    EXPECT_EQ(m.index(), 28u);
}

TEST(AgentMessageWrite, AppendsToTheCallersBuffer) {
    std::string out = "line:";
    AgentMessage closed{am::TerminalClosed{"d", "s", std::string(am::terminal_text::closed_by_operator), {kFixed}}};
    ASSERT_TRUE(closed.serialize(out).ok());
    EXPECT_EQ(out, R"(line:{"type":"terminal_closed","device_id":"d","session_id":"s","reason":"closed by operator",)"
                   R"("envelope":{"ts":"2024-05-01T08:00:00Z"}})");
}

// Names from disk and tool output may hold any bytes; the text written stays valid UTF-8 (each maximal invalid
// sequence one U+FFFD), escapes included, so the peer never fails the frame.
TEST(AgentMessageWrite, InvalidUtf8BecomesReplacementCharacters) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string text, written;
    };
    const std::vector<Case> cases = {
        {"plain", R"("plain")"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},  // valid sequences pass as they are
        {"a\xFF" "b", "\"a" + fffd + "b\""},
        {"\xFE\xFF", "\"" + fffd + fffd + "\""},                 // one per byte that starts nothing
        {"x\xE2\x82", "\"x" + fffd + "\""},                      // a truncated sequence at the end: one
        {"\xE2\x82" "A", "\"" + fffd + "A\""},                   // ... and in the middle
        {"\xF0\x9F\x98" "\xF0\x9F\x98\x80", "\"" + fffd + "\xF0\x9F\x98\x80\""},
        {"\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\""},      // an encoded surrogate is three invalid bytes
        {"\xC0\xAF", "\"" + fffd + fffd + "\""},                 // an overlong form
        {"\xF4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""},  // above U+10FFFF
        {"\x80\n\xFF\"", "\"" + fffd + "\\n" + fffd + "\\\"\""},
        // Long ASCII runs are skipped a word at a time: an invalid byte after them is still seen.
        {std::string(19, 'A') + "\xFF" + std::string(9, 'B'), "\"" + std::string(19, 'A') + fffd + std::string(9, 'B') + "\""},
    };
    for (const auto& c : cases) {
        std::string out;
        tarq::wire::write_string(out, c.text);
        EXPECT_EQ(out, c.written) << c.written;
    }

    // Two names that differ only in invalid bytes make a message the reader takes back.
    AgentMessage end{am::FileDownloadEnd{"d", "s", "t", false, "reading /data/a\xFF\xFE: Permission denied", {kFixed}}};
    std::string line;
    ASSERT_TRUE(end.serialize(line).ok());
    auto back = AgentMessage::deserialize(line);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->get<am::FileDownloadEnd>()->message, "reading /data/a" + fffd + fffd + ": Permission denied");
}

TEST(RemoteDesktopTexts, LocalCandidateAndCloseDetails) {
    EXPECT_EQ(written(am::RemoteDesktopIce::local("d", "s", "1 1 udp 2122260223 10.0.0.5 50000 typ host")),
              R"({"type":"remote_desktop_ice","device_id":"d","session_id":"s",)"
              R"("candidate":"candidate:1 1 udp 2122260223 10.0.0.5 50000 typ host","sdp_mid":"","sdp_m_line_index":0,)"
              R"("envelope":{"ts":"2024-05-01T08:00:00Z"}})");
    EXPECT_EQ(am::close_detail::helper_exited_without_close(am::close_detail::helper_closed_connection),
              "helper process exited without sending a close message (helper closed its connection (process likely "
              "exited or crashed))");
    EXPECT_EQ(am::close_detail::session_task_panicked("boom"), "session task panicked: boom");
}

TEST(RemoteDesktopTexts, DiagnosticTable) {
    namespace dg = am::diagnostics;
    EXPECT_EQ(dg::wc_encoder_opened_message(2560, 1440, 1280, 720, 30),
              "WebCodecs encoder opened: capture 2560x1440 \u2192 encode 1280x720 @ 30 fps");
    EXPECT_EQ(dg::wc_encoder_resized_message(1920, 1080, 1280, 720),
              "WebCodecs encoder reopened after capture resize: 1920x1080 \u2192 1280x720");
    EXPECT_EQ(dg::display_switch_failed_message("switching display: no display 3"),
              "Could not switch to the selected monitor: switching display: no display 3");
    EXPECT_EQ(dg::input_dispatched_message("Key { code: KeyA, down: true }"),
              "SendInput OK: Key { code: KeyA, down: true }");

    // Only the helper's input notices stay in the daemon, each with the line it is logged under.
    for (const auto& code : dg::all) {
        SCOPED_TRACE(std::string(code.code));
        bool helper_only = code.code == "desktop_probe" || code.code == "input_failed" || code.code == "input_dispatched";
        EXPECT_EQ(code.reaches_server, !helper_only);
        EXPECT_EQ(code.log.empty(), !helper_only);
        EXPECT_TRUE(code.severity == "info" || code.severity == "warning");
    }
    EXPECT_EQ(dg::find("input_failed")->log, "helper SendInput result");
    EXPECT_EQ(dg::find("desktop_probe")->log, "helper input-thread desktop probe");
    EXPECT_FALSE(dg::find("Peer_connected").has_value());

    EXPECT_EQ(written(am::make_diagnostic("d", "s", dg::capture_dark_frames, std::string(dg::capture_dark_frames_message))),
              R"({"type":"remote_desktop_diagnostic","device_id":"d","session_id":"s","code":"capture_dark_frames",)"
              R"("severity":"warning","message":"The remote capture is producing sustained black frames. The endpoint )"
              R"(may be locked, on the secure desktop/UAC prompt, blanked, or the capture backend may not be attached )"
              R"(to the active desktop.","envelope":{"ts":"2024-05-01T08:00:00Z"}})");
}

TEST(RemoteDesktopTexts, OnlyGrantsCaptureAndDisplayCountAreWorthAnUpdate) {
    tarq::RemoteDesktopCapabilities last;
    last.display_count = 1;
    auto now = last;
    now.input_available = true;
    now.supported_transports = {"relay"};
    EXPECT_FALSE(am::CapabilitiesUpdate::worth_sending(last, now));
    now.display_count = 2;
    EXPECT_TRUE(am::CapabilitiesUpdate::worth_sending(last, now));
    EXPECT_FALSE(am::CapabilitiesUpdate::worth_sending(now, now));
    auto granted = last;
    granted.permissions_granted = true;
    EXPECT_TRUE(am::CapabilitiesUpdate::worth_sending(last, granted));
}

TEST(TerminalTexts, NoticeIsCyanBracketedOnItsOwnLine) {
    namespace tt = am::terminal_text;
    EXPECT_EQ(tt::notice_bytes(tt::already_running_as("alice")), "\r\n\x1b[36m[already running as alice]\x1b[0m\r\n");
    EXPECT_EQ(tt::switched_to_user(tt::agent_default_user), "switched to user: agent default");
    EXPECT_EQ(tt::user_change_failed("spawning shell: No such user"), "user change failed: spawning shell: No such user");
    EXPECT_EQ(tt::failed_to_start_shell("opening pty: EIO"), "failed to start shell: opening pty: EIO");
}

TEST(ScriptTexts, EachOutcomeHasItsExitCodeAndError) {
    using R = am::ScriptResult;
    struct Case {
        R result;
        const char* json;
    };
    const Case cases[] = {
        {R::preparing_failed("s", "writing script: disk full", 3),
         R"({"type":"script_result","step_id":"s","exit_code":1,"timed_out":false,"error":"preparing script: writing script: disk full","duration_ms":3})"},
        {R::spawn_failed("s", true, "No such file or directory (os error 2)", 4),
         R"j({"type":"script_result","step_id":"s","exit_code":127,"timed_out":false,"error":"spawning interpreter: No such file or directory (os error 2)","duration_ms":4})j"},
        {R::spawn_failed("s", false, "Permission denied (os error 13)", 4),
         R"j({"type":"script_result","step_id":"s","exit_code":1,"timed_out":false,"error":"spawning interpreter: Permission denied (os error 13)","duration_ms":4})j"},
        {R::timed_out_result("s", 60000),
         R"({"type":"script_result","step_id":"s","exit_code":124,"timed_out":true,"error":"script timed out","duration_ms":60000})"},
        {R::wait_failed("s", "Interrupted system call (os error 4)", 9),
         R"j({"type":"script_result","step_id":"s","exit_code":1,"timed_out":false,"error":"waiting for script process: Interrupted system call (os error 4)","duration_ms":9})j"},
        {R::exited("s", 3, 10),
         R"({"type":"script_result","step_id":"s","exit_code":3,"timed_out":false,"error":null,"duration_ms":10})"},
        {R::exited("s", std::nullopt, 10),
         R"({"type":"script_result","step_id":"s","exit_code":null,"timed_out":false,"error":null,"duration_ms":10})"},
        {R::detached_started("s", 1),
         R"({"type":"script_result","step_id":"s","exit_code":0,"timed_out":false,"error":null,"duration_ms":1})"},
        {R::detached_failed("s", "spawning /bin/sh: EAGAIN", 1),
         R"({"type":"script_result","step_id":"s","exit_code":1,"timed_out":false,"error":"spawning detached script: spawning /bin/sh: EAGAIN","duration_ms":1})"},
    };
    for (const auto& c : cases) EXPECT_EQ(written(c.result), c.json);
}

TEST(PatchReports, InstallAndRemovalSequences) {
    namespace pr = am::patch_reports;
    const pr::Job job{"d1", "c7", "3pp:homebrew.wget"};
    const std::string head = R"({"type":"patch_install_progress","device_id":"d1","attempt_id":"c7","patch_id":"3pp:homebrew.wget",)";
    const std::string env = R"(,"envelope":{"ts":"2024-05-01T08:00:00Z"}})";
    EXPECT_EQ(written(pr::queued(job, "wget")),
              head + R"("step":"accepted","status":"succeeded","message":"Queued for install: wget","progress_percent":5)" + env);
    EXPECT_EQ(written(pr::batch_started(job, 3)),
              head + R"("step":"installing","status":"running","message":"Installing as part of a batch of 3","progress_percent":40)" + env);
    EXPECT_EQ(written(pr::reboot_pending(job, true, "ignored")),
              head + R"("step":"reboot_pending","status":"succeeded","message":"Install completed; a reboot is required to finish applying it.","progress_percent":95)" + env);
    EXPECT_EQ(pr::reboot_pending(job, false, "installer said no").message, "installer said no");
    EXPECT_EQ(written(pr::uninstall_accepted(job, "wget")),
              head + R"("step":"accepted","status":"succeeded","message":"Uninstall request accepted for wget","progress_percent":5)" + env);
    EXPECT_EQ(written(pr::uninstall_started(job)),
              head + R"("step":"installing","status":"running","message":"Removing the selected application","progress_percent":40)" + env);
    EXPECT_EQ(written(pr::result(job, false, pr::outcome_failed, pr::install_timed_out_message(), false)),
              R"({"type":"patch_install_result","device_id":"d1","attempt_id":"c7","patch_id":"3pp:homebrew.wget",)"
              R"("success":false,"outcome":"failed","message":"Patch install timed out after 1800s","reboot_required":false)" + env);
    EXPECT_EQ(pr::uninstall_timed_out_message(), "Patch uninstall timed out after 1800s");
}

TEST(UpdateReports, SuccessAndFailureSequences) {
    namespace ur = am::update_reports;
    const std::string env = R"(,"envelope":{"ts":"2024-05-01T08:00:00Z"}})";
    const ur::Order order{"d1", "a9", "b2"};
    EXPECT_EQ(written(ur::accepted(order)),
              R"({"type":"update_progress","device_id":"d1","attempt_id":"a9","build_id":"b2","step":"accepted",)"
              R"("status":"succeeded","message":"Agent accepted the update command.","progress_percent":5)" + env);
    EXPECT_EQ(written(ur::downloading(order)),
              R"({"type":"update_progress","device_id":"d1","attempt_id":"a9","build_id":"b2","step":"downloading",)"
              R"("status":"running","message":"Downloading and verifying the replacement agent package.","progress_percent":20)" + env);
    EXPECT_EQ(written(ur::restarting(order)),
              R"({"type":"update_progress","device_id":"d1","attempt_id":"a9","build_id":"b2","step":"restarting",)"
              R"("status":"running","message":"Replacement staged; restarting the Tarq agent service.","progress_percent":85)" + env);
    EXPECT_EQ(written(ur::succeeded(order)),
              R"({"type":"update_result","device_id":"d1","build_id":"b2","success":true,)"
              R"("message":"update helper launched; exiting for replacement")" + env);
    // Without an attempt id the key is left out; the error text is the same in progress and result.
    const ur::Order bare{"d1", std::nullopt, "b2"};
    EXPECT_EQ(written(ur::recovery(bare, "downloading: connection refused")),
              R"({"type":"update_progress","device_id":"d1","build_id":"b2","step":"recovery","status":"failed",)"
              R"("message":"downloading: connection refused","progress_percent":100)" + env);
    EXPECT_EQ(ur::failed(bare, "downloading: connection refused").message, "downloading: connection refused");
    EXPECT_FALSE(ur::failed(bare, "x").success);
    EXPECT_EQ(ur::exit_status, 75);
}

TEST(ResultTexts, FileTransferPowerAndWakeOnLan) {
    namespace ft = am::file_transfer_text;
    EXPECT_EQ(ft::ok_bytes(0), "OK (0 bytes)");
    EXPECT_EQ(ft::saved_to("/Users/Shared/a.pdf"), "Saved to /Users/Shared/a.pdf");
    EXPECT_EQ(ft::end_failed("client aborted", "transfer aborted"), "client aborted: transfer aborted");
    EXPECT_EQ(ft::chunk_count(0), 0u);
    EXPECT_EQ(ft::chunk_count(49'152), 1u);
    EXPECT_EQ(ft::chunk_count(49'153), 2u);
    EXPECT_EQ(ft::chunk_count(52'428'800), 1067u);
    EXPECT_EQ(am::RemoteFsMkdirResult::created_message("/tmp/new"), "Created /tmp/new");
    EXPECT_EQ(am::UserNotificationResult::task_failed_message("task cancelled"), "notification task failed: task cancelled");

    auto sent = am::WakeOnLanResult::sent("d1", "t1", "AA-bb-CC-dd-EE-ff");
    EXPECT_TRUE(sent.success);
    EXPECT_EQ(sent.mac, "AA-bb-CC-dd-EE-ff");
    EXPECT_EQ(sent.message, "Magic packet sent to t1 (MAC AA-bb-CC-dd-EE-ff)");
    auto failed = am::WakeOnLanResult::failed("d1", "t1", "zz", "parsing MAC byte 0 of zz: invalid digit");
    EXPECT_FALSE(failed.success);
    EXPECT_EQ(failed.message, "WoL failed for t1 (MAC zz): parsing MAC byte 0 of zz: invalid digit");
}

}  // namespace
