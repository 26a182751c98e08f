// Probe registrations for the wire core: envelope, value sets, server messages.
#include "testing/wire_probe_types.hpp"
#include "tarq/envelope.hpp"
#include "tarq/server_message.hpp"
#include "tarq/value_sets.hpp"

namespace tarq::testing {

// The last argument says whether the type has a debug text and is true when left out. With false,
// Codec<T>::debug is not instantiated away but skipped at run time, so the codec must still
// declare it.
void register_core_types(ProbeTable& t) {
    add_value<std::string>(t, "string");
    add_value<bool>(t, "bool");
    add_value<uint8_t>(t, "u8");
    add_value<uint16_t>(t, "u16");
    add_value<uint32_t>(t, "u32");
    add_value<uint64_t>(t, "u64");
    add_value<int32_t>(t, "i32");
    add_value<float>(t, "f32");
    // A composite's name is plain text that a request must match exactly, spaces included.
    add_value<std::vector<uint32_t>>(t, "list of u32");
    add_value<std::optional<uint32_t>>(t, "optional u32");
    add_value<wire::Value>(t, "json");
    add_value<Envelope>(t, "Envelope", false);
    add_value<wire::Timestamp>(t, "Timestamp", false);
    add_value<CloseReason>(t, "CloseReason");
    add_value<LinuxCaptureBackend>(t, "LinuxCaptureBackend");
    add_value<VideoCodec>(t, "VideoCodec");
    add_value<PowerActionKind>(t, "PowerActionKind");
    add_value<UpdateStep>(t, "UpdateStep", false);
    add_value<StepStatus>(t, "StepStatus", false);
    add_value<PatchInstallStep>(t, "PatchInstallStep", false);
    add_value<PatchStatus>(t, "PatchStatus", false);
    add_value<PatchType>(t, "PatchType", false);
    add_value<PatchSeverity>(t, "PatchSeverity", false);
    add_value<DiskKind>(t, "DiskKind", false);
    add_value<ServiceStatus>(t, "ServiceStatus", false);
    add_value<ServiceStartType>(t, "ServiceStartType", false);
    add_value<TaskStatus>(t, "TaskStatus", false);
    add_value<OsFamily>(t, "OsFamily", false);
    // Goes in under the family's own family_name and is read from the whole text by its
    // deserialize, where the entries above go through wire::parse and wire::Codec.
    add_family<ServerMessage>(t);
}

}  // namespace tarq::testing
