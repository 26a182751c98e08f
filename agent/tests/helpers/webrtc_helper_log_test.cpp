// What a streaming WebRTC session leaves in the helpers' log (TARQ_ROOT/tmp/tarq-helper.log) under the shipped log
// filter: the real remote-helper role started by `tarq-agent run`, streaming to a real viewer on 127.0.0.1.
#include <gtest/gtest.h>

#include "logging/log_filter.hpp"
#include "webrtc_viewer_fixture.hpp"

// The viewers' GLib and GStreamer.
extern "C" const char* __lsan_default_suppressions() { return tarq::testing::kGStreamerLeaks; }

namespace tarq {
namespace {

using namespace std::chrono_literals;

// Three seconds of the session's 15 pictures a second: a flood of a line per packet shows as hundreds of lines.
constexpr size_t kPicturesStreamed = 45;

class WebRtcHelperLog : public testing::WebRtcViewingDaemon {
protected:
    WebRtcHelperLog() : WebRtcViewingDaemon(std::string(logging::kDefaultFilter)) {}
};

TEST_F(WebRtcHelperLog, AStreamingSessionLeavesNoGStreamerChatterInTheHelpersLog) {
    ask(first, "quiet");
    ASSERT_TRUE(streams(first, "quiet", kPicturesStreamed)) << "the viewer got no stream" << trace();
    const std::string log = testing::read_file(sandbox.rooted(paths::kHelperLog));
    // Each packet of a pipeline whose latency was never configured: rtpsession's warning.
    EXPECT_EQ(testing::count_of(log, "without knowing configured latency"), 0u) << trace();
    // GStreamer's own progress reports stay out unless the filter names its target.
    EXPECT_EQ(testing::count_of(log, "INFO gstreamer "), 0u) << trace();
    EXPECT_EQ(testing::count_of(log, "INFO glib "), 0u) << trace();
    // Nor its warning at every session's start: webrtcbin's own latency step, no fault of the session.
    EXPECT_EQ(testing::count_of(log, "did not really configure latency"), 0u) << trace();
}

}  // namespace
}  // namespace tarq
