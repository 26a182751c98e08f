#include "tarq/patching.hpp"

namespace tarq {

Result<std::vector<PendingPatch>> PendingPatch::deserialize(wire::Value& v) {
    return wire::Codec<std::vector<PendingPatch>>::read(v);
}

void PendingPatch::serialize_list(std::string& out, const std::vector<PendingPatch>& patches) {
    wire::write_member(out, "patches", patches);
}

Result<PatchScanError> PatchScanError::deserialize(wire::Value& v) { return wire::Codec<PatchScanError>::read(v); }

void PatchScanError::serialize(std::string& out) const { wire::write_member(out, "error", *this); }

Result<PatchScanSnapshot> PatchScanSnapshot::deserialize(wire::Value& v) {
    return wire::Codec<PatchScanSnapshot>::read(v);
}

void PatchScanSnapshot::serialize(std::string& out) const { wire::write_member(out, "scan", *this); }

}  // namespace tarq
