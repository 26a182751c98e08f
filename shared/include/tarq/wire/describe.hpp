// Describe a record or message kind once; reading, writing and debug text come from that description.
//
//   struct DisplayInfo {
//       std::string id;
//       std::optional<std::string> name;
//       static constexpr std::string_view wire_name = "DisplayInfo";
//       static constexpr auto wire_fields() {
//           return std::tuple{wire::req("id", &DisplayInfo::id),
//                             wire::opt("name", &DisplayInfo::name, wire::Absent::omit)};
//       }
//   };
//
// Members are read from a JSON object (by key, in any order, unknown keys skipped, repeats refused) or a JSON array
// (by position), and written in declaration order. Closed value sets are enums declared with TARQ_WIRE_VALUE_SET;
// tagged families (`Kinds` variant + `family_name` + `tag_key`) are read by tag.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tarq/error.hpp"
#include "tarq/wire/json.hpp"
#include "tarq/wire/timestamp.hpp"

namespace tarq::wire {

// --- Member descriptions -----------------------------------------------------------------------------------------

enum class Presence : uint8_t {
    required,            // absent: "missing field"
    defaulted,           // absent (or missing from the end of the array form): the default
    optional,            // absent or null: no value; the array form needs the element
    optional_defaulted,  // as optional, and may be missing from the end of the array form
};

// How an optional member without a value is written; `omit_default`: a defaulted record member whose
// `is_default()` holds (every member unset) is left out.
enum class Absent : uint8_t { null, omit, omit_default };

template <class Owner, class T>
struct Field {
    using owner_type = Owner;
    using value_type = T;
    std::string_view key;
    T Owner::*member;
    Presence presence;
    Absent absent;
    T (*make_default)();  // defaulted members; nullptr: a value-initialised T
    bool hidden = false;  // debug texts show a placeholder in place of the value (passwords and the like)

    // The same member, its value never shown in debug texts: `wire::opt_def(...).hidden_in_debug()`.
    constexpr Field hidden_in_debug() const {
        Field f = *this;
        f.hidden = true;
        return f;
    }

    // A closed value that may also be given as its position (a non-negative integer): `wire::req(...).with_index()`.
    bool index_form = false;
    constexpr Field with_index() const {
        Field f = *this;
        f.index_form = true;
        return f;
    }

    // A text member longer than this many bytes is refused where it is read: `wire::req(...).at_most(256)`.
    size_t max_bytes = 0;  // 0: no bound
    constexpr Field at_most(size_t bytes) const {
        Field f = *this;
        f.max_bytes = bytes;
        return f;
    }
};

template <class O, class T>
constexpr Field<O, T> req(std::string_view key, T O::*m) {
    return {key, m, Presence::required, Absent::null, nullptr};
}
template <class O, class T>
constexpr Field<O, T> def(std::string_view key, T O::*m, T (*make)() = nullptr) {
    return {key, m, Presence::defaulted, Absent::null, make};
}
template <class O, class T>
constexpr Field<O, std::optional<T>> opt(std::string_view key, std::optional<T> O::*m, Absent absent) {
    return {key, m, Presence::optional, Absent(absent), nullptr};
}
template <class O, class T>
constexpr Field<O, std::optional<T>> opt_def(std::string_view key, std::optional<T> O::*m, Absent absent) {
    return {key, m, Presence::optional_defaulted, absent, nullptr};
}
// Defaulted to a value-initialised T, and left out of the written object while `is_default()` holds.
template <class O, class T>
    requires requires(const T& t) { t.is_default(); }
constexpr Field<O, T> def_omit(std::string_view key, T O::*m) {
    return {key, m, Presence::defaulted, Absent::omit_default, nullptr};
}

// --- Shapes --------------------------------------------------------------------------------------------------------

template <class T>
concept Record = requires {
    { T::wire_name } -> std::convertible_to<std::string_view>;
    T::wire_fields();
};

template <class T>
concept Family = requires {
    typename T::Kinds;
    { T::family_name } -> std::convertible_to<std::string_view>;
    { T::tag_key } -> std::convertible_to<std::string_view>;
};

// A closed value set: names in declaration order, CamelCase, with their snake_case wire strings.
class ValueSetInfo {
public:
    ValueSetInfo(std::string_view type_name, std::string_view camel_names_csv);
    std::string_view type_name;
    std::vector<std::string_view> names;  // CamelCase
    std::vector<std::string> wire;        // snake_case
    std::vector<std::string_view> wire_views;
};

template <class T>
concept ValueSet = std::is_enum_v<T> && requires(T* p) {
    { wire_value_set(p) } -> std::same_as<const ValueSetInfo&>;
};

// "RemoteDesktopWebCodecsRequest" -> "remote_desktop_web_codecs_request"; digits stay with what precedes them.
std::string snake_case(std::string_view camel);

// How the errors name a record or kind: "struct DisplayInfo", "struct variant ServerMessage::Welcome", with count.
struct RecordPhrase {
    std::string_view family;  // empty for a plain record
    std::string_view name;
    size_t count;
    std::string base() const;
    std::string with_count() const;
};

template <class T>
struct Codec;

namespace detail {
template <size_t N, class F>
constexpr void for_each_index(F&& f) {
    [&]<size_t... I>(std::index_sequence<I...>) { (f(std::integral_constant<size_t, I>{}), ...); }
    (std::make_index_sequence<N>{});
}

template <class R>
constexpr size_t field_count() {
    return std::tuple_size_v<decltype(R::wire_fields())>;
}

// The error for a text member longer than its bound, none when it fits or has none.
template <class O, class T>
std::optional<Error> over_bound(const Field<O, T>& f, size_t bytes) {
    if (f.max_bytes == 0 || bytes <= f.max_bytes) return std::nullopt;
    return Error(errors::invalid_length(bytes, "a text of at most " + std::to_string(f.max_bytes) + " bytes"));
}

template <class O, class T>
Status read_into(const Field<O, T>& f, O& out, Value& v) {
    if (v.is_string())
        if (auto refused = over_bound(f, v.as_string().size())) return std::move(*refused);
    if constexpr (ValueSet<T>) {
        if (f.index_form && v.kind() == Value::Kind::u64) {
            size_t count = Codec<T>::info().wire.size();
            if (v.as_u64() >= count) {
                auto expected = "variant index 0 <= i < " + std::to_string(count);
                return Error(errors::invalid_value(unexpected_text(v), expected));
            }
            out.*(f.member) = static_cast<T>(v.as_u64());
            return {};
        }
    }
    auto r = Codec<T>::read(v);
    if (!r.ok()) return std::move(r).error();
    out.*(f.member) = std::move(r).value();
    return {};
}

template <class O, class T>
void settle_default(const Field<O, T>& f, O& out) {
    if (f.make_default) out.*(f.member) = f.make_default();
    // Required members of a type without a default (a family such as InputEvent) never come here.
    else if constexpr (std::is_default_constructible_v<T>) out.*(f.member) = T{};
}

inline void write_key(std::string& out, std::string_view key, bool& first) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += key;
    out += "\":";
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// What a debug text shows in place of a hidden member's value; an absent optional still shows as None.
inline constexpr std::string_view hidden_placeholder = "<hidden>";
template <class T>
void debug_hidden(std::string& out, const T& value) {
    if constexpr (is_optional<T>::value) {
        if (!value.has_value()) {
            out += "None";
            return;
        }
        out += "Some(";
        out += hidden_placeholder;
        out += ')';
    } else {
        out += hidden_placeholder;
    }
}
}  // namespace detail

// --- Records -------------------------------------------------------------------------------------------------------

template <Record R>
Result<R> read_record_object(Object& members, const RecordPhrase& phrase) {
    (void)phrase;
    constexpr auto fields = R::wire_fields();
    constexpr size_t N = std::tuple_size_v<decltype(fields)>;
    R out{};
    std::array<bool, N> seen{};
    for (auto& member : members) {
        // Plain references, not a structured binding: lambdas may not capture bindings before C++20 in clang 14.
        const std::string& key = member.first;
        Value& value = member.second;
        Status st;
        bool matched = false;
        detail::for_each_index<N>([&](auto I) {
            if (matched) return;
            const auto& f = std::get<I>(fields);
            if (f.key != key) return;
            matched = true;
            if (seen[I]) {
                st = Error(errors::duplicate_field(key));
                return;
            }
            seen[I] = true;
            st = detail::read_into(f, out, value);
        });
        if (!st.ok()) return std::move(st).error();
    }
    Status missing;
    detail::for_each_index<N>([&](auto I) {
        if (seen[I] || !missing.ok()) return;
        const auto& f = std::get<I>(fields);
        switch (f.presence) {
            case Presence::required: missing = Error(errors::missing_field(f.key)); break;
            case Presence::defaulted: detail::settle_default(f, out); break;
            case Presence::optional:
            case Presence::optional_defaulted: break;
        }
    });
    if (!missing.ok()) return std::move(missing).error();
    return out;
}

template <Record R>
Result<R> read_record_array(Array& elements, const RecordPhrase& phrase) {
    constexpr auto fields = R::wire_fields();
    constexpr size_t N = std::tuple_size_v<decltype(fields)>;
    R out{};
    Status st;
    detail::for_each_index<N>([&](auto I) {
        if (!st.ok()) return;
        const auto& f = std::get<I>(fields);
        if (I < elements.size()) {
            st = detail::read_into(f, out, elements[I]);
        } else if (f.presence == Presence::defaulted) {
            detail::settle_default(f, out);
        } else if (f.presence != Presence::optional_defaulted) {
            st = Error(errors::invalid_length(I, phrase.with_count()));
        }
    });
    if (!st.ok()) return std::move(st).error();
    if (elements.size() > N) return Error(errors::invalid_length(elements.size(), errors::elements_in_sequence(N)));
    return out;
}

template <Record R>
Result<R> read_record(Value& v, const RecordPhrase& phrase) {
    if (v.is_object()) return read_record_object<R>(v.as_object(), phrase);
    if (v.is_array()) return read_record_array<R>(v.as_array(), phrase);
    return Error(errors::invalid_type(unexpected_text(v), phrase.base()));
}

// Appends the record's members (no braces); `first` tells whether a member precedes them in the object.
template <Record R>
void write_members(std::string& out, const R& r, bool& first) {
    constexpr auto fields = R::wire_fields();
    detail::for_each_index<std::tuple_size_v<decltype(fields)>>([&](auto I) {
        const auto& f = std::get<I>(fields);
        using T = typename std::remove_cvref_t<decltype(f)>::value_type;
        const T& value = r.*(f.member);
        if constexpr (detail::is_optional<T>::value) {
            if (!value.has_value() && f.absent == Absent::omit) return;
        } else if constexpr (requires { value.is_default(); }) {
            if (f.absent == Absent::omit_default && value.is_default()) return;
        }
        detail::write_key(out, f.key, first);
        Codec<T>::write(out, value);
    });
}

template <Record R>
void write_record(std::string& out, const R& r) {
    out += '{';
    bool first = true;
    write_members(out, r, first);
    out += '}';
}

// "Name { key: value, ... }", or the name alone for a record without members.
template <Record R>
void debug_record(std::string& out, const R& r) {
    constexpr auto fields = R::wire_fields();
    constexpr size_t N = std::tuple_size_v<decltype(fields)>;
    out += R::wire_name;
    if constexpr (N == 0) return;
    out += " { ";
    detail::for_each_index<N>([&](auto I) {
        const auto& f = std::get<I>(fields);
        using T = typename std::remove_cvref_t<decltype(f)>::value_type;
        if (I > 0) out += ", ";
        out += f.key;
        out += ": ";
        if (f.hidden) detail::debug_hidden(out, r.*(f.member));
        else Codec<T>::debug(out, r.*(f.member));
    });
    out += " }";
}

template <Record R>
struct Codec<R> {
    static Result<R> read(Value& v) {
        return read_record<R>(v, RecordPhrase{{}, R::wire_name, detail::field_count<R>()});
    }
    static void write(std::string& out, const R& r) { write_record(out, r); }
    static void debug(std::string& out, const R& r) { debug_record(out, r); }
};

// --- Primitive member types ------------------------------------------------------------------------------------

template <>
struct Codec<std::string> {
    static Result<std::string> read(Value& v);
    static void write(std::string& out, const std::string& s) { write_string(out, s); }
    static void debug(std::string& out, const std::string& s) { debug_string(out, s); }
};

template <>
struct Codec<bool> {
    static Result<bool> read(Value& v);
    static void write(std::string& out, bool b) { out += b ? "true" : "false"; }
    static void debug(std::string& out, bool b) { out += b ? "true" : "false"; }
};

namespace detail {
Result<uint64_t> read_unsigned(const Value& v, uint64_t max, std::string_view phrase);
Result<int64_t> read_signed(const Value& v, int64_t min, int64_t max, std::string_view phrase);
template <class T>
constexpr std::string_view int_phrase() {
    if constexpr (std::is_same_v<T, uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, int32_t>) return "i32";
    else return "i64";
}
}  // namespace detail

template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Codec<T> {
    static Result<T> read(Value& v) {
        if constexpr (std::is_unsigned_v<T>) {
            auto r = detail::read_unsigned(v, std::numeric_limits<T>::max(), detail::int_phrase<T>());
            if (!r.ok()) return std::move(r).error();
            return static_cast<T>(*r);
        } else {
            auto r = detail::read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                         detail::int_phrase<T>());
            if (!r.ok()) return std::move(r).error();
            return static_cast<T>(*r);
        }
    }
    static void write(std::string& out, T n) {
        if constexpr (std::is_unsigned_v<T>) write_u64(out, n);
        else write_i64(out, n);
    }
    static void debug(std::string& out, T n) { write(out, n); }
};

template <>
struct Codec<float> {
    static Result<float> read(Value& v);
    static void write(std::string& out, float f) { write_f32(out, f); }
    static void debug(std::string& out, float f) { out += float_debug(f, true); }
};

template <>
struct Codec<Timestamp> {
    static Result<Timestamp> read(Value& v);
    static void write(std::string& out, const Timestamp& t) {
        out += '"';
        append_rfc3339(out, t);
        out += '"';
    }
    static void debug(std::string& out, const Timestamp& t) { append_rfc3339(out, t); }
};

// A generic JSON value: kept as read, written with object keys sorted bytewise at every depth.
template <>
struct Codec<Value> {
    static Result<Value> read(Value& v) { return std::move(v); }
    static void write(std::string& out, const Value& v) { write_value_sorted(out, v); }
    static void debug(std::string& out, const Value& v) { write_value_sorted(out, v); }
};

template <class T>
struct Codec<std::vector<T>> {
    static Result<std::vector<T>> read(Value& v) {
        if (!v.is_array()) return Error(errors::invalid_type(unexpected_text(v), "a sequence"));
        std::vector<T> out;
        out.reserve(v.as_array().size());
        for (auto& e : v.as_array()) {
            auto r = Codec<T>::read(e);
            if (!r.ok()) return std::move(r).error();
            out.push_back(std::move(r).value());
        }
        return out;
    }
    static void write(std::string& out, const std::vector<T>& list) {
        out += '[';
        for (size_t i = 0; i < list.size(); ++i) {
            if (i) out += ',';
            Codec<T>::write(out, list[i]);
        }
        out += ']';
    }
    static void debug(std::string& out, const std::vector<T>& list) {
        out += '[';
        for (size_t i = 0; i < list.size(); ++i) {
            if (i) out += ", ";
            Codec<T>::debug(out, list[i]);
        }
        out += ']';
    }
};

template <class T>
struct Codec<std::optional<T>> {
    static Result<std::optional<T>> read(Value& v) {
        if (v.is_null()) return std::optional<T>();
        auto r = Codec<T>::read(v);
        if (!r.ok()) return std::move(r).error();
        return std::optional<T>(std::move(r).value());
    }
    static void write(std::string& out, const std::optional<T>& o) {
        if (o) Codec<T>::write(out, *o);
        else out += "null";
    }
    static void debug(std::string& out, const std::optional<T>& o) {
        if (!o) {
            out += "None";
            return;
        }
        out += "Some(";
        Codec<T>::debug(out, *o);
        out += ')';
    }
};

// Appends `,"key":value`, a member that follows others in the object being written (the tag, at least).
template <class T>
void write_member(std::string& out, std::string_view key, const T& value) {
    out += ",\"";
    out += key;
    out += "\":";
    Codec<T>::write(out, value);
}

// --- Closed value sets -----------------------------------------------------------------------------------------

namespace detail {
// The index of the value named by `v` (a string, or an object with one key whose value is null or {}).
Result<size_t> read_value_set(const ValueSetInfo& info, const Value& v);
}  // namespace detail

template <ValueSet E>
struct Codec<E> {
    static const ValueSetInfo& info() { return wire_value_set(static_cast<E*>(nullptr)); }
    static Result<E> read(Value& v) {
        auto r = detail::read_value_set(info(), v);
        if (!r.ok()) return std::move(r).error();
        return static_cast<E>(*r);
    }
    static void write(std::string& out, E e) {
        out += '"';
        out += info().wire[static_cast<size_t>(e)];
        out += '"';
    }
    static void debug(std::string& out, E e) { out += info().names[static_cast<size_t>(e)]; }
};

template <ValueSet E>
std::string_view wire_string(E e) {
    return Codec<E>::info().wire[static_cast<size_t>(e)];
}
template <ValueSet E>
std::string_view debug_name(E e) {
    return Codec<E>::info().names[static_cast<size_t>(e)];
}
// Parses a wire string (exact match), for configuration and command-line values.
template <ValueSet E>
std::optional<E> from_wire_string(std::string_view s) {
    const auto& info = Codec<E>::info();
    for (size_t i = 0; i < info.wire.size(); ++i)
        if (info.wire[i] == s) return static_cast<E>(i);
    return std::nullopt;
}

}  // namespace tarq::wire

// Declares `enum class Name` with its values in declaration order; each travels as its name in snake_case.
#define TARQ_WIRE_VALUE_SET(Name, ...)                                                  \
    enum class Name : uint8_t { __VA_ARGS__ };                                          \
    inline const ::tarq::wire::ValueSetInfo& wire_value_set(Name*) {                    \
        static const ::tarq::wire::ValueSetInfo info(#Name, #__VA_ARGS__);              \
        return info;                                                                    \
    }
