// The WebRTC transport's GStreamer footing: the one GLib main-loop thread of the process, and GStreamer's log lines
// forwarded into our logger with credentials scrubbed out: WARN and above unless the filter names their target
// (tarq_agent::gstreamer=debug), but for the warnings every healthy session gives, which are DEBUG, and one that
// repeats at most once a second, counting what it held back.
//
//   auto& loop = webrtc::glib_loop();            // starts GStreamer and the loop thread on first use
//   loop.invoke([] { /* runs on the loop thread */ });
//   webrtc::SecretScrubber::instance().add(turn_password);   // never appears in a forwarded line
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/logging.hpp"
#include "remote_desktop/webrtc_signalling.hpp"
#include "tarq/error.hpp"

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GstElement GstElement;

namespace tarq::webrtc {

inline constexpr std::string_view kLogTarget = "tarq_agent::webrtc";
inline constexpr std::string_view kGstreamerLogTarget = "tarq_agent::gstreamer";
// The least time between two lines of one repeated GStreamer or GLib message; the next says how many it held back.
inline constexpr std::chrono::seconds kLibraryRepeatInterval{1};

// Texts that must never reach a log line (ICE credentials while their session lives). Registration is counted, so two
// sessions sharing one credential keep it scrubbed until both are gone.
class SecretScrubber {
public:
    static SecretScrubber& instance();
    void add(std::string secret);
    void remove(const std::string& secret);
    // `text` with the user information of every URI ("scheme://user:pass@host" -> "scheme://***@host") and every
    // registered secret replaced by "***".
    std::string scrub(std::string_view text) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> secrets_;
};

// Keeps a set of secrets registered for as long as it lives.
class ScopedSecrets {
public:
    explicit ScopedSecrets(std::vector<std::string> secrets);
    ~ScopedSecrets();
    ScopedSecrets(const ScopedSecrets&) = delete;
    ScopedSecrets& operator=(const ScopedSecrets&) = delete;

private:
    std::vector<std::string> secrets_;
};

// The level GStreamer is asked to produce for the most verbose of its lines let through (GStreamer's own levels beyond
// debug are per-buffer and never wanted).
int gst_threshold_for(logging::Level level);

// The process's GLib main loop, on a thread of its own with a context of its own. Bus watches and other GLib sources
// of the WebRTC sessions attach to `context()`; nothing of ours blocks on it.
class GlibLoop {
public:
    GlibLoop();
    ~GlibLoop();
    GlibLoop(const GlibLoop&) = delete;
    GlibLoop& operator=(const GlibLoop&) = delete;

    GMainContext* context() const { return context_; }
    // Queues `fn` to run on the loop thread (never inline on the caller's).
    void invoke(std::function<void()> fn);
    std::thread::id thread_id() const { return thread_.get_id(); }

private:
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
};

// Sets a webrtcbin's STUN and TURN servers and switches off libnice's UPnP discovery, which would otherwise send
// multicast onto the customer's network. Call before the element leaves the NULL state.
Status configure_ice(GstElement* webrtcbin, const WebrtcbinIceServers& servers);

// Initialises GStreamer once (with log forwarding installed first) and returns the process's loop, started on first use.
GlibLoop& glib_loop();

}  // namespace tarq::webrtc
