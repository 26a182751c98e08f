// The JSON value tree, reader and writer primitives behind every wire record and message.
//
// The tree keeps unsigned, signed and floating numbers apart and keeps an object's members in text order,
// duplicates included: records decide for themselves what a repeated key means.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tarq/error.hpp"

namespace tarq::wire {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

class Value {
public:
    enum class Kind : uint8_t { null, boolean, u64, i64, f64, string, array, object };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(uint64_t n) : v_(n) {}
    Value(int64_t n) : v_(n) {}
    Value(double d) : v_(d) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Object o) : v_(std::move(o)) {}

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is_null() const { return kind() == Kind::null; }
    bool is_string() const { return kind() == Kind::string; }
    bool is_array() const { return kind() == Kind::array; }
    bool is_object() const { return kind() == Kind::object; }

    bool as_bool() const { return std::get<bool>(v_); }
    uint64_t as_u64() const { return std::get<uint64_t>(v_); }
    int64_t as_i64() const { return std::get<int64_t>(v_); }
    double as_f64() const { return std::get<double>(v_); }
    const std::string& as_string() const { return std::get<std::string>(v_); }
    std::string& as_string() { return std::get<std::string>(v_); }
    const Array& as_array() const { return std::get<Array>(v_); }
    Array& as_array() { return std::get<Array>(v_); }
    const Object& as_object() const { return std::get<Object>(v_); }
    Object& as_object() { return std::get<Object>(v_); }

    // The first member with this key, or null when there is none.
    const Value* find(std::string_view key) const;

    friend bool operator==(const Value&, const Value&) = default;

private:
    std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Object> v_;
};

// "boolean `true`", "integer `5`", "floating point `5.0`", "string \"x\"", "null", "sequence", "map":
// how the invalid-type and invalid-value errors name what they found.
std::string unexpected_text(const Value& v);

// The standard error texts of the wire, so every reader words them alike.
namespace errors {
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(size_t len, std::string_view expected);
// "unknown variant `x`, expected one of `a`, `b`, `c`" (or "`a` or `b`", "`a`", "there are no variants").
std::string unknown_variant(std::string_view found, const std::vector<std::string_view>& expected);
// "{n} elements in sequence" / "1 element in sequence".
std::string elements_in_sequence(size_t n);
// A reader's error text without the value it quotes (the string, number or variant it found), for a log that must
// not hold what a message carried: "invalid type: string \"abc\", expected u32" becomes "invalid type: string,
// expected u32", "unknown variant `x`, expected ..." becomes "unknown variant, expected ...". Other texts pass as
// they are.
std::string without_found_value(std::string_view message);
}  // namespace errors

// A one-pass reader over a JSON text with the standard syntax error texts and the position ending.
class Reader {
public:
    static constexpr int kMaxDepth = 128;

    explicit Reader(std::string_view text) : text_(text) {}

    // Reads one whole value at the current position (after whitespace).
    Result<Value> read_value();
    Status read_value_into(Value& out);
    // Reads one whole value as read_value_into() does, with the same errors at the same places, and keeps nothing
    // of it: a member no one reads costs no memory however large it is.
    Status skip_value();
    // Skips whitespace; returns the next byte, or -1 at the end.
    int peek_nonspace();
    // Consumes one byte.
    void advance() { ++pos_; }
    size_t pos() const { return pos_; }
    bool at_end() const { return pos_ >= text_.size(); }
    int depth() const { return depth_; }

    // Reads a JSON string at the current position (which must be a double quote).
    Result<std::string> read_string();
    Status read_string_into(std::string& out);  // appends to `out`

    // Entering and leaving an array or object, for readers that walk the structure themselves.
    Status enter();
    void leave() { --depth_; }

    // An error whose text ends with " at line L column C" for the current position.
    Error error_here(std::string_view message) const;
    Error error_at(std::string_view message, size_t pos) const;
    // The same, for an error not of the reader's own (a tag that is no string): position after what was consumed.
    Error positioned(const Error& e) const { return error_here(e.message()); }

    // Reads "{...}" members after the opening brace has been consumed, calling `on_member(std::string& key)` with the
    // reader positioned before each member's value; the callback must consume the value and may take the key.
    // `on_key(const std::string& key)`, when given, judges each key as soon as it is read, before the colon is
    // looked for: its error is the member's error, positioned at the key's end.
    template <class OnMember>
    Status read_object_members(OnMember&& on_member);
    template <class OnMember, class OnKey>
    Status read_object_members(OnMember&& on_member, OnKey&& on_key);
    template <class OnElement>
    Status read_array_elements(OnElement&& on_element);  // after "[": calls on_element(index) before each element

    // Checks that only whitespace remains.
    Status expect_end();

private:
    Status scan_string(std::string* out);  // read_string_into(), appending nothing without `out`
    Status read_number_into(Value& out);
    Status read_literal(std::string_view word);
    Status parse_escape(std::string& out);
    Result<uint16_t> read_hex4();

    std::string_view text_;
    size_t pos_ = 0;
    int depth_ = 0;
};

// Parses one whole JSON text into a value: whitespace around it, nothing else after it.
Result<Value> parse(std::string_view text);

// Where the content of a string member of the top-level object begins in `text`, and its length, for the first
// member whose key reads as `key`, when its value is a string of plain printable ASCII (no escape, no control
// character): the bytes the reader would give for it, as they stand. None when the text is no object or the walk
// fails before that member, when there is no such member, or its value is anything else. Members before it are
// walked through as the reader walks them (nested ones are not looked at); nothing after it is.
struct TextSpan {
    size_t at = 0, length = 0;
};
std::optional<TextSpan> plain_string_member(std::string_view text, std::string_view key);

// --- Writing ---------------------------------------------------------------------------------------------------

void write_string(std::string& out, std::string_view s);
void write_u64(std::string& out, uint64_t n);
void write_i64(std::string& out, int64_t n);
// Shortest form that reads back as the same f32; null when not finite.
void write_f32(std::string& out, float f);
// Writes a generic value compactly, object members sorted bytewise by key at every depth.
void write_value_sorted(std::string& out, const Value& v);
// Writes a generic value compactly, members in their order.
void write_value(std::string& out, const Value& v);

// Text of a double in the shortest form, never with an exponent, ".0" for whole values ("5.0", "0.0000001").
std::string float_text(double d);
// Debug text of an f32 or f64: decimal inside [1e-4, 1e16), else "1e16", "1.5e-7".
std::string float_debug(double d, bool single);
// A string in double quotes with the escapes of debug texts (\n, \t, \", \\, \u{1f}).
void debug_string(std::string& out, std::string_view s);

// --- Implementation of the member walkers ------------------------------------------------------------------------

template <class OnMember>
Status Reader::read_object_members(OnMember&& on_member) {
    return read_object_members(std::forward<OnMember>(on_member), [](const std::string&) { return Status{}; });
}

template <class OnMember, class OnKey>
Status Reader::read_object_members(OnMember&& on_member, OnKey&& on_key) {
    int c = peek_nonspace();
    if (c == '}') {
        advance();
        return {};
    }
    while (true) {
        if (c == -1) return error_here("EOF while parsing an object");
        if (c != '"') {
            advance();
            return error_here("key must be a string");
        }
        std::string key;
        TARQ_TRY(read_string_into(key));
        TARQ_TRY(on_key(key));
        c = peek_nonspace();
        if (c == -1) return error_here("EOF while parsing an object");
        if (c != ':') {
            advance();
            return error_here("expected `:`");
        }
        advance();
        TARQ_TRY(on_member(key));
        c = peek_nonspace();
        if (c == -1) return error_here("EOF while parsing an object");
        if (c == '}') {
            advance();
            return {};
        }
        if (c != ',') {
            advance();
            return error_here("expected `,` or `}`");
        }
        advance();
        c = peek_nonspace();
        if (c == '}') {
            advance();
            return error_here("trailing comma");
        }
    }
}

template <class OnElement>
Status Reader::read_array_elements(OnElement&& on_element) {
    int c = peek_nonspace();
    if (c == ']') {
        advance();
        return {};
    }
    for (size_t i = 0;; ++i) {
        if (c == -1) return error_here("EOF while parsing a list");
        TARQ_TRY(on_element(i));
        c = peek_nonspace();
        if (c == -1) return error_here("EOF while parsing a list");
        if (c == ']') {
            advance();
            return {};
        }
        if (c != ',') {
            advance();
            return error_here("expected `,` or `]`");
        }
        advance();
        c = peek_nonspace();
        if (c == ']') {
            advance();
            return error_here("trailing comma");
        }
    }
}

}  // namespace tarq::wire
