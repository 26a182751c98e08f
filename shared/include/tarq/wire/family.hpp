// Tagged families: a variant of kinds, each a record described by `wire_name` and `wire_fields()`, tagged by the
// snake_case of its name under the family's tag key.
//
//   struct ServerMessage {
//       struct Welcome { ...; static constexpr std::string_view wire_name = "Welcome"; ... };
//       using Kinds = std::variant<Welcome, ...>;
//       static constexpr std::string_view family_name = "ServerMessage";
//       static constexpr std::string_view tag_key = "type";
//       static constexpr bool nested = false;  // true: a member value (may be tagged by position too)
//       Kinds kind;
//   };
#pragma once

#include <string>
#include <tuple>
#include <string_view>
#include <variant>
#include <vector>

#include "tarq/wire/describe.hpp"

namespace tarq::wire {

template <Family F>
class KindTable {
public:
    static constexpr size_t size = std::variant_size_v<typename F::Kinds>;
    using ObjectReader = Result<F> (*)(Object&);
    using ArrayReader = Result<F> (*)(Array&);

    static const KindTable& get() {
        static const KindTable table;
        return table;
    }

    std::vector<std::string> tags;
    std::vector<std::string_view> tag_views;
    std::array<std::string_view, size> names{};
    std::array<bool, size> unit{};
    std::array<ObjectReader, size> read_object{};
    std::array<ArrayReader, size> read_array{};
    // Each kind's member keys, in their described order.
    std::array<std::vector<std::string_view>, size> field_keys{};

    // The position of `key` among the kind's member keys, or -1.
    int field_of(size_t kind, std::string_view key) const {
        const auto& keys = field_keys[kind];
        for (size_t i = 0; i < keys.size(); ++i)
            if (keys[i] == key) return static_cast<int>(i);
        return -1;
    }

    // Index of the kind with this tag, or -1.
    int find(std::string_view tag) const {
        for (size_t i = 0; i < size; ++i)
            if (tags[i] == tag) return static_cast<int>(i);
        return -1;
    }
    std::string unknown(std::string_view tag) const { return errors::unknown_variant(tag, tag_views); }

private:
    template <size_t I>
    static Result<F> read_object_kind(Object& members) {
        using K = std::variant_alternative_t<I, typename F::Kinds>;
        RecordPhrase phrase{F::family_name, K::wire_name, detail::field_count<K>()};
        auto r = read_record_object<K>(members, phrase);
        if (!r.ok()) return std::move(r).error();
        return F{typename F::Kinds(std::in_place_index<I>, std::move(r).value())};
    }

    template <size_t I>
    static Result<F> read_array_kind(Array& elements) {
        using K = std::variant_alternative_t<I, typename F::Kinds>;
        constexpr size_t n = detail::field_count<K>();
        if constexpr (n == 0) {
            if (!elements.empty())
                return Error(errors::invalid_length(elements.size(), errors::elements_in_sequence(0)));
            return F{typename F::Kinds(std::in_place_index<I>)};
        } else {
            RecordPhrase phrase{F::family_name, K::wire_name, n};
            auto r = read_record_array<K>(elements, phrase);
            if (!r.ok()) return std::move(r).error();
            return F{typename F::Kinds(std::in_place_index<I>, std::move(r).value())};
        }
    }

    KindTable() {
        detail::for_each_index<size>([&](auto I) {
            using K = std::variant_alternative_t<I, typename F::Kinds>;
            names[I] = K::wire_name;
            tags.push_back(snake_case(K::wire_name));
            unit[I] = detail::field_count<K>() == 0;
            read_object[I] = &read_object_kind<I>;
            read_array[I] = &read_array_kind<I>;
            std::apply([&](const auto&... f) { (field_keys[I].push_back(f.key), ...); }, K::wire_fields());
        });
        for (const auto& t : tags) tag_views.emplace_back(t);
    }
};

template <Family F>
std::string family_phrase() {
    return "internally tagged enum " + std::string(F::family_name);
}

template <Family F>
std::string_view tag_of(const F& message) {
    return KindTable<F>::get().tags[message.kind.index()];
}

// Reads a whole JSON text holding one message of a top-level family. `kind_read`, when given, is set to the tag of
// the kind the text names as soon as that is known, so that a failure can still say which kind it was.
//
// Only what the kind reads is kept: a member that is none of its fields, and an element past its fields, is walked
// through and let go, and of a repeated field only its second occurrence's key is kept (the kind refuses it as a
// duplicate there). So a message holding millions of members costs no more than the members its kind reads. When
// members come before the tag, a first pass through the text finds the kind, keeping nothing. Every error is the one
// reading the whole text into a tree would give, at the same place.
template <Family F>
Result<F> read_message(std::string_view text, std::string_view* kind_read = nullptr) {
    const auto& table = KindTable<F>::get();
    int kind = -1;

    // The tag step: a string naming one of the family's kinds, errors with the position ending.
    auto read_tag = [&](Reader& r) -> Status {
        int c = r.peek_nonspace();
        if (c != '"') {
            auto v = r.read_value();
            if (!v.ok()) return std::move(v).error();
            return r.error_here(errors::invalid_type(unexpected_text(*v), "variant identifier"));
        }
        std::string tag;
        TARQ_TRY(r.read_string_into(tag));
        kind = table.find(tag);
        if (kind < 0) return r.error_here(table.unknown(tag));
        if (kind_read) *kind_read = table.tag_views[static_cast<size_t>(kind)];
        return {};
    };

    // The members of the object form, its "{" consumed. Before the kind is known they are walked through, and
    // `before_tag` tells whether any was; once it is known (and `keep`), those of its fields are kept.
    Object members;
    bool before_tag = false;
    auto read_members = [&](Reader& r, bool keep) -> Status {
        std::vector<uint8_t> occurrences(kind >= 0 ? table.field_keys[static_cast<size_t>(kind)].size() : 0);
        bool tag_seen = false;
        return r.read_object_members(
            [&](std::string& key) -> Status {
                if (key == F::tag_key) {
                    tag_seen = true;
                    TARQ_TRY(read_tag(r));
                    if (occurrences.empty()) occurrences.assign(table.field_keys[static_cast<size_t>(kind)].size(), 0);
                    return {};
                }
                if (kind < 0) before_tag = true;
                if (kind < 0 || !keep) return r.skip_value();
                const int field = table.field_of(static_cast<size_t>(kind), key);
                if (field < 0) return r.skip_value();
                uint8_t& seen = occurrences[static_cast<size_t>(field)];
                if (seen == 2) return r.skip_value();
                ++seen;
                members.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(key)),
                                     std::forward_as_tuple());
                if (seen == 2) return r.skip_value();
                return r.read_value_into(members.back().second);
            },
            // A second tag is refused as its key is read, whatever follows it.
            [&](const std::string& key) -> Status {
                if (key == F::tag_key && tag_seen) return r.error_here(errors::duplicate_field(F::tag_key));
                return {};
            });
    };

    Reader r(text);
    bool array_form = false;
    Array elements;
    size_t element_count = 0;
    int c = r.peek_nonspace();
    if (c == -1) return r.error_here("EOF while parsing a value");
    if (c == '{') {
        r.advance();
        TARQ_TRY(r.enter());
        TARQ_TRY(read_members(r, true));
        r.leave();
        if (kind < 0) return r.error_here(errors::missing_field(F::tag_key));
        if (before_tag) {
            // Members came before the tag and were let go: the text is read again, its kind known from the start.
            members.clear();
            Reader again(text);
            (void)again.peek_nonspace();
            again.advance();
            TARQ_TRY(again.enter());
            TARQ_TRY(read_members(again, true));
        }
    } else if (c == '[') {
        array_form = true;
        r.advance();
        TARQ_TRY(r.enter());
        TARQ_TRY(r.read_array_elements([&](size_t i) -> Status {
            if (i == 0) return read_tag(r);
            ++element_count;
            if (elements.size() == table.field_keys[static_cast<size_t>(kind)].size()) return r.skip_value();
            elements.emplace_back();
            return r.read_value_into(elements.back());
        }));
        r.leave();
        if (kind < 0) return r.error_here(errors::missing_field(F::tag_key));
        if (table.unit[kind] && element_count > 0)
            return r.error_here(errors::invalid_length(element_count, errors::elements_in_sequence(0)));
    } else {
        TARQ_TRY_ASSIGN(Value v, r.read_value());
        return r.error_here(errors::invalid_type(unexpected_text(v), family_phrase<F>()));
    }

    auto message = array_form ? table.read_array[kind](elements) : table.read_object[kind](members);
    // Elements past the kind's fields were counted, not kept: the kind refuses them once its fields have read.
    if (message.ok() && element_count > elements.size())
        message = Error(errors::invalid_length(element_count, errors::elements_in_sequence(elements.size())));
    if (!message.ok()) {
        // Some channels report a member's error with the position too (after the message's closing bracket).
        if constexpr (requires { F::member_errors_positioned; })
            if (F::member_errors_positioned) return r.error_here(message.error().message());
        return message;
    }
    TARQ_TRY(r.expect_end());
    return message;
}

// The kind named by a nested family's tag value: its tag, or its position as a non-negative integer.
template <Family F>
Result<int> read_nested_tag(const Value& tag) {
    const auto& table = KindTable<F>::get();
    if (tag.is_string()) {
        int k = table.find(tag.as_string());
        if (k < 0) return Error(table.unknown(tag.as_string()));
        return k;
    }
    if (tag.kind() == Value::Kind::u64) {
        if (tag.as_u64() >= table.size)
            return Error(
                errors::invalid_value(unexpected_text(tag), "variant index 0 <= i < " + std::to_string(table.size)));
        return static_cast<int>(tag.as_u64());
    }
    return Error(errors::invalid_type(unexpected_text(tag), "variant identifier"));
}

// Reads a member value holding one kind of a nested family; its tag may also be the kind's position.
template <Family F>
Result<F> read_nested(Value& v) {
    const auto& table = KindTable<F>::get();
    auto read_tag = [](const Value& tag) { return read_nested_tag<F>(tag); };
    if (v.is_object()) {
        int kind = -1;
        Object rest;
        for (auto& [key, value] : v.as_object()) {
            if (key == F::tag_key) {
                if (kind >= 0) return Error(errors::duplicate_field(F::tag_key));
                TARQ_TRY_ASSIGN(kind, read_tag(value));
                continue;
            }
            rest.emplace_back(std::move(key), std::move(value));
        }
        if (kind < 0) return Error(errors::missing_field(F::tag_key));
        return table.read_object[kind](rest);
    }
    if (v.is_array()) {
        auto& items = v.as_array();
        if (items.empty()) return Error(errors::missing_field(F::tag_key));
        TARQ_TRY_ASSIGN(int kind, read_tag(items[0]));
        Array rest(std::make_move_iterator(items.begin() + 1), std::make_move_iterator(items.end()));
        return table.read_array[kind](rest);
    }
    return Error(errors::invalid_type(unexpected_text(v), family_phrase<F>()));
}

template <Family F>
void write_message(std::string& out, const F& message) {
    out += "{\"";
    out += F::tag_key;
    out += "\":\"";
    out += tag_of(message);
    out += '"';
    std::visit(
        [&](const auto& k) {
            bool first = false;
            write_members(out, k, first);
        },
        message.kind);
    out += '}';
}

template <Family F>
void debug_message(std::string& out, const F& message) {
    std::visit([&](const auto& k) { debug_record(out, k); }, message.kind);
}

template <Family F>
std::string debug_text(const F& message) {
    std::string out;
    debug_message(out, message);
    return out;
}

template <Family F>
struct Codec<F> {
    static Result<F> read(Value& v) { return read_nested<F>(v); }
    static void write(std::string& out, const F& f) { write_message(out, f); }
    static void debug(std::string& out, const F& f) { debug_message(out, f); }
};

}  // namespace tarq::wire
