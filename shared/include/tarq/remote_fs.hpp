// One entry of a remote file browser listing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarq/error.hpp"
#include "tarq/wire/describe.hpp"

namespace tarq {

// An entry whose attributes cannot be read is still listed: not a directory, size 0, no modification time.
struct RemoteFsEntry {
    std::string name;
    bool is_dir = false;
    uint64_t size_bytes = 0;  // 0 for a directory
    std::optional<uint64_t> modified_unix_secs;

    static constexpr std::string_view wire_name = "RemoteFsEntry";
    static constexpr auto wire_fields() {
        return std::tuple{wire::req("name", &RemoteFsEntry::name), wire::req("is_dir", &RemoteFsEntry::is_dir),
                          wire::def("size_bytes", &RemoteFsEntry::size_bytes),
                          wire::opt_def("modified_unix_secs", &RemoteFsEntry::modified_unix_secs, wire::Absent::omit)};
    }
    friend bool operator==(const RemoteFsEntry&, const RemoteFsEntry&) = default;

    // The whole "entries" member.
    static Result<std::vector<RemoteFsEntry>> deserialize(wire::Value& v);
    // Appends `,"entries":[...]`, in the producer's order.
    static void serialize_list(std::string& out, const std::vector<RemoteFsEntry>& entries);
};

}  // namespace tarq
