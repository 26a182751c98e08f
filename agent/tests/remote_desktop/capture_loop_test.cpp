// What the three transports' capture loops share, on its own: opening the capture, the display switch and its window
// on a clock the test moves, the encoder settings of two sizes, and how a loop thread's end is reported.
#include "remote_desktop/capture_loop.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "logging/logbuf.hpp"
#include "scripted_backend.hpp"
#include "testing/test_logging.hpp"

namespace tarq::capture_loop {
namespace {

using namespace std::chrono_literals;
using testing_rd::display;
using runtime::ThreadEnd;
using testing_rd::ScriptedBackend;

// Most cases here feed a scripted back-end or a list of outcomes to one piece of the capture loop
// and compare what it returns, and often what it logs. Log checks take a mark first and then read
// only the lines added after it, since the ring is shared by all tests. Display switches run on a
// clock held in a variable, so seconds of retrying pass without waiting. The last tests follow
// send outcomes into the pause between pictures and into requests for key frames.
size_t log_mark() { return logbuf::log_ring().entries().size(); }
// Returns the lines logged since the mark that contain the text, so the caller can check both
// presence and number.
std::vector<std::string> lines_with(size_t from, std::string_view text) {
    auto entries = logbuf::log_ring().entries();
    std::vector<std::string> out;
    for (size_t i = from; i < entries.size(); ++i)
        if (entries[i].line.find(text) != std::string::npos) out.push_back(entries[i].line);
    return out;
}

// The first text is put in front of an opening error; the second is the whole error when the list
// of displays is empty.
constexpr OpenTexts kOpen{"opening capture backend for a test", "no displays available for a test"};

// The reason for an empty list is appended after a colon when the back-end has one. An empty
// opening text adds no prefix, so the back-end's own error stands alone.
TEST(OpenCapture, GivesTheDisplaysOrSaysWhyThereAreNone) {
    struct Case {
        std::string name;
        std::vector<DisplayInfo> list;
        std::optional<std::string> reason;
        bool open_fails;
        OpenTexts texts;
        std::optional<std::string> error;  // none: opened
    };
    const std::vector<Case> cases = {
        {"two displays", {display(1, 1280, 720), display(2, 640, 480)}, std::nullopt, false, kOpen, std::nullopt},
        {"none", {}, std::nullopt, false, kOpen, "no displays available for a test"},
        {"none, with a reason", {}, "Screen Recording permission not granted", false, kOpen,
         "no displays available for a test: Screen Recording permission not granted"},
        {"no opening", {}, std::nullopt, true, kOpen, "opening capture backend for a test: framework gone"},
        {"no opening, no context", {}, std::nullopt, true, OpenTexts{{}, "no displays"}, "framework gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh back-end, or an error in its place; the kind of back-end asked
        // for is ignored.
        BackendOpener open = [&c](std::optional<LinuxCaptureBackend>)
            -> Result<std::unique_ptr<codec::CaptureBackend>> {
            if (c.open_fails) return Error("framework gone");
            auto b = std::make_unique<ScriptedBackend>();
            b->list = c.list;
            b->reason = c.reason;
            return std::unique_ptr<codec::CaptureBackend>(std::move(b));
        };
        auto opened = open_capture(open, std::nullopt, c.texts);
        if (c.error) {
            ASSERT_FALSE(opened.ok());
            EXPECT_EQ(opened.error().chain_text(), *c.error);
            continue;
        }
        ASSERT_TRUE(opened.ok()) << opened.error().chain_text();
        ASSERT_TRUE(opened->backend);
        EXPECT_EQ(opened->displays.size(), c.list.size());
        // The back-end's order is kept, so its first display is still in front.
        EXPECT_EQ(opened->displays.front().id, 1u);
    }
}

// The first display is the fallback: a select that answers false or fails leaves the start on
// display 1 with a warning, and the session goes on.
TEST(StartDisplay, IsTheRequestedOneOnlyWhenTheCaptureMovesThere) {
    testing::install_test_logging("debug");
    const StartTexts texts{"tarq_agent::test", "select failed at start", "not found at start"};
    struct Case {
        std::string name;
        std::optional<uint32_t> requested;
        std::function<Result<bool>(uint32_t)> answer;
        uint32_t started_on;
        // Zero where nothing, or the display already first, was asked for: the back-end must not
        // be bothered then.
        size_t selects;
        std::string_view warning;  // empty: none
    };
    const std::vector<Case> cases = {
        {"none asked", std::nullopt, nullptr, 1, 0, {}},
        {"the first asked", 1u, nullptr, 1, 0, {}},
        {"another asked", 2u, [](uint32_t) -> Result<bool> { return true; }, 2, 1, {}},
        {"unknown", 7u, [](uint32_t) -> Result<bool> { return false; }, 1, 1, texts.not_found},
        {"refused", 2u, [](uint32_t) -> Result<bool> { return Error("busy"); }, 1, 1, texts.select_failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedBackend backend;
        backend.list = {display(1, 1280, 720), display(2, 640, 480)};
        if (c.answer) backend.on_select = c.answer;
        const size_t mark = log_mark();
        const DisplayInfo chosen = start_display(backend, backend.list, c.requested, texts, "s-1");
        EXPECT_EQ(chosen.id, c.started_on);
        EXPECT_EQ(backend.selects.size(), c.selects);
        // Both warnings are counted in every case, so the wrong one fails the test just as a
        // missing one does. An empty expected text matches neither and demands zero of each.
        for (auto text : {texts.select_failed, texts.not_found})
            EXPECT_EQ(lines_with(mark, text).size(), text == c.warning ? 1u : 0u) << text;
    }
}

// A display switch on a clock the test moves: each step is one pass of a loop at `at` ms, optionally with a new
// selection, and the back-end answers the attempts with `answers` in turn.
struct Step {
    int at;
    std::optional<uint32_t> select;
    enum Want { nothing, moved, gave_up } want = nothing;
};

// The time of an attempt is the moment it began, counted in milliseconds from the start of the
// run.
struct SwitchRun {
    std::vector<std::pair<int, uint32_t>> attempts;  // when, which display
    std::vector<Step::Want> outcomes;
    size_t gave_up_lines = 0;
};

// Plays the steps through one DisplaySwitch and records attempts, outcomes and log lines. A
// non-zero attempt_takes_ms moves the clock on while the back-end is answering, as a hanging call
// would.
SwitchRun run_switch(const std::vector<Step>& steps, std::function<Result<bool>(uint32_t)> answer,
                     int attempt_takes_ms = 0) {
    testing::install_test_logging("debug");
    const SwitchTexts texts{"tarq_agent::test", "switch failed; will retry", "switch given up"};
    // The clock is one shared value that both the switch and the back-end's answer see. It starts
    // an hour past zero, so the start of the run differs from a default time point.
    auto now = std::make_shared<Clock::time_point>(Clock::time_point{} + 1h);
    const auto origin = *now;
    ScriptedBackend backend;
    backend.list = {display(1, 1280, 720), display(2, 640, 480), display(3, 320, 240)};
    SwitchRun run;
    backend.on_select = [&](uint32_t id) {
        // Recorded before the clock moves on, so a slow attempt is still listed under its starting
        // time.
        run.attempts.emplace_back(static_cast<int>((*now - origin) / 1ms), id);
        *now += std::chrono::milliseconds(attempt_takes_ms);
        return answer(id);
    };
    LatestValue<uint32_t> selection;
    DisplaySwitch switcher(texts, "s-1", LoopTimings{}, [now] { return *now; });
    const size_t mark = log_mark();
    // The clock never runs backwards: after an attempt that took 7000 ms from 0, a step at 400
    // would still see 7000.
    for (const auto& step : steps) {
        *now = std::max(*now, origin + std::chrono::milliseconds(step.at));
        if (step.select) selection.put(*step.select);
        auto outcome = switcher.step(&selection, backend);
        run.outcomes.push_back(std::holds_alternative<DisplaySwitch::Moved>(outcome)    ? Step::moved
                               : std::holds_alternative<DisplaySwitch::GaveUp>(outcome) ? Step::gave_up
                                                                                        : Step::nothing);
    }
    run.gave_up_lines = lines_with(mark, texts.given_up).size();
    return run;
}

// Keeps each expected outcome beside its step, where it is easy to check against the time.
std::vector<Step::Want> wanted(const std::vector<Step>& steps) {
    std::vector<Step::Want> out;
    for (const auto& s : steps) out.push_back(s.want);
    return out;
}

TEST(DisplaySwitch, FailingAttemptsAreRetriedThroughTheWindowThenGivenUpOnce) {
    auto failing = [](uint32_t) -> Result<bool> { return Error("display asleep"); };
    // Passes every 100 ms: attempts at most one a pass and 300 ms apart; the first failure at or after 6 s gives up.
    std::vector<Step> steps{{0, 2u}};
    // The passes go on to 6500, which shows that nothing is attempted or reported again after the
    // switch was given up.
    for (int at = 100; at <= 6500; at += 100)
        steps.push_back({at, std::nullopt, at == 6000 ? Step::gave_up : Step::nothing});
    auto run = run_switch(steps, failing);
    EXPECT_EQ(run.outcomes, wanted(steps));
    EXPECT_EQ(run.gave_up_lines, 1u);
    ASSERT_EQ(run.attempts.size(), 21u);  // 0, 300, ..., 6000
    // With passes 100 ms apart every third one is due: attempt 20, counted from 0, falls on 6000.
    for (size_t i = 0; i < run.attempts.size(); ++i) EXPECT_EQ(run.attempts[i].first, static_cast<int>(i) * 300);
}

TEST(DisplaySwitch, ANewerSelectionReplacesThePendingOneWithAWindowOfItsOwn) {
    auto failing = [](uint32_t) -> Result<bool> { return Error("display asleep"); };
    // The second selection's window runs from 5000 to 11000. The failure at 6000, when the first
    // window would have ended, therefore gives nothing up, the one at 10800 is still inside, and
    // the one at 11100 ends the switch.
    std::vector<Step> steps{{0, 2u}, {5000, 3u}, {6000}, {6300}, {10800}, {11100, std::nullopt, Step::gave_up},
                            {11400}};
    auto run = run_switch(steps, failing);
    EXPECT_EQ(run.outcomes, wanted(steps));
    EXPECT_EQ(run.gave_up_lines, 1u);
    ASSERT_FALSE(run.attempts.empty());
    EXPECT_EQ(run.attempts.back(), (std::pair<int, uint32_t>{11100, 3u}));
    EXPECT_EQ(run.attempts[1], (std::pair<int, uint32_t>{5000, 3u}));  // at once, not at the old one's retry time
}

// An answer of false also finishes the switch, but with no outcome for the loop to act on.
TEST(DisplaySwitch, TheCaptureMovingOrStayingEndsTheSwitch) {
    struct Case {
        std::string name;
        std::function<Result<bool>(uint32_t)> answer;
        Step::Want want;
    };
    for (const auto& c : {Case{"moved", [](uint32_t) -> Result<bool> { return true; }, Step::moved},
                          Case{"stayed", [](uint32_t) -> Result<bool> { return false; }, Step::nothing}}) {
        SCOPED_TRACE(c.name);
        // The later passes lie beyond the 300 ms retry gap, so a switch still pending would be
        // attempted again.
        std::vector<Step> steps{{0, 2u, c.want}, {400}, {1000}};
        auto run = run_switch(steps, c.answer);
        EXPECT_EQ(run.outcomes, wanted(steps));
        EXPECT_EQ(run.attempts.size(), 1u) << "a finished switch is not attempted again";
    }
}

TEST(DisplaySwitch, AnAttemptIsJudgedByWhenItAnswered) {
    auto failing = [](uint32_t) -> Result<bool> { return Error("framework timed out"); };
    // An attempt that hangs in the framework for 7 s fails after the window's end: given up at once.
    std::vector<Step> steps{{0, 2u, Step::gave_up}, {8000}};
    auto run = run_switch(steps, failing, 7000);
    EXPECT_EQ(run.outcomes, wanted(steps));
    EXPECT_EQ(run.attempts.size(), 1u);
}

// The two sizes of an encoder are of different kinds and land where they belong; the bitrate follows the encode size.
TEST(EncoderConfig, TakesTheEncodeAndTheCaptureSizeApart) {
    struct Case {
        VideoCodec codec;
        FrameSize encode, capture;
        uint32_t bitrate;
    };
    // The first two cases show which size sets the bitrate: encoding at 1728 × 1080 gets 2000
    // although its capture is 2880 × 1800, while encoding at 1920 × 1080 gets 4000. Four of the
    // five cases use different sizes, so swapped fields would be noticed.
    for (const auto& c : {Case{VideoCodec::H264Software, {1728, 1080}, {2880, 1800}, 2000},
                          Case{VideoCodec::H264Software, {1920, 1080}, {3840, 2160}, 4000},
                          Case{VideoCodec::H264Hardware, {1280, 720}, {1920, 1080}, 1500},
                          Case{VideoCodec::H265Hardware, {2560, 1440}, {2560, 1440}, 1500},
                          Case{VideoCodec::Av1, {640, 360}, {1280, 720}, 1200}}) {
        const auto cfg = encoder_config(c.codec, c.encode, c.capture, 30);
        EXPECT_EQ(cfg.codec, c.codec);
        EXPECT_EQ((FrameSize{cfg.width, cfg.height}), c.encode);
        EXPECT_EQ((FrameSize{cfg.capture_width, cfg.capture_height}), c.capture);
        EXPECT_EQ(cfg.fps, 30u);
        EXPECT_EQ(cfg.bitrate_kbps, c.bitrate) << c.encode.width << "x" << c.encode.height;
    }
}

// Only a panic becomes an error for the caller. A thread that never ran is logged, yet its status
// is still ok.
TEST(ThreadEnd, AnEndIsReportedAsTheLoopSaysIt) {
    testing::install_test_logging("debug");
    const ThreadTexts texts{"tarq_agent::test", "test encode thread panicked", "test encode thread join error"};
    struct Case {
        std::string name;
        ThreadEnd end;
        std::optional<std::string> error;
        std::string_view line;
    };
    const std::vector<Case> cases = {
        {"finished", ThreadEnd{}, std::nullopt, {}},
        {"panicked", ThreadEnd{"encoder blew up", std::nullopt}, "test encode thread panicked: encoder blew up",
         texts.panicked},
        {"never ran", ThreadEnd{std::nullopt, "task was cancelled"}, std::nullopt, texts.join_error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t mark = log_mark();
        Status reported = report_thread_end(c.end, texts, "s-1");
        EXPECT_EQ(reported.ok(), !c.error);
        if (c.error && !reported.ok()) {
            EXPECT_EQ(reported.error().chain_text(), *c.error);
        }
        // A clean end must log neither text, and a failed one exactly its own.
        for (auto text : {texts.panicked, texts.join_error})
            EXPECT_EQ(lines_with(mark, text).size(), text == c.line ? 1u : 0u) << text;
    }
}

TEST(LinkPace, SlowsDownWhilePicturesAreReplacedAndComesBackAsTheyLeave) {
    using bounded_queue::Outcome;
    // The interval given here is the floor. A held-up picture doubles the pause and one that gets
    // through shortens it by an eighth, so the pace drops fast and recovers gently.
    LinkPace pace(33ms);
    pace.sent(Outcome::queued);
    EXPECT_EQ(pace.interval(), 33ms);  // never faster than the session asked
    pace.sent(Outcome::replaced);
    EXPECT_EQ(pace.interval(), 66ms);
    pace.sent(Outcome::dropped);
    EXPECT_EQ(pace.interval(), 132ms);
    // Doubling from 132 passes the cap on the third step (264, 528, 1056); the remaining calls
    // show that it holds.
    for (int i = 0; i < 10; ++i) pace.sent(Outcome::replaced);
    EXPECT_EQ(pace.interval(), LinkPace::kSlowestInterval);
    pace.sent(Outcome::queued);
    EXPECT_EQ(pace.interval(), 875ms);  // an eighth shorter
    // About 25 steps bring 875 down to 33, and the others must not take it any lower.
    for (int i = 0; i < 40; ++i) pace.sent(Outcome::queued);
    EXPECT_EQ(pace.interval(), 33ms);
    pace.sent(Outcome::closed);  // says nothing of the link
    EXPECT_EQ(pace.interval(), 33ms);
}

TEST(LinkPace, ANewRateIsTheFloorAtOnceAndTheSlowestStaysAboveIt) {
    using bounded_queue::Outcome;
    LinkPace pace(33ms);
    // A slower target takes effect immediately, with no picture having to be sent first.
    pace.set_target(200ms);
    EXPECT_EQ(pace.interval(), 200ms);
    pace.set_target(2000ms);  // a session asking for less than one picture a second
    // The target is already slower than the cap, so a held-up picture neither doubles the pause to
    // 4000 nor pulls it back to the cap.
    pace.sent(Outcome::replaced);
    EXPECT_EQ(pace.interval(), 2000ms);
    pace.set_target(100ms);
    EXPECT_EQ(pace.interval(), 2000ms);  // the link decides how soon it comes back
    // From 2000, some 23 shortenings by an eighth reach 100, so 40 are enough to arrive at the new
    // floor and stay there.
    for (int i = 0; i < 40; ++i) pace.sent(Outcome::queued);
    EXPECT_EQ(pace.interval(), 100ms);
}

TEST(LinkFeedback, AsksForOneKeyFrameEachTimeTheStreamStartsSkipping) {
    using bounded_queue::Outcome;
    LinkFeedback link;
    // The second argument says whether the picture was a key frame.
    link.tell(Outcome::queued, true);
    link.tell(Outcome::queued, false);
    auto news = link.take();
    EXPECT_EQ(news.passed, 2u);
    EXPECT_EQ(news.held_up, 0u);
    EXPECT_FALSE(news.key_frame);

    // The first loss starts the skipping and asks for a key frame. The request is made once per
    // stretch of skipping, even when take() has collected it and more pictures are lost.
    link.tell(Outcome::dropped, false);
    link.tell(Outcome::dropped, false);  // still skipping: no second request
    news = link.take();
    EXPECT_EQ(news.held_up, 2u);
    EXPECT_TRUE(news.key_frame);
    link.tell(Outcome::dropped, false);
    EXPECT_FALSE(link.take().key_frame);

    // A key frame that replaces a waiting picture counts as held up and still ends the skipping,
    // so the next loss is a new stretch with a request of its own. That makes two held up and one
    // request.
    link.tell(Outcome::replaced, true);  // the key frame came: the stream goes on
    link.tell(Outcome::dropped, false);  // and starts skipping again
    news = link.take();
    EXPECT_EQ(news.held_up, 2u);
    EXPECT_TRUE(news.key_frame);
    EXPECT_EQ(link.take().held_up, 0u);  // taken once
}

TEST(LinkFeedback, APassThatSawPicturesHeldUpSlowsThePace) {
    using bounded_queue::Outcome;
    LinkPace pace(50ms);
    // One held-up picture outweighs the three that passed, so the pause doubles from 50 to 100.
    LinkFeedback::apply({.held_up = 1, .passed = 3, .key_frame = false}, pace);
    EXPECT_EQ(pace.interval(), 100ms);
    // An eighth of 100 in whole milliseconds is 12, which leaves 88.
    LinkFeedback::apply({.held_up = 0, .passed = 1, .key_frame = false}, pace);
    EXPECT_EQ(pace.interval(), 88ms);
    LinkFeedback::apply({}, pace);  // nothing sent: nothing learnt
    EXPECT_EQ(pace.interval(), 88ms);
}

}  // namespace
}  // namespace tarq::capture_loop
