// What a helper owes for what it was handed: an answer passes only for a request handed to it, a download's stream
// only in step with its start, lines are bounded by what their kind needs at the session's size, and what an ended
// helper still owed is answered in its stead, failed, with why.
#include "helpers/daemon/helper_ledger.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "common/base64.hpp"

namespace tarq::remote_helper {
namespace {

using AM = AgentMessage;
using SM = ServerMessage;

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kOtherId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr uint64_t kChunk = agent_messages::file_transfer_text::chunk_bytes;

SM upload(const std::string& name) { return SM{SM::FileTransferRequest{"s", name, "QUFB", std::nullopt}}; }
SM download(const std::string& path) { return SM{SM::FileDownloadRequest{"s", path, false}}; }
SM listing(const std::string& path) { return SM{SM::RemoteFsList{"s", path}}; }
SM mkdir(const std::string& path) { return SM{SM::RemoteFsMkdir{"s", path}}; }
SM clipboard_asked() { return SM{SM::GetRemoteClipboard{"s"}}; }

AM uploaded(const std::string& name) { return AM{AM::FileTransferResult{"d", "s", std::nullopt, name, true, "ok", {}}}; }
AM listed(const std::string& path) { return AM{AM::RemoteFsListResult{"d", "s", path, {}, true, "", {}}}; }
AM made(const std::string& path) { return AM{AM::RemoteFsMkdirResult{"d", "s", path, true, "ok", {}}}; }
AM clipboard() { return AM{AM::RemoteClipboard{"d", "s", "text", {}}}; }
AM roots() { return AM{AM::RemoteFsRootsResult{"d", "s", {"/"}, {}}}; }
AM picture() { return AM{AM::RemoteDesktopFrame{"d", "s", 1, 1, "jpeg", "QUFB", {}}}; }
AM started(const std::string& id, const std::string& path, uint64_t total) {
    return AM{AM::FileDownloadStart{"d", "s", id, path, "f", total, {}}};
}
AM chunk(const std::string& id, uint32_t seq, size_t bytes) {
    return AM{AM::FileDownloadChunk{"d", "s", id, seq, base64::encode(std::string(bytes, 'x')), {}}};
}
AM ended(const std::string& id, bool success) { return AM{AM::FileDownloadEnd{"d", "s", id, success, "m", {}}}; }
AM result(std::optional<std::string> id, const std::string& path, size_t bytes, bool success) {
    return AM{AM::FileDownloadResult{"d", "s", std::move(id), path, "f", bytes ? base64::encode(std::string(bytes, 'x')) : "",
                                     success, "m", {}}};
}

// What the helper sends after the daemon handed it `handed`, and what the ledger says of the last message (every
// earlier one passes).
TEST(HelperLedger, AnAnswerPassesOnlyForWhatWasHandedAndADownloadOnlyInStep) {
    struct Case {
        const char* name;
        std::vector<SM> handed;
        std::vector<AM> sent;
        std::optional<std::string_view> refused;  // of the last one sent; none: it passes
    };
    const std::string f = "/f";
    const Case cases[] = {
        {"an upload's result", {upload("a")}, {uploaded("a")}, std::nullopt},
        {"an upload answered twice", {upload("a")}, {uploaded("a"), uploaded("a")}, kAnswersNothingAsked},
        {"two uploads of one name", {upload("a"), upload("a")}, {uploaded("a"), uploaded("a")}, std::nullopt},
        {"an upload nobody asked for", {upload("a")}, {uploaded("b")}, kAnswersNothingAsked},
        {"a listing's result", {listing("/x")}, {listed("/x")}, std::nullopt},
        {"a listing of another folder", {listing("/x")}, {listed("/y")}, kAnswersNothingAsked},
        {"a folder made", {mkdir("/x")}, {made("/x")}, std::nullopt},
        {"a folder answered as a listing", {mkdir("/x")}, {listed("/x")}, kAnswersNothingAsked},
        {"a clipboard asked for", {clipboard_asked()}, {clipboard()}, std::nullopt},
        {"a clipboard asked for once, sent twice", {clipboard_asked()}, {clipboard(), clipboard()}, kAnswersNothingAsked},
        {"a clipboard nobody asked for", {}, {clipboard()}, kAnswersNothingAsked},
        {"the file browser's roots", {}, {roots()}, kAnswersNothingAsked},
        {"a picture", {}, {picture()}, std::nullopt},
        {"a whole download",
         {download(f)},
         {started(kId, f, kChunk + 1), chunk(kId, 0, kChunk), chunk(kId, 1, 1), ended(kId, true),
          result(kId, f, kChunk + 1, true)},
         std::nullopt},
        {"a failed download", {download(f)}, {started(kId, f, 0), ended(kId, false), result(kId, f, 0, false)},
         std::nullopt},
        {"a download past the one-message cap",
         {download(f)},
         {started(kId, f, 1), chunk(kId, 0, 1), ended(kId, true), result(kId, f, 0, false)},
         std::nullopt},
        {"a download nobody asked for", {download(f)}, {started(kId, "/g", 1)}, kAnswersNothingAsked},
        {"a download begun twice", {download(f)}, {started(kId, f, 1), started(kId, f, 1)}, kStreamOutOfStep},
        {"a download begun twice under two ids", {download(f)}, {started(kId, f, 1), started(kOtherId, f, 1)},
         kAnswersNothingAsked},
        {"a download whose id is no id", {download(f)}, {started("x", f, 1)}, kStreamOutOfStep},
        {"a download larger than any", {download(f)}, {started(kId, f, file_transfer::kMaxDownloadBytes + 1)},
         kStreamOutOfStep},
        {"a chunk out of order", {download(f)}, {started(kId, f, 2), chunk(kId, 1, 1)}, kStreamOutOfStep},
        {"a chunk past the size", {download(f)}, {started(kId, f, 2), chunk(kId, 0, 3)}, kStreamOutOfStep},
        {"a chunk larger than a chunk", {download(f)}, {started(kId, f, kChunk + 1), chunk(kId, 0, kChunk + 1)},
         kStreamOutOfStep},
        {"a chunk of another download", {download(f)}, {started(kId, f, 2), chunk(kOtherId, 0, 1)}, kStreamOutOfStep},
        {"a chunk after the end", {download(f)}, {started(kId, f, 2), ended(kId, false), chunk(kId, 0, 1)},
         kStreamOutOfStep},
        {"an end that claims bytes never sent", {download(f)}, {started(kId, f, 2), chunk(kId, 0, 1), ended(kId, true)},
         kStreamOutOfStep},
        {"a result before the end", {download(f)}, {started(kId, f, 0), result(kId, f, 0, false)}, kStreamOutOfStep},
        {"a result without its transfer", {download(f)}, {started(kId, f, 0), ended(kId, false), result({}, f, 0, false)},
         kStreamOutOfStep},
        {"a result that carries other bytes",
         {download(f)},
         {started(kId, f, 1), chunk(kId, 0, 1), ended(kId, true), result(kId, f, 2, true)},
         kStreamOutOfStep},
        {"a download answered twice",
         {download(f)},
         {started(kId, f, 0), ended(kId, false), result(kId, f, 0, false), result(kId, f, 0, false)},
         kStreamOutOfStep},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HelperLedger ledger;
        for (const auto& m : c.handed) ASSERT_TRUE(ledger.handed(m));
        for (size_t i = 0; i + 1 < c.sent.size(); ++i) ASSERT_EQ(ledger.answered(c.sent[i]), std::nullopt) << i;
        EXPECT_EQ(ledger.answered(c.sent.back()), c.refused);
    }
}

// An ended helper's debts, answered in the order they were handed, each as the daemon's own failure of its kind;
// nothing more is taken, and a request refused now says why.
TEST(HelperLedger, WhatAnEndedHelperOwedIsAnsweredFailedWithWhy) {
    HelperLedger ledger;
    for (const auto& m : {upload("a.txt"), download("/begun"), listing("/x"), download("/ended"), mkdir("/y"),
                          download("/asked"), upload("b.txt"), clipboard_asked()})
        ASSERT_TRUE(ledger.handed(m));
    for (const auto& m : {started(kId, "/begun", 10), chunk(kId, 0, 4), started(kOtherId, "/ended", 0),
                          ended(kOtherId, false)})
        ASSERT_EQ(ledger.answered(m), std::nullopt);
    ASSERT_EQ(ledger.answered(uploaded("b.txt")), std::nullopt);

    const auto answers = ledger.close("dev", "helper took none of its session's messages for 15s");
    const std::string why = "the session's helper ended before answering: helper took none of its session's messages for 15s";
    std::vector<std::string> kinds;
    for (const auto& a : answers) kinds.emplace_back(a.tag());
    EXPECT_EQ(kinds, (std::vector<std::string>{"file_transfer_result", "file_download_end", "file_download_result",
                                               "remote_fs_list_result", "file_download_result",
                                               "remote_fs_mkdir_result", "file_download_start", "file_download_end",
                                               "file_download_result"}));
    ASSERT_EQ(answers.size(), kinds.size());
    const auto* up = answers[0].get<AM::FileTransferResult>();
    EXPECT_EQ(up->name, "a.txt");
    EXPECT_EQ(up->transfer_id, std::nullopt);
    EXPECT_EQ(up->device_id, "dev");
    const auto* begun_end = answers[1].get<AM::FileDownloadEnd>();
    EXPECT_EQ(begun_end->transfer_id, kId);
    const auto* begun = answers[2].get<AM::FileDownloadResult>();
    EXPECT_EQ(begun->transfer_id, kId);
    EXPECT_EQ(begun->remote_path, "/begun");
    EXPECT_EQ(begun->name, "f");  // as its start named it
    EXPECT_EQ(answers[4].get<AM::FileDownloadResult>()->transfer_id, kOtherId);
    const auto* fresh_start = answers[6].get<AM::FileDownloadStart>();
    EXPECT_EQ(fresh_start->total_bytes, 0u);
    EXPECT_EQ(fresh_start->name, "asked");
    EXPECT_TRUE(file_transfer::parses_as_uuid(fresh_start->transfer_id));
    EXPECT_EQ(answers[7].get<AM::FileDownloadEnd>()->transfer_id, fresh_start->transfer_id);
    EXPECT_EQ(answers[8].get<AM::FileDownloadResult>()->transfer_id, fresh_start->transfer_id);
    for (const auto& a : answers) {
        if (a.get<AM::FileDownloadStart>()) continue;  // a start says nothing of the outcome
        std::string line;
        ASSERT_TRUE(a.serialize(line).ok());
        EXPECT_NE(line.find(R"("success":false)"), std::string::npos) << line;
        EXPECT_NE(line.find(R"("message":")" + why + R"(")"), std::string::npos) << line;
        EXPECT_EQ(line.find("data_base64\":\"Q"), std::string::npos) << line;
    }

    EXPECT_EQ(ledger.owed(), 0u);
    EXPECT_FALSE(ledger.handed(upload("c.txt")));
    EXPECT_EQ(ledger.refusal(), why);
    EXPECT_TRUE(ledger.close("dev", "again").empty());
    const auto here = failed_answers(download("/late"), "dev", ledger.refusal());
    ASSERT_EQ(here.size(), 3u);
    EXPECT_EQ(here[2].get<AM::FileDownloadResult>()->message, why);
    EXPECT_TRUE(failed_answers(clipboard_asked(), "dev", why).empty());
}

// A server that keeps handing requests to a helper that answers none: past the bound the daemon answers them.
TEST(HelperLedger, OwedRequestsAreBounded) {
    HelperLedger ledger;
    for (size_t i = 0; i < kMaxOwedRequests; ++i) ASSERT_TRUE(ledger.handed(listing("/x"))) << i;
    EXPECT_FALSE(ledger.handed(listing("/x")));
    EXPECT_EQ(ledger.refusal(), "too many requests are waiting for the session's helper (1024 at most)");
    EXPECT_TRUE(ledger.handed(clipboard_asked()));  // no debt of its own
    ASSERT_EQ(ledger.answered(listed("/x")), std::nullopt);
    EXPECT_TRUE(ledger.handed(listing("/x")));

    HelperLedger long_paths;
    const std::string path(64 * 1024, 'p');
    size_t taken = 0;
    while (long_paths.handed(mkdir(path))) ++taken;
    EXPECT_LT(taken, kMaxOwedBytes / path.size() + 1);
    EXPECT_GE(taken, kMaxOwedBytes / path.size() - 1);
}

// Each kind's longest line: pictures by the largest size the session was asked for (a smaller one later does not
// shrink it), the others by what the kind carries.
TEST(HelperLedger, LinesAreBoundedByWhatTheirKindNeedsAtTheSessionsSize) {
    const SM relayed{SM::RemoteDesktopRelayRequest{"s", 320, 180, 15, std::nullopt, std::nullopt, std::nullopt, {}}};
    SM::RemoteDesktopWebCodecsRequest coded_request;
    coded_request.session_id = "s";
    coded_request.target_width = 1280;
    coded_request.target_height = 720;
    const SM coded{coded_request};
    SM::RemoteDesktopControl control;
    control.session_id = "s";
    control.target_width = 1920;
    control.target_height = 1080;
    SM::RemoteDesktopControl smaller = control;
    smaller.target_width = 640;
    smaller.target_height = 360;
    SM::RemoteDesktopControl huge = control;
    huge.target_width = 100000;
    huge.target_height = 100000;

    struct Case {
        const char* name;
        std::optional<SM> start;
        std::vector<SM> controls;
        std::string_view kind;
        size_t limit;
    };
    const Case cases[] = {
        {"a relayed picture", relayed, {}, "remote_desktop_frame", picture_line_limit(320, 180)},
        {"after a larger size was asked", relayed, {SM{control}}, "remote_desktop_frame",
         picture_line_limit(1920, 1080)},
        {"and a smaller one", relayed, {SM{control}, SM{smaller}}, "remote_desktop_frame",
         picture_line_limit(1920, 1080)},
        {"a size beyond the relay's", relayed, {SM{huge}}, "remote_desktop_frame", picture_line_limit(3840, 2160)},
        {"video from a relayed session", relayed, {}, "remote_desktop_video_chunk", kMaxHelperNoticeLine},
        {"encoded video", coded, {}, "remote_desktop_video_chunk", video_line_limit(1280, 720)},
        {"a size beyond any display", coded, {SM{huge}}, "remote_desktop_video_chunk", video_line_limit(7680, 4320)},
        {"a picture from a video session", coded, {}, "remote_desktop_frame", kMaxHelperNoticeLine},
        {"a WebRTC session's picture", std::nullopt, {}, "remote_desktop_frame", kMaxHelperNoticeLine},
        {"a clipboard", relayed, {}, "remote_clipboard", kMaxClipboardLineText + kMaxHelperNoticeLine},
        {"a chunk", relayed, {}, "file_download_chunk", 65536 + kMaxHelperNoticeLine},
        {"a one-message download", relayed, {}, "file_download_result", 5592408 + kMaxHelperNoticeLine},
        {"a listing", relayed, {}, "remote_fs_list_result", (16u << 20) + kMaxHelperNoticeLine},
        {"an answer", relayed, {}, "remote_desktop_answer", kMaxHelperNoticeLine},
        {"a kind of no helper's", relayed, {}, "script_result", kMaxHelperNoticeLine},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ledger = c.start ? std::make_unique<HelperLedger>(*c.start) : std::make_unique<HelperLedger>();
        for (const auto& m : c.controls) ASSERT_TRUE(ledger->handed(m));
        EXPECT_EQ(ledger->line_limit(c.kind), c.limit);
        EXPECT_LE(c.limit, kMaxHelperLineToDaemon);
    }
    // A 320x180 picture's bound, worked out: 3 bytes a pixel and 2048, in base64, and the room.
    EXPECT_EQ(picture_line_limit(320, 180), 233132u + 65536u);
}

}  // namespace
}  // namespace tarq::remote_helper
