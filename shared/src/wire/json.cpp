/*
 * Turns JSON text into Value trees and back, and builds the error messages for values that do not
 * fit. Reader walks one text with a shared cursor, pos_, and a nesting counter, depth_:
 * peek_nonspace picks the branch, and containers call back into read_value_into or skip_value for
 * their contents. Strings, whether read, skipped or written, go through plain_run_end, which finds
 * the next byte needing attention. Errors are positioned at the cursor, so a failing path moves
 * past the offending byte before it reports. The writers append to a caller's string and share one
 * digit generator for floating point, with different layout limits.
 */
#include "tarq/wire/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "tarq/utf8.hpp"

namespace tarq::wire {

// Linear search in stored order, so a repeated key yields its first entry, whereas
// write_value_sorted keeps the last one. The pointer refers into this object's own storage and
// must not outlive it or a change to its members.
const Value* Value::find(std::string_view key) const {
    for (const auto& [k, v] : as_object())
        if (k == key) return &v;
    return nullptr;
}

// Gives the "found" half of the messages in errors. The words and delimiters used here (backticks
// round numbers and booleans, a debug-quoted string) are what errors::without_found_value looks
// for, so a change of wording has to be made in both.
std::string unexpected_text(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::null: return "null";
        case Value::Kind::boolean: return v.as_bool() ? "boolean `true`" : "boolean `false`";
        case Value::Kind::u64: return "integer `" + std::to_string(v.as_u64()) + "`";
        case Value::Kind::i64: return "integer `" + std::to_string(v.as_i64()) + "`";
        case Value::Kind::f64: return "floating point `" + float_text(v.as_f64()) + "`";
        case Value::Kind::string: {
            std::string out = "string ";
            debug_string(out, v.as_string());
            return out;
        }
        case Value::Kind::array: return "sequence";
        case Value::Kind::object: return "map";
    }
    return "null";
}

namespace errors {
std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }
std::string invalid_type(std::string_view found, std::string_view expected) {
    return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
    return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_length(size_t len, std::string_view expected) {
    return "invalid length " + std::to_string(len) + ", expected " + std::string(expected);
}
// Removes the quoted input from a message and keeps its kind and the expectation, by taking apart
// the formats built by the functions round it. For example `invalid type: integer `5`, expected a
// string` becomes `invalid type: integer, expected a string`. Kinds that carry no value, such as
// null or map, match no pattern and come back as they were.
std::string without_found_value(std::string_view message) {
    constexpr std::string_view kVariant = "unknown variant `";
    if (message.starts_with(kVariant)) {
        // The found text stands unescaped between the backticks: the phrase after it is looked for from the end.
        size_t after = std::string_view::npos;
        for (std::string_view phrase : {"`, expected ", "`, there are no variants"}) {
            const size_t at = message.rfind(phrase);
            if (at == std::string_view::npos || at < kVariant.size()) continue;
            if (after == std::string_view::npos || at > after) after = at;
        }
        if (after == std::string_view::npos) return "unknown variant";
        // Resumes one past the closing backtick, so the text kept starts at the comma: "unknown
        // variant `x`, expected `a`" gives "unknown variant, expected `a`".
        return "unknown variant" + std::string(message.substr(after + 1));
    }
    for (std::string_view prefix : {"invalid type: ", "invalid value: "}) {
        if (!message.starts_with(prefix)) continue;
        std::string_view found = message.substr(prefix.size());
        if (found.starts_with("string \"")) {
            // A debug-quoted string: backslashes escape the next character, the first bare quote ends it.
            size_t i = 8;
            while (i < found.size() && found[i] != '"') i += found[i] == '\\' ? 2 : 1;
            // Without a closing quote, i ends at or just past the end of the text; the clamp keeps
            // substr from throwing and leaves nothing after the word.
            return std::string(prefix) + "string" + std::string(found.substr(std::min(i + 1, found.size())));
        }
        for (std::string_view word : {"boolean `", "integer `", "floating point `"}) {
            if (!found.starts_with(word)) continue;
            size_t close = found.find('`', word.size());
            // A missing closing backtick is treated as if it were the last character, so the rest
            // is dropped instead of being passed on.
            if (close == std::string_view::npos) close = found.size() - 1;
            // Dropping two characters takes off the space and the backtick: "integer `"
            // contributes "integer".
            return std::string(prefix) + std::string(word.substr(0, word.size() - 2)) +
                   std::string(found.substr(close + 1));
        }
    }
    return std::string(message);
}

// The wording depends on how many names are expected: none, one, two joined by "or", or a list
// such as "one of `a`, `b`, `c`". The found text is inserted unescaped, which is why
// without_found_value searches for the phrase after it from the end.
std::string unknown_variant(std::string_view found, const std::vector<std::string_view>& expected) {
    std::string out = "unknown variant `" + std::string(found) + "`, ";
    if (expected.empty()) return out + "there are no variants";
    out += "expected ";
    if (expected.size() == 1) return out + "`" + std::string(expected[0]) + "`";
    if (expected.size() == 2)
        return out + "`" + std::string(expected[0]) + "` or `" + std::string(expected[1]) + "`";
    out += "one of ";
    for (size_t i = 0; i < expected.size(); ++i) {
        if (i) out += ", ";
        out += "`";
        out += expected[i];
        out += "`";
    }
    return out;
}
std::string elements_in_sequence(size_t n) {
    return n == 1 ? "1 element in sequence" : std::to_string(n) + " elements in sequence";
}
}  // namespace errors

// --- Reader ----------------------------------------------------------------------------------------------------

namespace {
inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }
}  // namespace

Error Reader::error_at(std::string_view message, size_t pos) const {
    pos = std::min(pos, text_.size());
    size_t line = 1, line_start = 0;
    for (size_t i = 0; i < pos; ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return Error(std::string(message) + " at line " + std::to_string(line) + " column " +
                 std::to_string(pos - line_start));
}

Error Reader::error_here(std::string_view message) const { return error_at(message, pos_); }

int Reader::peek_nonspace() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
    return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
}

// Limits recursion, and with it stack use, for nested arrays and objects: the container that would
// bring depth_ to kMaxDepth is refused. The matching leave() runs after the closing bracket has
// been read; an error returns before it, so depth_ stays raised in a Reader that has failed.
Status Reader::enter() {
    if (++depth_ >= kMaxDepth) return error_here("recursion limit exceeded");
    return {};
}

// Call after the top-level value. Trailing blanks are accepted, anything else is an error placed
// on the first extra byte.
Status Reader::expect_end() {
    if (peek_nonspace() != -1) {
        advance();
        return error_here("trailing characters");
    }
    return {};
}

Status Reader::read_literal(std::string_view word) {
    // The first letter has been matched by the caller.
    for (size_t i = 0; i < word.size(); ++i) {
        if (pos_ >= text_.size()) return error_here("EOF while parsing a value");
        if (text_[pos_] != word[i]) {
            ++pos_;
            return error_here("expected ident");
        }
        ++pos_;
    }
    return {};
}

Result<Value> Reader::read_value() {
    Value v;
    TARQ_TRY(read_value_into(v));
    return v;
}

// Decides by the first non-blank byte and builds the result in place, so nested values need no
// moves between levels. On failure out may hold a partly filled container or string and should be
// dropped.
Status Reader::read_value_into(Value& out) {
    int c = peek_nonspace();
    switch (c) {
        case -1: return error_here("EOF while parsing a value");
        case 'n': TARQ_TRY(read_literal("null")); out = Value(); return {};
        case 't': TARQ_TRY(read_literal("true")); out = Value(true); return {};
        case 'f': TARQ_TRY(read_literal("false")); out = Value(false); return {};
        case '"':
            out = Value(std::string());
            return read_string_into(out.as_string());
        case '[': {
            advance();
            TARQ_TRY(enter());
            out = Value(Array());
            // The reference stays good while the elements are read, since out is not assigned
            // again. Each nested call writes to items.back() and returns before the array grows,
            // so that element does not move underneath it.
            Array& items = out.as_array();
            TARQ_TRY(read_array_elements([&](size_t) -> Status {
                items.emplace_back();
                return read_value_into(items.back());
            }));
            leave();
            return {};
        }
        case '{': {
            advance();
            TARQ_TRY(enter());
            out = Value(Object());
            Object& members = out.as_object();
            members.reserve(8);  // most records have a handful of members: spare the early regrowth moves
            TARQ_TRY(read_object_members([&](std::string& key) -> Status {
                // Keys are not compared with earlier ones: duplicates are stored, and members keep
                // the order of the text. The value starts out as a default Value beside the moved
                // key and is then filled in place.
                members.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(key)), std::forward_as_tuple());
                return read_value_into(members.back().second);
            }));
            leave();
            return {};
        }
        default:
            if (c == '-' || is_digit(c)) return read_number_into(out);
            advance();
            return error_here("expected value");
    }
}

// Checks the same grammar as read_value_into, with the same messages and nesting limit, but keeps
// no containers or string contents. Both functions must accept the same texts, so a change to one
// belongs in the other as well.
Status Reader::skip_value() {
    int c = peek_nonspace();
    switch (c) {
        case -1: return error_here("EOF while parsing a value");
        case 'n': return read_literal("null");
        case 't': return read_literal("true");
        case 'f': return read_literal("false");
        case '"': return scan_string(nullptr);
        case '[': {
            advance();
            TARQ_TRY(enter());
            TARQ_TRY(read_array_elements([&](size_t) { return skip_value(); }));
            leave();
            return {};
        }
        case '{': {
            advance();
            TARQ_TRY(enter());
            TARQ_TRY(read_object_members([&](std::string&) { return skip_value(); }));
            leave();
            return {};
        }
        default:
            if (c == '-' || is_digit(c)) {
                Value number;  // read, for its range check
                return read_number_into(number);
            }
            advance();
            return error_here("expected value");
    }
}

// Expects pos_ on a '-' or a digit. It first walks the number by the JSON grammar while collecting
// the integer part, then picks the kind: unsigned for zero and above, signed for negative
// integers, and double for a fraction, an exponent or an integer that fits neither type.
Status Reader::read_number_into(Value& out) {
    const size_t start = pos_;
    const bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    auto next = [&]() -> int { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; };
    auto invalid = [&]() -> Status {
        // Consumes the offending byte, if there is one, so that the reported column points at it.
        if (pos_ < text_.size()) ++pos_;
        return error_here("invalid number");
    };
    if (next() == -1) return error_here("EOF while parsing a value");
    if (!is_digit(next())) return invalid();

    uint64_t mantissa = 0;
    bool overflow = false;
    if (next() == '0') {
        ++pos_;
        // A leading zero must stand alone: "0", "0.5" and "0e1" go on, "01" stops here.
        if (is_digit(next())) return invalid();
    } else {
        while (is_digit(next())) {
            unsigned d = static_cast<unsigned>(next() - '0');
            // Tests before multiplying whether mantissa * 10 + d still fits. At mantissa
            // 1844674407370955161 a next digit of 5 gives exactly UINT64_MAX and passes, while 6
            // sets overflow. The remaining digits are still consumed, because the conversion to
            // double works on the text and not on mantissa.
            if (mantissa > (UINT64_MAX - d) / 10) overflow = true;
            else mantissa = mantissa * 10 + d;
            ++pos_;
        }
    }
    bool is_float = overflow;
    if (next() == '.') {
        is_float = true;
        ++pos_;
        if (next() == -1) return error_here("EOF while parsing a value");
        if (!is_digit(next())) return invalid();
        while (is_digit(next())) ++pos_;
    }
    if (next() == 'e' || next() == 'E') {
        is_float = true;
        ++pos_;
        if (next() == '+' || next() == '-') ++pos_;
        if (next() == -1) return error_here("EOF while parsing a value");
        if (!is_digit(next())) return invalid();
        while (is_digit(next())) ++pos_;
    }
    if (!is_float) {
        if (!negative) {
            out = Value(mantissa);
            return {};
        }
        if (mantissa == 0) {  // -0 without fraction or exponent is the integer 0
            out = Value(uint64_t{0});
            return {};
        }
        if (mantissa <= static_cast<uint64_t>(INT64_MAX) + 1) {
            // The magnitude 9223372036854775808 has no positive int64_t form, so negating it after
            // a cast would not work; it is mapped to INT64_MIN directly. One more,
            // -9223372036854775809, goes on to the double conversion.
            out = Value(mantissa == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(mantissa));
            return {};
        }
        // Integers below the signed range are read as floating point numbers.
    }
    double d = 0;
    // Converts the slice from the sign to the end of what the checks above accepted, so from_chars
    // sees no syntax that JSON forbids.
    auto [end, ec] = std::from_chars(text_.data() + start, text_.data() + pos_, d);
    (void)end;
    if (ec == std::errc::result_out_of_range) {
        // from_chars reports underflow and overflow alike; only overflow is an error (underflow reads as zero).
        std::string slice(text_.substr(start, pos_ - start));
        // strtod needs a terminated string, hence the copy. It tells the two cases apart by its
        // result: 1e999 gives infinity and is refused below, 1e-999 gives zero and is kept.
        d = std::strtod(slice.c_str(), nullptr);
    }
    if (std::isinf(d)) return error_here("number out of range");
    out = Value(d);
    return {};
}

// Reads four hex digits at pos_ in either case and leaves pos_ behind them. Each digit shifts the
// earlier ones up by four bits: "00e9" goes 0, 0, 14, 14 * 16 + 9 = 233, which is 0xE9.
Result<uint16_t> Reader::read_hex4() {
    // Fewer than four characters left is the end of the input, whatever they are.
    if (text_.size() - pos_ < 4) {
        pos_ = text_.size();
        return error_here("EOF while parsing a string");
    }
    uint16_t n = 0;
    for (int i = 0; i < 4; ++i) {
        char c = text_[pos_++];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return error_here("invalid escape");
        n = static_cast<uint16_t>(n * 16 + d);
    }
    return n;
}


Status Reader::parse_escape(std::string& out) {
    if (pos_ >= text_.size()) return error_here("EOF while parsing a string");
    char c = text_[pos_++];
    switch (c) {
        case '"': out += '"'; return {};
        case '\\': out += '\\'; return {};
        case '/': out += '/'; return {};
        case 'b': out += '\b'; return {};
        case 'f': out += '\f'; return {};
        case 'n': out += '\n'; return {};
        case 'r': out += '\r'; return {};
        case 't': out += '\t'; return {};
        case 'u': break;
        default: return error_here("invalid escape");
    }
    TARQ_TRY_ASSIGN(uint16_t n1, read_hex4());
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error_here("lone leading surrogate in hex escape");
    if (n1 < 0xD800 || n1 > 0xDBFF) {
        utf8::append(out, n1);
        return {};
    }
    if (pos_ >= text_.size()) return error_here("EOF while parsing a string");
    if (text_[pos_] != '\\') {
        ++pos_;
        return error_here("unexpected end of hex escape");
    }
    ++pos_;
    if (pos_ >= text_.size()) return error_here("EOF while parsing a string");
    if (text_[pos_] != 'u') {
        ++pos_;
        return error_here("unexpected end of hex escape");
    }
    ++pos_;
    TARQ_TRY_ASSIGN(uint16_t n2, read_hex4());
    if (n2 < 0xDC00 || n2 > 0xDFFF) return error_here("lone leading surrogate in hex escape");
    // Each half supplies ten bits, added to 0x10000. For D83D DE00: 0x3D << 10 is 0xF400, combined
    // with 0x200 gives 0xF600, and the sum is 0x1F600.
    utf8::append(out, ((static_cast<uint32_t>(n1) - 0xD800) << 10 | (static_cast<uint32_t>(n2) - 0xDC00)) + 0x10000);
    return {};
}

namespace {
// Index of the first byte at or after `i` that ends a plain run inside a string: '"', '\\', a control character
// or a non-ASCII byte. Eight bytes at a time.
size_t plain_run_end(const unsigned char* data, size_t i, size_t n) {
    // 32 bytes at a time with portable vector extensions (SSE2 here, NEON on Apple silicon): long base64 and
    // text members are most of the bytes the agent reads.
    typedef unsigned char v16 __attribute__((vector_size(16)));
    typedef uint64_t u64x2 __attribute__((vector_size(16)));
    const v16 quote = {'"', '"', '"', '"', '"', '"', '"', '"', '"', '"', '"', '"', '"', '"', '"', '"'};
    const v16 slash = {'\\', '\\', '\\', '\\', '\\', '\\', '\\', '\\',
                       '\\', '\\', '\\', '\\', '\\', '\\', '\\', '\\'};
    const v16 space = {0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20};
    const v16 ascii = {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F};
    // Tells whether any of the 32 bytes at `at` is a stopper. Comparisons give all-ones lanes,
    // which are merged and tested as two 64-bit words. The lanes are unsigned, so bytes from 0x80
    // up are caught by the `> ascii` test and not mistaken for control characters. A block with a
    // hit is searched again by the narrower loops to find the exact byte.
    auto special = [&](size_t at) {
        v16 a, b;
        std::memcpy(&a, data + at, 16);
        std::memcpy(&b, data + at + 16, 16);
        v16 m = (a == quote) | (a == slash) | (a < space) | (a > ascii) | (b == quote) | (b == slash) |
                (b < space) | (b > ascii);
        u64x2 w = reinterpret_cast<u64x2>(m);
        return (w[0] | w[1]) != 0;
    };
    while (i + 32 <= n && !special(i)) i += 32;
    constexpr uint64_t ones = 0x0101010101010101ULL;
    constexpr uint64_t highs = 0x8080808080808080ULL;
    while (i + 8 <= n) {
        uint64_t w;
        std::memcpy(&w, data + i, 8);
        uint64_t q = w ^ (ones * '"');
        uint64_t b = w ^ (ones * '\\');
        // Sets the top bit of each stopper byte. The XOR makes a matching byte zero, and (x -
        // ones) & ~x marks zero bytes; subtracting 0x20 marks control characters, and w itself
        // marks non-ASCII. A borrow can mark a wrong byte just above a real hit, so the lowest
        // mark is still exact.
        uint64_t found = (((q - ones) & ~q) | ((b - ones) & ~b) | (w - ones * 0x20) | w) & highs;
        // The first byte in memory is the lowest on a little-endian machine. In `ab"cdefg` the
        // lowest mark is bit 23, and 23 / 8 gives offset 2.
        if (found) return i + static_cast<size_t>(__builtin_ctzll(found) / 8);
        i += 8;
    }
    while (i < n && data[i] >= 0x20 && data[i] != '"' && data[i] != '\\' && data[i] < 0x80) ++i;
    return i;
}
}  // namespace

Result<std::string> Reader::read_string() {
    std::string out;
    TARQ_TRY(read_string_into(out));
    return out;
}

Status Reader::read_string_into(std::string& out) { return scan_string(&out); }

// Expects pos_ on the opening quote and leaves it behind the closing one. With out null the string
// is checked in full but not kept. Plain text is copied in whole runs from run_start, and just an
// escape breaks a run; on failure out keeps what was decoded so far.
Status Reader::scan_string(std::string* out) {
    ++pos_;  // the opening quote
    const auto* data = reinterpret_cast<const unsigned char*>(text_.data());
    const size_t n = text_.size();
    size_t run_start = pos_;
    std::string skipped;  // an escape's character when nothing is kept
    while (true) {
        pos_ = plain_run_end(data, pos_, n);
        if (pos_ >= n) return error_here("EOF while parsing a string");
        unsigned char c = data[pos_];
        if (c == '"') {
            if (out) out->append(text_.data() + run_start, pos_ - run_start);
            ++pos_;
            return {};
        }
        if (c == '\\') {
            if (out) out->append(text_.data() + run_start, pos_ - run_start);
            ++pos_;
            // The run before the backslash has to be appended first, or the decoded character
            // would land ahead of it. The next run then starts after the escape.
            TARQ_TRY(parse_escape(out ? *out : skipped));
            skipped.clear();
            run_start = pos_;
        } else if (c < 0x20) {
            ++pos_;
            return error_here("control character (\\u0000-\\u001F) found while parsing a string");
        } else {
            // A length of 0 means the bytes here are no valid UTF-8 sequence. A valid one is
            // stepped over without touching run_start, so it is copied along with the plain text
            // round it.
            const size_t len = utf8::sequence_at(text_, pos_).length;
            if (len == 0) {
                ++pos_;
                return error_here("invalid unicode code point");
            }
            pos_ += len;
        }
    }
}

// Reads exactly one value: blanks may surround it, but further content is an error.
Result<Value> parse(std::string_view text) {
    Reader r(text);
    TARQ_TRY_ASSIGN(Value v, r.read_value());
    TARQ_TRY(r.expect_end());
    return v;
}

// Finds a top-level string member without building a Value, and returns where its contents lie in
// text. For {"a":"xy"} and key "a" the span starts at 6 with length 2. No result is given for a
// non-object, an absent member, another type, or a string that is not plain ASCII free of escapes.
// The text after the member is not read, so a result does not show that the whole text is valid.
std::optional<TextSpan> plain_string_member(std::string_view text, std::string_view key) {
    Reader r(text);
    if (r.peek_nonspace() != '{') return std::nullopt;
    r.advance();
    if (!r.enter().ok()) return std::nullopt;
    std::optional<TextSpan> found;
    // The walk stops at the member by failing on purpose; that failure is not the text's.
    const Status walked = r.read_object_members([&](std::string& member) -> Status {
        if (member != key) return r.skip_value();
        if (r.peek_nonspace() != '"') return Error("no string");
        const size_t at = r.pos() + 1;
        const auto* data = reinterpret_cast<const unsigned char*>(text.data());
        const size_t end = plain_run_end(data, at, text.size());
        // The run must end at the closing quote. If it ends at an escape, a non-ASCII byte or the
        // end of the text, the raw bytes are not a complete plain value and found stays empty.
        if (end < text.size() && data[end] == '"') found = TextSpan{at, end - at};
        return Error("found");
    });
    (void)walked;
    return found;
}

// --- Writer ----------------------------------------------------------------------------------------------------

void write_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
    out += '"';
    // start marks the first byte not yet written. Bytes that need no change stay pending and are
    // flushed in one append when an escape, a replacement or the end comes.
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        // Long runs without anything to escape (base64 payloads) are skipped many bytes at a time.
        i = plain_run_end(bytes, i, s.size());
        if (i >= s.size()) break;
        unsigned char c = bytes[i];
        if (c >= 0x80) {
            // Text from disk or a tool can hold any bytes; what is written is always valid UTF-8, so a peer that
            // checks its text frames never drops the connection over one name.
            const utf8::Sequence seq = utf8::sequence_at(s, i);
            if (seq.length > 0) {
                // One less than the sequence length, because the loop's own ++i adds the last
                // step.
                i += seq.length - 1;
                continue;
            }
            out.append(s.data() + start, i - start);
            // These three bytes are U+FFFD, the replacement character. One of them stands for all
            // seq.invalid bytes, and start then moves past those bytes so they are not copied.
            out += "\xEF\xBF\xBD";
            i += seq.invalid - 1;
            start = i + 1;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + start, i - start);
        start = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
        }
    }
    out.append(s.data() + start, s.size() - start);
    out += '"';
}

void write_u64(std::string& out, uint64_t n) {
    // The longest unsigned value has 20 digits. to_chars adds no terminator, so the length comes
    // from r.ptr.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
}

void write_i64(std::string& out, int64_t n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
}

namespace {
// Shortest round-trip digits of a finite non-zero value and the decimal exponent of the first digit.
template <class F>
void shortest_digits(F value, std::string& digits, int& exponent) {
    // Splits the scientific form: 1500.0 prints as 1.5e+03 and gives digits "15" and exponent 3.
    // The sign is dropped here, so callers write it themselves. They must also sort out zero, NaN
    // and infinity beforehand, since the parsing below relies on an 'e' being present.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
    if (s.front() == '-') s.remove_prefix(1);
    auto e = s.find('e');
    digits.clear();
    for (char c : s.substr(0, e))
        if (c != '.') digits += c;
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    // from_chars accepts a minus sign but not a plus, so a '+' is stepped over.
    std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exponent);
}

// Lays out digits d1d2d3... x 10^exponent (of the first digit) without an exponent, ".0" when whole.
void plain_layout(std::string& out, const std::string& digits, int exponent) {
    // Three cases by where the point falls. Digits "12" with exponent -4 give 0.00012, with three
    // zeros after the point; "15" with exponent 3 is padded to 1500.0; "12345" with exponent 1 is
    // split into 12.345.
    if (exponent < 0) {
        out += "0.";
        out.append(static_cast<size_t>(-exponent - 1), '0');
        out += digits;
        return;
    }
    size_t int_len = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
    } else {
        out.append(digits, 0, int_len);
        out += '.';
        out.append(digits, int_len);
    }
}

// Puts the point after the first digit and leaves it out for a single digit: "15" with exponent 20
// gives 1.5e20, or 1.5e+20 with plus_sign, and "1" gives 1e20.
void exponent_layout(std::string& out, const std::string& digits, int exponent, bool plus_sign) {
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out.append(digits, 1);
    }
    out += 'e';
    if (exponent < 0) out += '-';
    else if (plus_sign) out += '+';
    out += std::to_string(exponent < 0 ? -exponent : exponent);
}

// Expects a finite value. Zero is answered early, since shortest_digits does not take it, and
// keeps its sign as -0.0. The debug form changes to an exponent below 1e-4 and from 1e16 up; the
// other form writes all digits out, so 1e20 becomes 1 with twenty zeros and ".0".
template <class F>
std::string format_float(F value, bool debug_form) {
    std::string out;
    if (std::signbit(value)) out += '-';
    if (value == 0) return out + "0.0";
    std::string digits;
    int exponent = 0;
    shortest_digits(value, digits, exponent);
    F mag = std::fabs(value);
    bool exp_form = debug_form ? (mag < F(1e-4) || mag >= F(1e16)) : false;
    if (exp_form) exponent_layout(out, digits, exponent, false);
    else plain_layout(out, digits, exponent);
    return out;
}
}  // namespace

// Differs from the double branch of write_value in both its limits and its exponent sign: 1e12 is
// written out as 1000000000000.0, and 1e13 becomes 1e+13. NaN and infinity have no JSON form and
// become null.
void write_f32(std::string& out, float f) {
    if (!std::isfinite(f)) {
        out += "null";
        return;
    }
    if (std::signbit(f)) out += '-';
    if (f == 0) {
        out += "0.0";
        return;
    }
    std::string digits;
    int exponent = 0;
    shortest_digits(f, digits, exponent);
    if (exponent >= -6 && exponent <= 12) plain_layout(out, digits, exponent);
    else exponent_layout(out, digits, exponent, true);
}

std::string float_text(double d) { return format_float(d, false); }

std::string float_debug(double d, bool single) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    // Narrowing first makes the digits the shortest for a float: a float 0.1 held in a double
    // prints as 0.1 and not as 0.10000000149011612.
    return single ? format_float(static_cast<float>(d), true) : format_float(d, true);
}

void debug_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u{";
                    if (c >= 0x10) out += hex[c >> 4];
                    out += hex[c & 0xF];
                    out += '}';
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

// Appends compact JSON with members in stored order, repeated keys included. It recurses once per
// nesting level and has no depth limit of its own.
void write_value(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::null: out += "null"; break;
        case Value::Kind::boolean: out += v.as_bool() ? "true" : "false"; break;
        case Value::Kind::u64: write_u64(out, v.as_u64()); break;
        case Value::Kind::i64: write_i64(out, v.as_i64()); break;
        case Value::Kind::f64:
            if (std::isfinite(v.as_f64())) {
                std::string digits;
                int exponent = 0;
                double d = v.as_f64();
                if (d == 0) { out += std::signbit(d) ? "-0.0" : "0.0"; break; }
                if (std::signbit(d)) out += '-';
                shortest_digits(d, digits, exponent);
                // Within these limits the number is written out: 1e16 becomes 10000000000000000.0
                // and 1e17 becomes 1e17; 0.00001 stays plain and 0.000001 becomes 1e-6.
                if (exponent >= -5 && exponent <= 16) plain_layout(out, digits, exponent);
                else exponent_layout(out, digits, exponent, false);
            } else {
                out += "null";
            }
            break;
        case Value::Kind::string: write_string(out, v.as_string()); break;
        case Value::Kind::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v.as_array()) {
                if (!first) out += ',';
                first = false;
                write_value(out, e);
            }
            out += ']';
            break;
        }
        case Value::Kind::object: {
            out += '{';
            bool first = true;
            for (const auto& [k, e] : v.as_object()) {
                if (!first) out += ',';
                first = false;
                write_string(out, k);
                out += ':';
                write_value(out, e);
            }
            out += '}';
            break;
        }
    }
}

// Gives the same text for objects that differ just in member order, at every level of nesting.
// Scalars are left to write_value, so both writers agree on numbers and strings.
void write_value_sorted(std::string& out, const Value& v) {
    if (v.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& e : v.as_array()) {
            if (!first) out += ',';
            first = false;
            write_value_sorted(out, e);
        }
        out += ']';
        return;
    }
    if (!v.is_object()) {
        write_value(out, v);
        return;
    }
    // Sorting pointers leaves v untouched and spares copying whole subtrees.
    std::vector<const Member*> members;
    for (const auto& m : v.as_object()) members.push_back(&m);
    // Bytewise key order; a repeated key keeps its last value, as a map would.
    std::stable_sort(members.begin(), members.end(), [](const Member* a, const Member* b) { return a->first < b->first; });
    out += '{';
    bool first = true;
    for (size_t i = 0; i < members.size(); ++i) {
        // The stable sort keeps equal keys in stored order, so skipping an entry whose successor
        // has the same key leaves the last one: {"b":1,"a":2,"b":3} becomes {"a":2,"b":3}. A
        // skipped entry writes nothing, which is why the comma depends on first and not on i.
        if (i + 1 < members.size() && members[i + 1]->first == members[i]->first) continue;
        if (!first) out += ',';
        first = false;
        write_string(out, members[i]->first);
        out += ':';
        write_value_sorted(out, members[i]->second);
    }
    out += '}';
}

}  // namespace tarq::wire
