// Agent messages answering the remote file browser: roots, a directory's entries, a directory's creation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tarq/agent_messages/common.hpp"
#include "tarq/remote_fs.hpp"

namespace tarq::agent_messages {

struct RemoteFsRootsResult {
    std::string device_id;
    std::string session_id;
    std::vector<std::string> roots;
    Envelope envelope;

    static constexpr std::string_view wire_name = "RemoteFsRootsResult";
    static constexpr auto wire_fields() {
        using K = RemoteFsRootsResult;
        return std::tuple{wire::req("device_id", &K::device_id), wire::req("session_id", &K::session_id),
                          wire::req("roots", &K::roots), envelope_field(&K::envelope)};
    }
};

struct RemoteFsListResult {
    std::string device_id;
    std::string session_id;
    std::string path;                    // as requested
    std::vector<RemoteFsEntry> entries;  // directories first, then by lower-cased name
    bool success = false;
    std::string message;  // empty on success, the error chain on failure
    Envelope envelope;

    static constexpr std::string_view wire_name = "RemoteFsListResult";
    static constexpr auto wire_fields() {
        using K = RemoteFsListResult;
        return std::tuple{wire::req("device_id", &K::device_id), wire::req("session_id", &K::session_id),
                          wire::req("path", &K::path),           wire::def("entries", &K::entries),
                          wire::req("success", &K::success),     wire::req("message", &K::message),
                          envelope_field(&K::envelope)};
    }
};

struct RemoteFsMkdirResult {
    std::string device_id;
    std::string session_id;
    std::string path;  // as requested
    bool success = false;
    std::string message;
    Envelope envelope;

    static constexpr std::string_view wire_name = "RemoteFsMkdirResult";
    static constexpr auto wire_fields() {
        using K = RemoteFsMkdirResult;
        return std::tuple{wire::req("device_id", &K::device_id), wire::req("session_id", &K::session_id),
                          wire::req("path", &K::path),           wire::req("success", &K::success),
                          wire::req("message", &K::message),     envelope_field(&K::envelope)};
    }

    // "Created {}" with the requested path.
    static std::string created_message(std::string_view path);
};

}  // namespace tarq::agent_messages
