// The process-wide structured logger: every module logs through it.
//
//   TARQ_INFO("tarq_agent::run", "connected to server", {"device_id", id}, {"attempt", 3});
//   TARQ_WARN("tarq_agent::terminal", "failed to spawn terminal session", {"error", err});
//   TARQ_DEBUG("tarq_agent::relay", "frame dropped");
//
// An event is a level, a target naming the emitting module ("tarq_agent::" and the module path), a fixed message and
// named fields in the order given. Field values take the form of their type:
//   std::string, std::string_view, const char*, std::filesystem::path  -> quoted text   path="/tmp/x"
//   integers, bool, floating point                                     -> bare         attempt=3
//   tarq::Error                                                        -> bare chain   error=loading config: ...
//   logging::display(text)                                             -> bare text    reason=agent_closed
//   logging::debug(text)                                               -> bare (a preformatted debug form)
// The field list is not evaluated when the level is filtered out for that target. Before start-up has installed the
// pipeline every event is dropped. Libraries' own log output enters through `emit` under their own targets, capped at
// `max_level()`.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "tarq/error.hpp"

namespace tarq::logging {

// The target of the session's run loop, under which some of the modules it drives log too (helper starts, notices).
inline constexpr std::string_view kRunTarget = "tarq_agent::run";

// Ordered from least to most verbose; a filter admits an event whose level is at or below its own.
enum class Level : uint8_t { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

struct Display {
    std::string text;
};
struct Debug {
    std::string text;
};
inline Display display(std::string text) { return {std::move(text)}; }
inline Debug debug(std::string text) { return {std::move(text)}; }

// Whatever is logged, one event costs a few KiB in every output: its message and each field value are cut after
// kMaxFieldBytes, its line after kMaxLineBytes, each cut saying where it was made and how long the text was.
inline constexpr size_t kMaxFieldBytes = 4096;
inline constexpr size_t kMaxLineBytes = 16384;

struct Field {
    enum class Form : uint8_t { bare, quoted };
    std::string_view name;
    std::string value;  // at most kMaxFieldBytes of the value, cut at a character's end
    Form form = Form::bare;
    size_t size = 0;    // the whole value's length in bytes

    Field(std::string_view n, std::string v) : name(n), form(Form::quoted) { keep_head(std::move(v)); }
    Field(std::string_view n, std::string_view v) : name(n), form(Form::quoted) { keep_head(v); }
    Field(std::string_view n, const char* v) : name(n), form(Form::quoted) { keep_head(std::string_view(v)); }
    Field(std::string_view n, const std::filesystem::path& v) : name(n), form(Form::quoted) {
        keep_head(std::string_view(v.native()));
    }
    Field(std::string_view n, const Error& e) : name(n) { keep_head(e.chain_text()); }
    Field(std::string_view n, Display d) : name(n) { keep_head(std::move(d.text)); }
    Field(std::string_view n, Debug d) : name(n) { keep_head(std::move(d.text)); }
    Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false"), size(value.size()) {}
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    Field(std::string_view n, T v) : name(n), value(std::to_string(v)), size(value.size()) {}
    Field(std::string_view n, double v);

    bool cut() const { return size > value.size(); }

private:
    void keep_head(std::string_view v);
    void keep_head(std::string&& v);
};

// True when an event of `level` for `target` passes the installed filter (false before installation).
bool enabled(Level level, std::string_view target);
// The most verbose level any directive of the installed filter admits.
Level max_level();
// True when the installed filter has a directive for `target` itself or a target below it (Filter::names).
bool filter_names(std::string_view target);
// Sends one event to every output. Cheap callers check `enabled` first; the macros do.
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

// Sends one event to every output whatever the installed filter says: for a warning about the filter itself, which
// may be the very filter that would drop it.
void emit_unfiltered(Level level, std::string_view target, std::string_view message,
                     std::initializer_list<Field> fields = {});

// The ERROR event "process panicked" for a panic's report; start-up hands it to `crashlog::install`.
void report_panic(const std::string& report);

}  // namespace tarq::logging

#define TARQ_LOG(level, target, message, ...)                                          \
    do {                                                                               \
        if (::tarq::logging::enabled(level, target))                                   \
            ::tarq::logging::emit(level, target, message, {__VA_ARGS__});              \
    } while (0)
#define TARQ_ERROR(target, message, ...) TARQ_LOG(::tarq::logging::Level::error, target, message __VA_OPT__(, ) __VA_ARGS__)
#define TARQ_WARN(target, message, ...) TARQ_LOG(::tarq::logging::Level::warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define TARQ_INFO(target, message, ...) TARQ_LOG(::tarq::logging::Level::info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define TARQ_DEBUG(target, message, ...) TARQ_LOG(::tarq::logging::Level::debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define TARQ_TRACE(target, message, ...) TARQ_LOG(::tarq::logging::Level::trace, target, message __VA_OPT__(, ) __VA_ARGS__)
