#include "tarq/helper_protocol.hpp"

#include "tarq/wire/family.hpp"

namespace tarq {
namespace {

template <class F>
Result<size_t> family_tag(const wire::Value& tag) {
    if (!tag.is_string()) return tarq::Error(wire::errors::invalid_type(wire::unexpected_text(tag), "variant identifier"));
    const auto& table = wire::KindTable<F>::get();
    int kind = table.find(tag.as_string());
    if (kind < 0) return tarq::Error(table.unknown(tag.as_string()));
    return static_cast<size_t>(kind);
}

}  // namespace

Result<HelperRequest> HelperRequest::deserialize(std::string_view text) { return wire::read_message<HelperRequest>(text); }
Result<size_t> HelperRequest::deserialize_tag(const wire::Value& tag) { return family_tag<HelperRequest>(tag); }
void HelperRequest::serialize(std::string& out) const { wire::write_message(out, *this); }
std::string HelperRequest::to_json() const {
    std::string out;
    out.reserve(128);
    serialize(out);
    return out;
}
void HelperRequest::fmt_debug(std::string& out) const { wire::debug_message(out, *this); }
std::string HelperRequest::debug() const { return wire::debug_text(*this); }

Result<HelperResponse> HelperResponse::deserialize(std::string_view text) {
    return wire::read_message<HelperResponse>(text);
}
Result<size_t> HelperResponse::deserialize_tag(const wire::Value& tag) { return family_tag<HelperResponse>(tag); }
void HelperResponse::serialize(std::string& out) const { wire::write_message(out, *this); }
std::string HelperResponse::to_json() const {
    std::string out;
    out.reserve(128);
    serialize(out);
    return out;
}
void HelperResponse::fmt_debug(std::string& out) const { wire::debug_message(out, *this); }
std::string HelperResponse::debug() const { return wire::debug_text(*this); }

}  // namespace tarq
