#include "tarq/telemetry.hpp"

namespace tarq {

Result<Telemetry> Telemetry::deserialize(wire::Value& v) { return wire::Codec<Telemetry>::read(v); }

void Telemetry::serialize(std::string& out) const { wire::write_record(out, *this); }

}  // namespace tarq
