#include "remote_desktop/webrtc_glib.hpp"

#include <gst/gst.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "remote_desktop/repeat_limiter.hpp"

namespace tarq::webrtc {

SecretScrubber& SecretScrubber::instance() {
    static SecretScrubber scrubber;
    return scrubber;
}

void SecretScrubber::add(std::string secret) {
    if (secret.empty()) return;
    std::lock_guard lock(mutex_);
    secrets_.push_back(std::move(secret));
}

void SecretScrubber::remove(const std::string& secret) {
    std::lock_guard lock(mutex_);
    auto it = std::find(secrets_.begin(), secrets_.end(), secret);
    if (it != secrets_.end()) secrets_.erase(it);
}

namespace {

void replace_all(std::string& text, std::string_view what, std::string_view with) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

bool scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

// "scheme://user:pass@host" -> "scheme://***@host": the user information ends at the last '@' before the authority's
// end, so a password holding '@' (when not percent-encoded) is hidden whole.
std::string scrub_uri_userinfo(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t sep = text.find("://", i);
        if (sep == std::string_view::npos || sep == 0 || !scheme_char(text[sep - 1])) {
            size_t upto = sep == std::string_view::npos ? text.size() : sep + 3;
            out.append(text.substr(i, upto - i));
            i = upto;
            continue;
        }
        out.append(text.substr(i, sep + 3 - i));
        size_t start = sep + 3;
        size_t end = start;
        while (end < text.size() && text[end] != '/' && text[end] != ' ' && text[end] != '\t' && text[end] != '\n' &&
               text[end] != '"' && text[end] != '\'' && text[end] != '>' && text[end] != ',') {
            ++end;
        }
        auto authority = text.substr(start, end - start);
        size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            out.append("***");
            out.append(authority.substr(at));
        } else {
            out.append(authority);
        }
        i = end;
    }
    return out;
}

}  // namespace

std::string SecretScrubber::scrub(std::string_view text) const {
    std::string out = scrub_uri_userinfo(text);
    std::lock_guard lock(mutex_);
    for (const auto& secret : secrets_) replace_all(out, secret, "***");
    return out;
}

ScopedSecrets::ScopedSecrets(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {
    for (const auto& s : secrets_) SecretScrubber::instance().add(s);
}

ScopedSecrets::~ScopedSecrets() {
    for (const auto& s : secrets_) SecretScrubber::instance().remove(s);
}

int gst_threshold_for(logging::Level level) {
    switch (level) {
        case logging::Level::error:
            return GST_LEVEL_ERROR;
        case logging::Level::warn:
            return GST_LEVEL_WARNING;
        case logging::Level::info:
            return GST_LEVEL_INFO;
        case logging::Level::debug:
        case logging::Level::trace:
            return GST_LEVEL_DEBUG;
    }
    return GST_LEVEL_WARNING;
}

namespace {

logging::Level level_of(GstDebugLevel level) {
    switch (level) {
        case GST_LEVEL_ERROR:
            return logging::Level::error;
        case GST_LEVEL_WARNING:
        case GST_LEVEL_FIXME:
            return logging::Level::warn;
        case GST_LEVEL_INFO:
            return logging::Level::info;
        case GST_LEVEL_DEBUG:
            return logging::Level::debug;
        default:
            return logging::Level::trace;
    }
}

// GStreamer's and GLib's lines go through the filter for their target, and no more verbose than WARN unless a
// directive names the target: below WARN they report every element's progress, costly to produce and never wanted
// unless asked for.
bool library_line_wanted(logging::Level level) {
    return logging::enabled(level, kGstreamerLogTarget) &&
           (level <= logging::Level::warn || logging::filter_names(kGstreamerLogTarget));
}

// The most verbose level of theirs let through now (error before logging exists).
logging::Level library_level() {
    using logging::Level;
    Level most = Level::error;
    for (Level l : {Level::warn, Level::info, Level::debug, Level::trace})
        if (library_line_wanted(l)) most = l;
    return most;
}

// One repeated line of a library a second: a message per packet would otherwise flood the log.
RepeatLimiter& repeats() {
    // Never destroyed: GStreamer's threads and the loop's flush timer may still log while the process exits.
    static auto* limiter = new RepeatLimiter(kLibraryRepeatInterval);
    return *limiter;
}

// GStreamer's warnings that come with every healthy session, facts of how webrtcbin 1.22 works rather than faults:
// at DEBUG, so that a session without a fault warns of nothing.
struct ExpectedWarning {
    std::string_view category, function, text_start;
};
constexpr ExpectedWarning kExpectedWarnings[] = {
    // Its transport bin sets a latency of its own on the sink of its network side at the pipeline's first latency
    // query, before that side is up; that sink syncs to no clock, and the stream does not depend on it.
    {"webrtctransportsendbin", "gst_transport_send_bin_element_query", "did not really configure latency of "},
    // The capture source negotiates while webrtcbin is still linking its send branch: its query finds the branch's
    // pads not ready for the stream's sticky events (start, caps), which then go with the first picture.
    {"GST_PADS", "gst_pad_peer_query", "could not send sticky events"},
};

bool expected_warning(GstDebugCategory* category, const gchar* function, std::string_view text) {
    const std::string_view name = gst_debug_category_get_name(category), in = function != nullptr ? function : "";
    return std::any_of(std::begin(kExpectedWarnings), std::end(kExpectedWarnings), [&](const ExpectedWarning& w) {
        return w.category == name && w.function == in && text.starts_with(w.text_start);
    });
}

void forward_gst_log(GstDebugCategory* category, GstDebugLevel level, const gchar* /*file*/, const gchar* function,
                     gint line, GObject* object, GstDebugMessage* message, gpointer /*user_data*/) {
    auto ours = level_of(level);
    if (level == GST_LEVEL_WARNING) {
        const gchar* formatted = gst_debug_message_get(message);
        if (expected_warning(category, function, formatted != nullptr ? formatted : "")) ours = logging::Level::debug;
    }
    if (!library_line_wanted(ours)) return;
    const gchar* text = gst_debug_message_get(message);
    std::string object_name;
    if (object != nullptr && GST_IS_OBJECT(object)) {
        // Read without the object's lock: GStreamer logs while holding it, and taking it again here deadlocks.
        const gchar* name = GST_OBJECT_NAME(object);
        if (name != nullptr) object_name = name;
    }
    const auto& scrubber = SecretScrubber::instance();
    std::string category_name = gst_debug_category_get_name(category);
    std::string function_name = function != nullptr ? function : "";
    object_name = scrubber.scrub(object_name);
    // One kind per place in GStreamer's code and object: a message whose numbers change is still the same message.
    std::string kind = fmt::format("gst\x1f{}\x1f{}\x1f{}\x1f{}", category_name, object_name, function_name, line);
    repeats().offer(std::move(kind), RepeatLimiter::Clock::now(),
                    [ours, category_name = std::move(category_name), object_name = std::move(object_name),
                     function_name = std::move(function_name), line = static_cast<int>(line),
                     text = scrubber.scrub(text != nullptr ? text : "")](uint64_t held_back) {
                        if (held_back == 0) {
                            logging::emit(ours, kGstreamerLogTarget, "gstreamer",
                                          {{"category", category_name}, {"object", object_name},
                                           {"function", function_name}, {"line", line}, {"text", text}});
                        } else {
                            logging::emit(ours, kGstreamerLogTarget, "gstreamer",
                                          {{"category", category_name}, {"object", object_name},
                                           {"function", function_name}, {"line", line}, {"text", text},
                                           {"repeated", held_back}});
                        }
                    });
}

// GLib's own warnings (g_warning, g_critical) of the libraries, through the same scrubber and limit.
void forward_glib_log(const gchar* domain, GLogLevelFlags flags, const gchar* message, gpointer /*user_data*/) {
    logging::Level ours = logging::Level::debug;
    if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
        ours = logging::Level::error;
    } else if (flags & G_LOG_LEVEL_WARNING) {
        ours = logging::Level::warn;
    } else if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) {
        ours = logging::Level::info;
    }
    if (!library_line_wanted(ours)) return;
    std::string domain_name = domain != nullptr ? domain : "";
    std::string text = SecretScrubber::instance().scrub(message != nullptr ? message : "");
    std::string kind = fmt::format("glib\x1f{}\x1f{}", domain_name, text);
    repeats().offer(std::move(kind), RepeatLimiter::Clock::now(),
                    [ours, domain_name = std::move(domain_name), text = std::move(text)](uint64_t held_back) {
                        if (held_back == 0) {
                            logging::emit(ours, kGstreamerLogTarget, "glib", {{"domain", domain_name}, {"text", text}});
                        } else {
                            logging::emit(ours, kGstreamerLogTarget, "glib",
                                          {{"domain", domain_name}, {"text", text}, {"repeated", held_back}});
                        }
                    });
}

void init_gstreamer() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Forwarding is in place before gst_init so no line reaches stderr unscrubbed. The functions are called
        // past gstinfo.h's macros of the same names, whose comparison of a function pointer with void* is not C++
        // (clang's -Wpedantic); what the macros would call: null stands for the default log function.
        (gst_debug_remove_log_function)(nullptr);
        (gst_debug_add_log_function)(forward_gst_log, nullptr, nullptr);
        gst_debug_set_active(TRUE);
        gst_debug_set_default_threshold(static_cast<GstDebugLevel>(gst_threshold_for(library_level())));
        for (const char* domain : {"GLib", "GLib-GObject", "GStreamer", "libnice"}) {
            g_log_set_handler(domain,
                              static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                              forward_glib_log, nullptr);
        }
        gst_init(nullptr, nullptr);
    });
}

// What a limited kind held back reaches the log once its second is over, though no more of it comes.
void start_repeat_flush(GMainContext* context) {
    GSource* timer = g_timeout_source_new(static_cast<guint>(
        std::chrono::duration_cast<std::chrono::milliseconds>(kLibraryRepeatInterval).count()));
    g_source_set_callback(
        timer,
        [](gpointer) -> gboolean {
            repeats().flush(RepeatLimiter::Clock::now());
            return G_SOURCE_CONTINUE;
        },
        nullptr, nullptr);
    g_source_attach(timer, context);
    g_source_unref(timer);
}

}  // namespace

GlibLoop::GlibLoop() {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // The first source dispatched tells the constructor that the loop is turning; the source owns the promise.
    auto* running = new std::promise<void>;
    auto started = running->get_future();
    GSource* idle = g_idle_source_new();
    g_source_set_callback(
        idle,
        [](gpointer p) -> gboolean {
            static_cast<std::promise<void>*>(p)->set_value();
            return G_SOURCE_REMOVE;
        },
        running, [](gpointer p) { delete static_cast<std::promise<void>*>(p); });
    g_source_attach(idle, context_);
    g_source_unref(idle);
    thread_ = std::thread([this] {
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
    started.wait();
}

GlibLoop::~GlibLoop() {
    g_main_loop_quit(loop_);
    g_main_context_wakeup(context_);
    if (thread_.joinable()) thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

void GlibLoop::invoke(std::function<void()> fn) {
    auto* job = new std::function<void()>(std::move(fn));
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    g_source_attach(source, context_);
    g_source_unref(source);
}

Status configure_ice(GstElement* webrtcbin, const WebrtcbinIceServers& servers) {
    GObject* ice = nullptr;
    g_object_get(webrtcbin, "ice-agent", &ice, nullptr);
    if (ice == nullptr) return Error("webrtcbin has no ICE agent");
    GObject* agent = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr) {
        g_object_get(ice, "agent", &agent, nullptr);
    }
    g_object_unref(ice);
    if (agent == nullptr || g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp") == nullptr) {
        if (agent != nullptr) g_object_unref(agent);
        return Error("switching off UPnP: the ICE agent has no libnice agent");
    }
    g_object_set(agent, "upnp", FALSE, nullptr);
    g_object_unref(agent);

    if (servers.stun) g_object_set(webrtcbin, "stun-server", servers.stun->c_str(), nullptr);
    for (const auto& turn : servers.turn) {
        gboolean added = FALSE;
        g_signal_emit_by_name(webrtcbin, "add-turn-server", turn.c_str(), &added);
        // The URI holds the credentials: the error names none of it.
        if (!added) return Error("webrtcbin refused a TURN server");
    }
    return Ok{};
}

GlibLoop& glib_loop() {
    init_gstreamer();
    static GlibLoop loop;
    static const bool flushing = (start_repeat_flush(loop.context()), true);
    (void)flushing;
    return loop;
}

}  // namespace tarq::webrtc
