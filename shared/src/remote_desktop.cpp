#include "tarq/remote_desktop.hpp"

namespace tarq {

Result<DisplayInfo> DisplayInfo::deserialize(wire::Value& v) { return wire::Codec<DisplayInfo>::read(v); }

Result<std::vector<DisplayInfo>> DisplayInfo::deserialize_list(wire::Value& v) {
    return wire::Codec<std::vector<DisplayInfo>>::read(v);
}

void DisplayInfo::serialize_list(std::string& out, const std::vector<DisplayInfo>& displays) {
    wire::write_member(out, "displays", displays);
}

void DisplayInfo::fmt_debug(std::string& out) const { wire::debug_record(out, *this); }

Result<RemoteDesktopCapabilities> RemoteDesktopCapabilities::deserialize(wire::Value& v) {
    return wire::Codec<RemoteDesktopCapabilities>::read(v);
}

void RemoteDesktopCapabilities::serialize(std::string& out) const { wire::write_member(out, "capabilities", *this); }

Result<NegotiatedCodec> NegotiatedCodec::deserialize(wire::Value& v) { return wire::Codec<NegotiatedCodec>::read(v); }

void NegotiatedCodec::serialize(std::string& out) const { wire::write_member(out, "codec", *this); }

void NegotiatedCodec::fmt_debug(std::string& out) const { wire::debug_record(out, *this); }

Result<std::vector<IceServer>> IceServer::deserialize(wire::Value& v) {
    return wire::Codec<std::vector<IceServer>>::read(v);
}

void IceServer::serialize_list(std::string& out, const std::vector<IceServer>& servers) {
    wire::write_member(out, "ice_servers", servers);
}

void IceServer::fmt_debug(std::string& out) const { wire::debug_record(out, *this); }

Result<PermissionState> PermissionState::deserialize(wire::Value& v) { return wire::Codec<PermissionState>::read(v); }

void PermissionState::serialize(std::string& out) const { wire::write_member(out, "state", *this); }

void PermissionState::fmt_debug(std::string& out) const { wire::debug_record(out, *this); }

RelayControl RelayControl::with_update(std::optional<uint32_t> width, std::optional<uint32_t> height,
                                       std::optional<uint32_t> fps) const {
    RelayControl next = *this;
    if (width) next.target_width = *width;
    if (height) next.target_height = *height;
    if (fps) next.target_fps = *fps;
    return next;
}

void RelayControl::fmt_debug(std::string& out) const { wire::debug_record(out, *this); }

std::string RelayControl::debug() const {
    std::string out;
    fmt_debug(out);
    return out;
}

}  // namespace tarq
