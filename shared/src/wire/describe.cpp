#include "tarq/wire/describe.hpp"

namespace tarq::wire {

std::string snake_case(std::string_view camel) {
    std::string out;
    out.reserve(camel.size() + 8);
    for (size_t i = 0; i < camel.size(); ++i) {
        char c = camel[i];
        if (c >= 'A' && c <= 'Z') {
            if (i > 0) out += '_';
            out += static_cast<char>(c - 'A' + 'a');
        } else {
            out += c;
        }
    }
    return out;
}

ValueSetInfo::ValueSetInfo(std::string_view type, std::string_view csv) : type_name(type) {
    while (!csv.empty()) {
        auto comma = csv.find(',');
        auto item = csv.substr(0, comma);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (!item.empty()) names.push_back(item);
        if (comma == std::string_view::npos) break;
        csv.remove_prefix(comma + 1);
    }
    for (auto n : names) wire.push_back(snake_case(n));
    for (const auto& w : wire) wire_views.emplace_back(w);
}

std::string RecordPhrase::base() const {
    if (family.empty()) return "struct " + std::string(name);
    return "struct variant " + std::string(family) + "::" + std::string(name);
}

std::string RecordPhrase::with_count() const {
    return base() + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

Result<std::string> Codec<std::string>::read(Value& v) {
    if (!v.is_string()) return Error(errors::invalid_type(unexpected_text(v), "a string"));
    return std::move(v.as_string());
}

Result<bool> Codec<bool>::read(Value& v) {
    if (v.kind() != Value::Kind::boolean) return Error(errors::invalid_type(unexpected_text(v), "a boolean"));
    return v.as_bool();
}

namespace detail {

Result<uint64_t> read_unsigned(const Value& v, uint64_t max, std::string_view phrase) {
    switch (v.kind()) {
        case Value::Kind::u64:
            if (v.as_u64() > max) return Error(errors::invalid_value(unexpected_text(v), phrase));
            return v.as_u64();
        case Value::Kind::i64: return Error(errors::invalid_value(unexpected_text(v), phrase));
        default: return Error(errors::invalid_type(unexpected_text(v), phrase));
    }
}

Result<int64_t> read_signed(const Value& v, int64_t min, int64_t max, std::string_view phrase) {
    switch (v.kind()) {
        case Value::Kind::u64:
            if (v.as_u64() > static_cast<uint64_t>(max)) return Error(errors::invalid_value(unexpected_text(v), phrase));
            return static_cast<int64_t>(v.as_u64());
        case Value::Kind::i64:
            if (v.as_i64() < min || v.as_i64() > max) return Error(errors::invalid_value(unexpected_text(v), phrase));
            return v.as_i64();
        default: return Error(errors::invalid_type(unexpected_text(v), phrase));
    }
}

Result<size_t> read_value_set(const ValueSetInfo& info, const Value& v) {
    auto lookup = [&](const std::string& s) -> Result<size_t> {
        for (size_t i = 0; i < info.wire.size(); ++i)
            if (info.wire[i] == s) return i;
        return Error(errors::unknown_variant(s, info.wire_views));
    };
    if (v.is_string()) return lookup(v.as_string());
    if (v.is_object()) {
        const auto& members = v.as_object();
        if (members.size() != 1) return Error(errors::invalid_value("map", "map with a single key"));
        TARQ_TRY_ASSIGN(size_t index, lookup(members[0].first));
        const Value& inner = members[0].second;
        if (inner.is_null() || (inner.is_object() && inner.as_object().empty())) return index;
        return Error(errors::invalid_type(unexpected_text(inner), "unit"));
    }
    return Error(errors::invalid_type(unexpected_text(v), "string or map"));
}

}  // namespace detail

Result<float> Codec<float>::read(Value& v) {
    switch (v.kind()) {
        case Value::Kind::u64: return static_cast<float>(v.as_u64());
        case Value::Kind::i64: return static_cast<float>(v.as_i64());
        case Value::Kind::f64: return static_cast<float>(v.as_f64());
        default: return Error(errors::invalid_type(unexpected_text(v), "f32"));
    }
}

Result<Timestamp> Codec<Timestamp>::read(Value& v) {
    if (!v.is_string())
        return Error(errors::invalid_type(unexpected_text(v), "an RFC 3339 formatted date and time string"));
    return parse_rfc3339(v.as_string());
}

}  // namespace tarq::wire
