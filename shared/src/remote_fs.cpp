#include "tarq/remote_fs.hpp"

namespace tarq {

Result<std::vector<RemoteFsEntry>> RemoteFsEntry::deserialize(wire::Value& v) {
    return wire::Codec<std::vector<RemoteFsEntry>>::read(v);
}

void RemoteFsEntry::serialize_list(std::string& out, const std::vector<RemoteFsEntry>& entries) {
    wire::write_member(out, "entries", entries);
}

}  // namespace tarq
