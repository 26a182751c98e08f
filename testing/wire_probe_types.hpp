// Helpers to register wire types with the probe.
#pragma once

#include <map>
#include <string>

#include "testing/wire_probe.hpp"
#include "tarq/wire/describe.hpp"

namespace tarq::testing {

using ProbeTable = std::map<std::string, ProbeFn, std::less<>>;

// A member-value type: the input is parsed as JSON, then read by the type's own reader.
template <class T>
ProbeResult probe_value(std::string_view input, bool has_debug) {
    ProbeResult out;
    auto parsed = wire::parse(input);
    if (!parsed.ok()) {
        out.error = parsed.error().message();
        return out;
    }
    auto value = wire::Codec<T>::read(*parsed);
    if (!value.ok()) {
        out.error = value.error().message();
        return out;
    }
    out.ok = true;
    wire::Codec<T>::write(out.written, *value);
    if (has_debug) {
        std::string d;
        wire::Codec<T>::debug(d, *value);
        out.debug = d;
    }
    return out;
}

template <class T>
void add_value(ProbeTable& t, std::string name, bool has_debug = true) {
    t.emplace(std::move(name), [has_debug](std::string_view in) { return probe_value<T>(in, has_debug); });
}

// A top-level family read from the whole text, written and shown by its own entry points: the shared library's
// code, which the family's readers and writers are compiled into once.
template <class F>
void add_family(ProbeTable& t) {
    t.emplace(std::string(F::family_name), [](std::string_view in) {
        ProbeResult out;
        auto m = F::deserialize(in);
        if (!m.ok()) {
            out.error = m.error().message();
            return out;
        }
        out.ok = true;
        (void)m->serialize(out.written);
        out.debug = m->debug();
        return out;
    });
}

// Registration functions, one per area of the vocabulary.
void register_core_types(ProbeTable& t);
void register_record_types(ProbeTable& t);
void register_agent_types(ProbeTable& t);
void register_helper_types(ProbeTable& t);

}  // namespace tarq::testing
