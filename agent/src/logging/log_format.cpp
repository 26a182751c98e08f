#include "logging/log_format.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <vector>

#include "common/text.hpp"
#include "tarq/utf8.hpp"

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

std::string cut_note(std::string_view what, size_t kept, size_t whole) {
    return "[" + std::string(what) + "cut at " + std::to_string(kept) + " of " + std::to_string(whole) + " bytes]";
}

namespace {

// One part of a line's text after the time and level: the target, the message or a field, escaped and, when cut
// to its field budget, with the note saying so.
struct LinePart {
    std::string_view name;  // a field's name; empty for the target and the message
    std::string text;
    bool target = false;
};

LinePart escaped_part(std::string_view name, std::string_view raw, size_t whole, bool quoted) {
    LinePart p{name, {}};
    const size_t kept = utf8::char_boundary(raw, kMaxFieldBytes);
    text::append_escaped(p.text, raw.substr(0, kept), quoted);
    if (kept < whole) p.text += cut_note("", kept, whole);
    return p;
}

// The bytes a part adds to the line: its separator, its name and "=", its text, and the colon after the target.
size_t part_bytes(const LinePart& p, bool first) {
    return (first ? 0 : 1) + (p.name.empty() ? 0 : p.name.size() + 1) + p.text.size() + (p.target ? 1 : 0);
}

}  // namespace

std::string format_line(const Event& event, LineStyle style) {
    const bool c = style.colour;
    std::vector<LinePart> parts;
    parts.reserve(event.fields.size() + 2);
    if (style.show_target) {
        parts.push_back(escaped_part({}, event.target, event.target.size(), false));
        parts.back().target = true;
    }
    if (!event.message.empty()) parts.push_back(escaped_part({}, event.message, event.message.size(), false));
    for (const auto& f : event.fields) {
        LinePart p{f.name, {}};
        text::append_escaped(p.text, f.value, f.form == Field::Form::quoted);
        if (f.cut()) p.text += cut_note("", f.value.size(), f.size);
        parts.push_back(std::move(p));
    }
    size_t whole = 0;
    for (size_t i = 0; i < parts.size(); ++i) whole += part_bytes(parts[i], i == 0);

    std::string out;
    out.reserve(64 + std::min(whole, kMaxLineBytes));
    dimmed(out, format_time_micros(event.time), c);
    out += ' ';
    if (c) out += level_colour(event.level);
    out += level_text(event.level);
    if (c) out += kReset;
    out += ' ';
    size_t used = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        LinePart& p = parts[i];
        const size_t bytes = part_bytes(p, i == 0);
        const bool over = used + bytes > kMaxLineBytes;
        if (over) {
            // Only what is left of the line's budget, cut at a character's end.
            const size_t room = kMaxLineBytes - used;
            const size_t head = bytes - p.text.size();
            p.text.resize(room > head ? utf8::char_boundary(p.text, room - head) : 0);
        }
        if (i > 0) out += ' ';
        if (p.target) {
            dimmed(out, p.text, c);
            dimmed(out, ":", c);
        } else if (p.name.empty()) {
            out += p.text;
        } else {
            if (c) out += kItalic;
            out += p.name;
            if (c) out += kReset;
            dimmed(out, "=", c);
            out += p.text;
        }
        used += bytes;
        if (over) {
            out += cut_note("line ", kMaxLineBytes, whole);
            break;
        }
    }
    out += '\n';
    return out;
}

}  // namespace tarq::logging
