#include "remote_desktop/webrtc_glib.hpp"

#include <gmock/gmock.h>
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

#include "logging/log_filter.hpp"
#include "logging/log_pipeline.hpp"
#include "testing/test_logging.hpp"

// GLib and GStreamer keep process-lifetime allocations (type system, registry) that are never freed by design.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\nleak:libgstreamer-1.0.so\n"; }

namespace tarq::webrtc {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(SecretScrubberTest, HidesUriUserInfoAndRegisteredSecrets) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"turn://alice:s3cret@127.0.0.1:3478", "turn://***@127.0.0.1:3478"},
        {"uri turns://bob:p%40ss@relay.example:5349?transport=tcp done",
         "uri turns://***@relay.example:5349?transport=tcp done"},
        {"two: turn://a:b@h1 and stun://h2:19302", "two: turn://***@h1 and stun://h2:19302"},
        {"unencoded at-sign turn://u:p@ss@h3/x", "unencoded at-sign turn://***@h3/x"},
        {"://no scheme and stun:127.0.0.1:3478", "://no scheme and stun:127.0.0.1:3478"},
    };
    for (const auto& c : cases) EXPECT_EQ(SecretScrubber::instance().scrub(c.in), c.out) << c.in;

    {
        ScopedSecrets secrets({"hunter2", ""});
        ScopedSecrets again({"hunter2"});
        EXPECT_EQ(SecretScrubber::instance().scrub("password=hunter2;hunter2"), "password=***;***");
    }
    EXPECT_EQ(SecretScrubber::instance().scrub("hunter2"), "hunter2");  // released with its last session
}

TEST(GlibLoopTest, RunsJobsInOrderOnItsOwnThreadAndDispatchesBusWatches) {
    auto& loop = glib_loop();
    EXPECT_EQ(&loop, &glib_loop());

    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::promise<void> done;
    for (int i = 0; i < 3; ++i) {
        loop.invoke([&, i] {
            std::lock_guard lock(mutex);
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
            if (i == 2) done.set_value();
        });
    }
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    for (auto id : threads) EXPECT_EQ(id, loop.thread_id());
    EXPECT_NE(loop.thread_id(), std::this_thread::get_id());

    // A pipeline's bus watch on the loop's context sees the end of the stream.
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch("fakesrc num-buffers=3 ! fakesink", &error);
    ASSERT_NE(pipeline, nullptr) << (error != nullptr ? error->message : "");
    std::promise<void> eos;
    GstBus* bus = gst_element_get_bus(pipeline);
    std::promise<void> watching;
    loop.invoke([&] {  // on the loop thread, whose default context is the loop's
        gst_bus_add_watch(
            bus,
            [](GstBus*, GstMessage* message, gpointer p) -> gboolean {
                if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_EOS) return G_SOURCE_CONTINUE;
                static_cast<std::promise<void>*>(p)->set_value();
                return G_SOURCE_REMOVE;
            },
            &eos);
        watching.set_value();
    });
    watching.get_future().wait();
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    EXPECT_EQ(eos.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(pipeline);
}

TEST(GlibLoopTest, WebrtcbinAndItsLibraryAreAvailable) {
    glib_loop();
    GstElement* webrtcbin = gst_element_factory_make("webrtcbin", nullptr);
    ASSERT_NE(webrtcbin, nullptr);
    gst_object_unref(webrtcbin);
    EXPECT_STREQ(gst_webrtc_sdp_type_to_string(GST_WEBRTC_SDP_TYPE_ANSWER), "answer");
}

TEST(ConfigureIceTest, SetsServersAndSwitchesOffUpnp) {
    glib_loop();
    GstElement* webrtcbin = gst_element_factory_make("webrtcbin", nullptr);
    ASSERT_NE(webrtcbin, nullptr);
    WebrtcbinIceServers servers{"stun://127.0.0.1:3478", {"turn://u:p%40ss@127.0.0.1:3478?transport=udp"}};
    auto status = configure_ice(webrtcbin, servers);
    ASSERT_TRUE(status.ok()) << status.error().chain_text();

    gchar* stun = nullptr;
    g_object_get(webrtcbin, "stun-server", &stun, nullptr);
    EXPECT_STREQ(stun, "stun://127.0.0.1:3478");
    g_free(stun);
    GObject* ice = nullptr;
    g_object_get(webrtcbin, "ice-agent", &ice, nullptr);
    GObject* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    gboolean upnp = TRUE;
    g_object_get(agent, "upnp", &upnp, nullptr);
    EXPECT_FALSE(upnp);
    g_object_unref(agent);
    g_object_unref(ice);

    auto refused = configure_ice(webrtcbin, {std::nullopt, {"turn://no-credentials-host"}});
    ASSERT_FALSE(refused.ok());
    gst_object_unref(webrtcbin);
}

// The filter of these tests: INFO for every target, none named.
void install_info_logging() { testing::install_test_logging("info"); }

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

TEST(GstreamerLogTest, LinesAreForwardedWithCredentialsScrubbed) {
    install_info_logging();
    glib_loop();
    GST_DEBUG_CATEGORY_STATIC(test_category);
    GST_DEBUG_CATEGORY_INIT(test_category, "tarqtest", 0, "test");
    gst_debug_category_set_threshold(test_category, GST_LEVEL_WARNING);
    ScopedSecrets secrets({"bare-secret"});

    ::testing::internal::CaptureStdout();
    GST_CAT_WARNING(test_category, "adding turn://user:pa55@127.0.0.1:3478 with bare-secret");
    GST_CAT_DEBUG(test_category, "filtered out");
    auto logged = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(logged, HasSubstr("WARN gstreamer"));
    EXPECT_THAT(logged, HasSubstr("category=\"tarqtest\""));
    EXPECT_THAT(logged, HasSubstr("turn://***@127.0.0.1:3478 with ***"));
    EXPECT_THAT(logged, Not(HasSubstr("pa55")));
    EXPECT_THAT(logged, Not(HasSubstr("bare-secret")));
    EXPECT_THAT(logged, Not(HasSubstr("filtered out")));
}

// A line per packet, as rtpsession's warning of a pipeline without latency was, reaches the log about once a second,
// and GStreamer's progress reports stay out under a filter that does not name its target, though it admits INFO.
TEST(GstreamerLogTest, ARepeatedLineIsLimitedAndInfoStaysOutUnlessAskedFor) {
    install_info_logging();
    glib_loop();
    GST_DEBUG_CATEGORY_STATIC(repeat_category);
    GST_DEBUG_CATEGORY_INIT(repeat_category, "tarqrepeat", 0, "test");
    gst_debug_category_set_threshold(repeat_category, GST_LEVEL_INFO);

    ::testing::internal::CaptureStdout();
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) GST_CAT_WARNING(repeat_category, "packet %d without latency", i);
    const auto took = std::chrono::steady_clock::now() - began;
    GST_CAT_INFO(repeat_category, "progress report");
    auto logged = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(logged, HasSubstr("text=\"packet 0 without latency\""));
    // One line, and at most one more a second (the timer's line of the held back among them).
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(took).count();
    EXPECT_LE(count_of(logged, "without latency"), static_cast<size_t>(2 + 2 * seconds)) << logged;
    EXPECT_THAT(logged, Not(HasSubstr("progress report")));
}

TEST(GstreamerLogTest, ThresholdFollowsTheFilterAndStopsAtDebug) {
    EXPECT_EQ(gst_threshold_for(logging::Level::error), GST_LEVEL_ERROR);
    EXPECT_EQ(gst_threshold_for(logging::Level::warn), GST_LEVEL_WARNING);
    EXPECT_EQ(gst_threshold_for(logging::Level::info), GST_LEVEL_INFO);
    EXPECT_EQ(gst_threshold_for(logging::Level::trace), GST_LEVEL_DEBUG);
}

}  // namespace
}  // namespace tarq::webrtc
