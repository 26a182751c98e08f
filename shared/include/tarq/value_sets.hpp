// The closed value sets of the wire; each value travels as the snake_case of its name.
#pragma once

#include <string>

#include "tarq/wire/describe.hpp"

namespace tarq {

TARQ_WIRE_VALUE_SET(CloseReason, OperatorClosed, AgentClosed, AgentDisconnected, ServerShutdown, ProtocolError,
                    Timeout, CodecNegotiationFailed, IceFailed)
TARQ_WIRE_VALUE_SET(LinuxCaptureBackend, Auto, DrmKms, PipewirePortal, ScreenshotTool)
TARQ_WIRE_VALUE_SET(VideoCodec, H264Software, H264Hardware, H265Hardware, Vp9, Av1)
TARQ_WIRE_VALUE_SET(PowerActionKind, Lock, Logoff, Reboot, Shutdown, Sas, RestartService)
TARQ_WIRE_VALUE_SET(UpdateStep, Accepted, Downloading, VerifyingSha256, Staging, StoppingService, SwappingBinary,
                    Restarting, Reconnected, HealthCheck, Recovery)
TARQ_WIRE_VALUE_SET(StepStatus, Pending, Running, Succeeded, Failed, Skipped)
TARQ_WIRE_VALUE_SET(PatchInstallStep, Accepted, Searching, Downloading, Installing, RebootPending)
TARQ_WIRE_VALUE_SET(PatchStatus, Missing, Installed, Failed)
TARQ_WIRE_VALUE_SET(PatchType, Os, ThirdParty)
TARQ_WIRE_VALUE_SET(PatchSeverity, Critical, High, Medium, Low, Unspecified)
TARQ_WIRE_VALUE_SET(DiskKind, Hdd, Ssd, Nvme, Unknown)
TARQ_WIRE_VALUE_SET(ServiceStatus, Running, Stopped, Paused, StartPending, StopPending, Unknown)
TARQ_WIRE_VALUE_SET(ServiceStartType, Automatic, Manual, Disabled, Boot, System, Unknown)
TARQ_WIRE_VALUE_SET(TaskStatus, Ready, Running, Disabled, Queued, Unknown)
TARQ_WIRE_VALUE_SET(OsFamily, Windows, Linux, Macos, Other)

// Writers of the sets that travel under one member key: the whole member, with its leading ",".
namespace value_sets {
void serialize_member(std::string& out, std::string_view key, std::string_view wire);
}
inline void serialize(std::string& out, LinuxCaptureBackend v) {
    value_sets::serialize_member(out, "linux_capture_backend", wire::wire_string(v));
}
inline void serialize(std::string& out, CloseReason v) { value_sets::serialize_member(out, "reason", wire::wire_string(v)); }
inline void serialize(std::string& out, PowerActionKind v) {
    value_sets::serialize_member(out, "action", wire::wire_string(v));
}
inline void serialize(std::string& out, StepStatus v) { value_sets::serialize_member(out, "status", wire::wire_string(v)); }
inline void serialize(std::string& out, OsFamily v) { value_sets::serialize_member(out, "os", wire::wire_string(v)); }

}  // namespace tarq
