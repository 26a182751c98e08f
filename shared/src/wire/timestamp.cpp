/*
 * Converts between UTC timestamps, held as seconds since 1970 plus nanoseconds, and RFC 3339 text.
 * Formatting splits the seconds into a day number and a time of day and lets civil_from_days find
 * the date; parsing runs a Scanner over the text from left to right and goes back through
 * days_from_civil. Both directions rely on nanos lying between 0 and 999999999 and counting
 * forward from seconds, also before 1970.
 */
#include "tarq/wire/timestamp.hpp"

#include <cstdio>

namespace tarq::wire {

namespace {
constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kNotEnough = "input is not enough for unique date and time";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTooShort = "premature end of input";
constexpr const char* kTooLong = "trailing input";
}  // namespace

// Counts days from 1970-01-01 by treating March as the first month, so a leap day falls at the end
// of the year and needs no special case. For 1970-01-01 the year becomes 1969: era 4, yoe 369, doy
// 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    // Division truncates toward zero; the shift by 399 turns it into a floor, so yoe stays between
    // 0 and 399 for negative years.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of days_from_civil, using the same March-based year and 400-year eras of 146097
// days. Month index mp 0 is March: day 306 of the year gives mp 10, which is January 1 and belongs
// to the next calendar year.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

Timestamp Timestamp::now() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    int64_t s = ns / 1'000'000'000;
    int64_t rem = ns % 1'000'000'000;
    // Moves a negative remainder into the range of nanos: -1 ns becomes second -1 with 999999999
    // nanoseconds.
    if (rem < 0) rem += 1'000'000'000, --s;
    return {s, static_cast<uint32_t>(rem)};
}

std::chrono::system_clock::time_point Timestamp::time_point() const {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(seconds) +
                                                                        std::chrono::nanoseconds(nanos)));
}

namespace {
void append_date_time(std::string& out, const Timestamp& t) {
    int64_t days = t.seconds / 86400;
    int64_t secs = t.seconds % 86400;
    // The same floor for days: second -1 becomes day -1 at 86399, that is 1969-12-31T23:59:59.
    if (secs < 0) secs += 86400, --days;
    int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    char buf[48];
    int n;
    if (y >= 0 && y <= 9999)
        n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), m, d,
                          static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                          static_cast<long long>(secs % 60));
    else
        n = std::snprintf(buf, sizeof buf, "%+05lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), m, d,
                          static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                          static_cast<long long>(secs % 60));
    out.append(buf, static_cast<size_t>(n));
}
}  // namespace

// Uses the shortest of 0, 3, 6 or 9 fraction digits that loses nothing: 500000000 ns gives .500,
// 250000 ns gives .000250, and 1500 ns gives .000001500.
void append_rfc3339(std::string& out, const Timestamp& t) {
    append_date_time(out, t);
    char buf[16];
    if (t.nanos == 0) {
    } else if (t.nanos % 1'000'000 == 0) {
        std::snprintf(buf, sizeof buf, ".%03u", t.nanos / 1'000'000);
        out += buf;
    } else if (t.nanos % 1'000 == 0) {
        std::snprintf(buf, sizeof buf, ".%06u", t.nanos / 1'000);
        out += buf;
    } else {
        std::snprintf(buf, sizeof buf, ".%09u", t.nanos);
        out += buf;
    }
    out += 'Z';
}

std::string format_rfc3339(const Timestamp& t) {
    std::string out;
    append_rfc3339(out, t);
    return out;
}

std::string format_rfc3339_micros(const Timestamp& t) {
    std::string out;
    append_date_time(out, t);
    char buf[16];
    // Six digits whatever the value, with the rest cut off and not rounded: 1999 ns gives .000001.
    std::snprintf(buf, sizeof buf, ".%06uZ", t.nanos / 1'000);
    out += buf;
    return out;
}

namespace {
// A cursor over the text that moves forward on a match. digits and literal demand their input and
// return an error, while the accept methods report a mismatch and leave the cursor in place. peek
// reads without a bounds check, so done() must be false first.
class Scanner {
public:
    explicit Scanner(std::string_view s) : s_(s) {}
    bool done() const { return i_ >= s_.size(); }
    char peek() const { return s_[i_]; }
    // Spaces, the only blanks allowed, and only before the offset.
    void skip_spaces() {
        while (!done() && peek() == ' ') ++i_;
    }
    // Exactly `width` digits.
    Result<int> digits(int width) {
        int v = 0;
        for (int k = 0; k < width; ++k) {
            if (done()) return Error(kTooShort);
            if (peek() < '0' || peek() > '9') return Error(kInvalid);
            v = v * 10 + (peek() - '0');
            ++i_;
        }
        return v;
    }
    Status literal(char c) {
        if (done()) return Error(kTooShort);
        if (peek() != c) return Error(kInvalid);
        ++i_;
        return {};
    }
    bool accept(char c) {
        if (!done() && peek() == c) {
            ++i_;
            return true;
        }
        return false;
    }
    // Folds just the text to upper case, so word has to be given in capitals.
    bool accept_ci(std::string_view word) {
        if (s_.size() - i_ < word.size()) return false;
        for (size_t k = 0; k < word.size(); ++k) {
            char c = s_[i_ + k];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
            if (c != word[k]) return false;
        }
        i_ += word.size();
        return true;
    }
    size_t pos() const { return i_; }

private:
    std::string_view s_;
    size_t i_ = 0;
};

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// m must be from 1 to 12, because it indexes the table; parse_rfc3339 checks the month before it
// gets here.
unsigned days_in_month(int64_t y, unsigned m) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : days[m - 1];
}
}  // namespace

Result<Timestamp> parse_rfc3339(std::string_view text) {
    Scanner sc(text);
    TARQ_TRY_ASSIGN(int year, sc.digits(4));
    TARQ_TRY(sc.literal('-'));
    TARQ_TRY_ASSIGN(int month, sc.digits(2));
    if (month < 1 || month > 12) return Error(kOutOfRange);
    TARQ_TRY(sc.literal('-'));
    TARQ_TRY_ASSIGN(int day, sc.digits(2));
    if (day < 1 || day > 31) return Error(kOutOfRange);
    if (sc.done()) return Error(kNotEnough);
    if (!(sc.accept('T') || sc.accept('t') || sc.accept(' '))) return Error(kInvalid);
    TARQ_TRY_ASSIGN(int hour, sc.digits(2));
    if (hour > 23) return Error(kOutOfRange);
    TARQ_TRY(sc.literal(':'));
    TARQ_TRY_ASSIGN(int minute, sc.digits(2));
    if (minute > 59) return Error(kOutOfRange);
    TARQ_TRY(sc.literal(':'));
    TARQ_TRY_ASSIGN(int second, sc.digits(2));
    // Second 60 is let through for leap seconds and carries over in the sum below: 23:59:60
    // becomes 00:00:00 of the next day.
    if (second > 60) return Error(kOutOfRange);
    uint32_t nanos = 0;
    if (sc.accept('.')) {
        int count = 0;
        while (!sc.done() && sc.peek() >= '0' && sc.peek() <= '9') {
            // Digits after the ninth are consumed but dropped. Shorter fractions are scaled up
            // afterwards: ".5" gives 5, multiplied by ten eight times to 500000000.
            if (count < 9) nanos = nanos * 10 + static_cast<uint32_t>(sc.peek() - '0');
            ++count;
            sc.accept(sc.peek());
        }
        if (count == 0) return Error(sc.done() ? kTooShort : kInvalid);
        for (int k = count; k < 9; ++k) nanos *= 10;
    }
    sc.skip_spaces();
    int offset_secs = 0;
    if (sc.done()) return Error(kTooShort);
    if (sc.accept('Z') || sc.accept('z') || sc.accept_ci("UTC")) {
    } else if (sc.peek() == '+' || sc.peek() == '-') {
        int sign = sc.peek() == '-' ? -1 : 1;
        sc.accept(sc.peek());
        TARQ_TRY_ASSIGN(int oh, sc.digits(2));
        sc.accept(':');
        TARQ_TRY_ASSIGN(int om, sc.digits(2));
        if (oh > 23 || om > 59) return Error(kOutOfRange);
        offset_secs = sign * (oh * 3600 + om * 60);
    } else {
        return Error(kInvalid);
    }
    if (!sc.done()) return Error(kTooLong);
    // Comes after the syntax checks, so a malformed text is reported as such before a date like
    // February 30 is.
    if (static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month))) return Error(kOutOfRange);

    // The offset is subtracted to get UTC: 1970-01-01T02:00:00+02:00 is 7200 - 7200 = 0.
    int64_t secs = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                   hour * 3600 + minute * 60 + second - offset_secs;
    return Timestamp{secs, nanos};
}

}  // namespace tarq::wire
