// The envelope every agent message carries: its time stamp.
#pragma once

#include <string>

#include "tarq/wire/describe.hpp"

namespace tarq {

struct Envelope {
    wire::Timestamp ts = wire::Timestamp::now();

    static constexpr std::string_view wire_name = "Envelope";
    static constexpr auto wire_fields() { return std::tuple{wire::def("ts", &Envelope::ts, &wire::Timestamp::now)}; }

    static Result<Envelope> deserialize(wire::Value& v) { return wire::Codec<Envelope>::read(v); }
    // Appends the whole member "envelope", with the leading "," of a member that follows others.
    void serialize(std::string& out) const {
        out += ",\"envelope\":";
        wire::write_record(out, *this);
    }
};

inline Envelope default_envelope() { return Envelope{}; }

}  // namespace tarq
