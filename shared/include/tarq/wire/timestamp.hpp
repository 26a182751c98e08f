// UTC date and time with nanosecond resolution, in the RFC 3339 forms of the wire.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "tarq/error.hpp"

namespace tarq::wire {

struct Timestamp {
    int64_t seconds = 0;   // since 1970-01-01T00:00:00Z
    uint32_t nanos = 0;    // 0 .. 999'999'999

    static Timestamp now();
    static Timestamp from_unix(int64_t seconds, uint32_t nanos = 0) { return {seconds, nanos}; }
    std::chrono::system_clock::time_point time_point() const;

    friend bool operator==(const Timestamp&, const Timestamp&) = default;
    friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

// "2024-05-01T08:00:00Z", with ".mmm", ".uuuuuu" or ".nnnnnnnnn" only when the sub-second part needs it.
std::string format_rfc3339(const Timestamp& t);
void append_rfc3339(std::string& out, const Timestamp& t);
// As above, always with six fractional digits (log lines).
std::string format_rfc3339_micros(const Timestamp& t);

// Reads RFC 3339 text with any offset (also "t" or a blank for "T", any number of fraction digits, "z"/"UTC").
// The error texts are those the wire reports for a date and time that does not parse.
Result<Timestamp> parse_rfc3339(std::string_view text);

// Days since 1970-01-01 for a civil date, and back (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d);
void civil_from_days(int64_t days, int64_t& y, unsigned& m, unsigned& d);

}  // namespace tarq::wire
