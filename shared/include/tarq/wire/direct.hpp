// Reading a record straight from its JSON text into the typed value, without building the value tree first.
//
//   auto snapshot = wire::read_record_text<HardwareSnapshot>(text);
//
// The direct pass reads with the same reader and fills each member exactly as the tree path does (scalars, value
// sets and generic values go through their codecs one by one; records, lists and optionals are walked in place). It
// takes only texts the tree path would accept: at anything else (a syntax fault, a wrong type, a repeated or
// missing member, the array form of a record) it gives up, and the tree path reads the text again, so every error
// keeps its text.
#pragma once

#include <string>
#include <string_view>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "tarq/wire/describe.hpp"

namespace tarq::wire {
namespace direct {

// Optionals and lists whose values can be made empty first and read in place.
template <class T>
struct in_place_optional : std::false_type {};
template <class T>
struct in_place_optional<std::optional<T>> : std::is_default_constructible<T> {};
template <class T>
struct in_place_vector : std::false_type {};
template <class T>
struct in_place_vector<std::vector<T>> : std::is_default_constructible<T> {};

// A failure of the direct pass: carries no text, the tree path makes it.
inline Error gave_up() { return Error(std::string()); }

// The reader with the text it reads, for the two steps taken most often: the next byte when no white space stands
// before it (compact texts), and a string of plain printable ASCII without escapes. Anything else goes to the reader.
struct Cursor {
    Reader& r;
    std::string_view text;

    int peek() {
        size_t at = r.pos();
        if (at < text.size()) {
            char c = text[at];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
        }
        return r.peek_nonspace();
    }
    // At a double quote: the string's content into `out` (replacing it).
    bool string(std::string& out) {
        const size_t open = r.pos();
        const auto* data = reinterpret_cast<const unsigned char*>(text.data());
        size_t end = open + 1;
        while (end < text.size() && data[end] >= 0x20 && data[end] < 0x80 && data[end] != '"' && data[end] != '\\')
            ++end;
        if (end < text.size() && data[end] == '"') {
            out.assign(text.data() + open + 1, end - open - 1);
            for (size_t k = open; k <= end; ++k) r.advance();
            return true;
        }
        out.clear();
        return r.read_string_into(out).ok();
    }
    // A number of at most 19 digits without sign, fraction or exponent (so surely a u64), consumed; false leaves
    // the reader where it was.
    bool plain_unsigned(uint64_t& value) {
        const size_t at = r.pos();
        size_t end = at;
        uint64_t v = 0;
        while (end < text.size() && end - at < 20 && text[end] >= '0' && text[end] <= '9')
            v = v * 10 + static_cast<uint64_t>(text[end++] - '0');
        const size_t digits = end - at;
        if (digits == 0 || digits > 19 || (text[at] == '0' && digits > 1)) return false;
        if (end < text.size() && (text[end] == '.' || text[end] == 'e' || text[end] == 'E')) return false;
        for (size_t k = at; k < end; ++k) r.advance();
        value = v;
        return true;
    }
};

template <class T>
bool read(Cursor& r, T& out);

// One value read as the tree path reads it: into a value, then through the type's codec.
template <class T>
bool read_leaf(Cursor& c, T& out) {
    Value v;
    if (!c.r.read_value_into(v).ok()) return false;
    auto typed = Codec<T>::read(v);
    if (!typed.ok()) return false;
    out = std::move(typed).value();
    return true;
}

template <class O, class T>
bool read_field(Cursor& r, const Field<O, T>& f, O& out) {
    if constexpr (ValueSet<T>) {
        Value v;  // the index form is decided on the value
        return r.r.read_value_into(v).ok() && detail::read_into(f, out, v).ok();
    } else if constexpr (std::is_same_v<T, std::string>) {
        // A text past its bound is left to the tree path, which refuses it with its error.
        return read(r, out.*(f.member)) && !detail::over_bound(f, (out.*(f.member)).size());
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        const auto& text = out.*(f.member);
        return read(r, out.*(f.member)) && !(text && detail::over_bound(f, text->size()));
    } else {
        return read(r, out.*(f.member));
    }
}

// The members of an object after its "{", with the reader's syntax rules (those of read_object_members), each key
// read into one reused buffer; `on_member(key)` reads the value.
template <class OnMember>
bool read_members(Cursor& cur, OnMember&& on_member) {
    std::string key;
    int c = cur.peek();
    if (c == '}') {
        cur.r.advance();
        return true;
    }
    for (;;) {
        if (c != '"') return false;
        if (!cur.string(key)) return false;
        if (cur.peek() != ':') return false;
        cur.r.advance();
        if (!on_member(std::string_view(key))) return false;
        c = cur.peek();
        if (c == '}') {
            cur.r.advance();
            return true;
        }
        if (c != ',') return false;
        cur.r.advance();
        c = cur.peek();
    }
}

template <class R>
bool read_record(Cursor& r, R& out) {
    constexpr auto fields = R::wire_fields();
    constexpr size_t N = std::tuple_size_v<decltype(fields)>;
    static constexpr auto keys = [] {
        std::array<std::string_view, N> k{};
        detail::for_each_index<N>([&](auto I) { k[I] = std::get<I>(R::wire_fields()).key; });
        return k;
    }();
    if (r.peek() != '{') return false;
    r.r.advance();
    if (!r.r.enter().ok()) return false;
    out = R{};
    std::array<bool, N> seen{};
    size_t next = 0;  // members mostly come in their described order: that key is tried first
    bool members = read_members(r, [&](std::string_view key) {
        auto same = [&](std::string_view k) {
            return k.size() == key.size() && (k.empty() || (k[0] == key[0] && k == key));
        };
        size_t found = N;
        if (next < N && same(keys[next])) found = next;
        for (size_t i = 0; i < N && found == N; ++i)
            if (same(keys[i])) found = i;
        if (found == N) {
            Value skipped;  // unknown members are skipped, after the reader has checked them
            return r.r.read_value_into(skipped).ok();
        }
        if (seen[found]) return false;
        seen[found] = true;
        next = found + 1;
        bool good = false;
        detail::for_each_index<N>([&](auto I) {
            if (I == found) good = read_field(r, std::get<I>(fields), out);
        });
        return good;
    });
    if (!members) return false;
    r.r.leave();
    bool complete = true;
    detail::for_each_index<N>([&](auto I) {
        if (seen[I] || !complete) return;
        const auto& f = std::get<I>(fields);
        if (f.presence == Presence::required) complete = false;
        else if (f.presence == Presence::defaulted) detail::settle_default(f, out);
    });
    return complete;
}

template <class T>
bool read(Cursor& r, T& out) {
    if constexpr (std::is_same_v<T, std::string>) {
        return r.peek() == '"' && r.string(out);
    } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        uint64_t v = 0;
        const int c = r.peek();
        if (c < '0' || c > '9' || !r.plain_unsigned(v)) return read_leaf(r, out);
        if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
        out = static_cast<T>(v);
        return true;
    } else if constexpr (in_place_optional<T>::value) {
        if (r.peek() == 'n') {
            Value null;
            if (!r.r.read_value_into(null).ok()) return false;
            out.reset();
            return true;
        }
        out.emplace();
        return read(r, *out);
    } else if constexpr (in_place_vector<T>::value) {
        if (r.peek() != '[') return false;
        r.r.advance();
        if (!r.r.enter().ok()) return false;
        out.clear();
        int c = r.peek();
        if (c == ']') {
            r.r.advance();
        } else {
            for (;;) {
                out.emplace_back();
                if (!read(r, out.back())) return false;
                c = r.peek();
                if (c == ']') {
                    r.r.advance();
                    break;
                }
                if (c != ',') return false;
                r.r.advance();
                if (r.peek() == ']') return false;  // a trailing comma
            }
        }
        r.r.leave();
        return true;
    } else if constexpr (Record<T> && !Family<T> && std::is_default_constructible_v<T>) {
        return read_record(r, out);
    } else {
        return read_leaf(r, out);
    }
}

}  // namespace direct

// Reads one whole JSON text holding a record; the same values and the same error texts as parsing the text and
// reading the record from the tree.
template <Record R>
Result<R> read_record_text(std::string_view text) {
    if constexpr (std::is_default_constructible_v<R>) {
        Reader r(text);
        direct::Cursor cursor{r, text};
        R out{};
        if (direct::read(cursor, out) && r.expect_end().ok()) return out;
    }
    auto tree = parse(text);
    if (!tree.ok()) return std::move(tree).error();
    return Codec<R>::read(*tree);
}

}  // namespace tarq::wire
