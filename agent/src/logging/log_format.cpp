#include "logging/log_format.hpp"

#include <charconv>
#include <cstdio>
#include <ctime>

#include "common/text.hpp"

namespace tarq::logging {
namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::error: return "\x1b[31m";
        case Level::warn: return "\x1b[33m";
        case Level::info: return "\x1b[32m";
        case Level::debug: return "\x1b[34m";
        case Level::trace: return "\x1b[35m";
    }
    return "";
}

struct Parts {
    std::tm tm;
    long nanos;
};

Parts split(Timestamp t) {
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
    Parts p{};
    gmtime_r(&tt, &p.tm);
    p.nanos = static_cast<long>((t - secs).count());
    return p;
}

std::string date_time(const std::tm& tm) {
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

void dimmed(std::string& out, std::string_view s, bool colour) {
    if (colour) out += kDim;
    out += s;
    if (colour) out += kReset;
}


}  // namespace

std::string_view level_text(Level level) {
    switch (level) {
        case Level::error: return "ERROR";
        case Level::warn: return " WARN";
        case Level::info: return " INFO";
        case Level::debug: return "DEBUG";
        case Level::trace: return "TRACE";
    }
    return "";
}

std::string format_time_micros(Timestamp t) {
    auto p = split(t);
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%06ldZ", p.nanos / 1000);
    return date_time(p.tm) + frac;
}

std::string format_time_offset(Timestamp t) {
    auto p = split(t);
    std::string out = date_time(p.tm);
    char frac[32];
    if (p.nanos == 0) {
        frac[0] = '\0';
    } else if (p.nanos % 1000000 == 0) {
        std::snprintf(frac, sizeof frac, ".%03ld", p.nanos / 1000000);
    } else if (p.nanos % 1000 == 0) {
        std::snprintf(frac, sizeof frac, ".%06ld", p.nanos / 1000);
    } else {
        std::snprintf(frac, sizeof frac, ".%09ld", p.nanos);
    }
    return out + frac + "+00:00";
}

std::string format_time_compact(Timestamp t) {
    auto p = split(t);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &p.tm);
    return buf;
}

std::string format_line(const Event& event, LineStyle style) {
    const bool c = style.colour;
    std::string out;
    out.reserve(64 + event.message.size());
    dimmed(out, format_time_micros(event.time), c);
    out += ' ';
    if (c) out += level_colour(event.level);
    out += level_text(event.level);
    if (c) out += kReset;
    out += ' ';
    if (style.show_target) {
        dimmed(out, event.target, c);
        dimmed(out, ":", c);
        out += ' ';
    }
    bool first = true;
    if (!event.message.empty()) {
        text::append_escaped(out, event.message, false);
        first = false;
    }
    for (const auto& f : event.fields) {
        if (!first) out += ' ';
        first = false;
        if (c) out += kItalic;
        out += f.name;
        if (c) out += kReset;
        dimmed(out, "=", c);
        text::append_escaped(out, f.value, f.form == Field::Form::quoted);
    }
    out += '\n';
    return out;
}

}  // namespace tarq::logging
