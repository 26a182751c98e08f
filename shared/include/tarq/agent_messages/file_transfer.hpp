// Agent messages of file transfers: the end of an upload, and a download as a stream and as one result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarq/agent_messages/common.hpp"

namespace tarq::agent_messages {

struct FileTransferResult {
    std::string device_id;
    std::string session_id;
    std::optional<std::string> transfer_id;  // left out after a single-message upload
    std::string name;
    bool success = false;
    std::string message;
    Envelope envelope;

    static constexpr std::string_view wire_name = "FileTransferResult";
    static constexpr auto wire_fields() {
        using K = FileTransferResult;
        return std::tuple{wire::req("device_id", &K::device_id),
                          wire::req("session_id", &K::session_id),
                          wire::opt_def("transfer_id", &K::transfer_id, wire::Absent::omit),
                          wire::req("name", &K::name),
                          wire::req("success", &K::success),
                          wire::req("message", &K::message),
                          envelope_field(&K::envelope)};
    }
};

struct FileDownloadStart {
    std::string device_id;
    std::string session_id;
    std::string transfer_id;
    std::string remote_path;  // as the request gave it
    std::string name;
    uint64_t total_bytes = 0;  // 0 after a failed read
    Envelope envelope;

    static constexpr std::string_view wire_name = "FileDownloadStart";
    static constexpr auto wire_fields() {
        using K = FileDownloadStart;
        return std::tuple{wire::req("device_id", &K::device_id),     wire::req("session_id", &K::session_id),
                          wire::req("transfer_id", &K::transfer_id), wire::req("remote_path", &K::remote_path),
                          wire::req("name", &K::name),               wire::req("total_bytes", &K::total_bytes),
                          envelope_field(&K::envelope)};
    }
};

struct FileDownloadChunk {
    std::string device_id;
    std::string session_id;
    std::string transfer_id;
    uint32_t seq = 0;
    std::string data_base64;  // 1 to `file_transfer_text::chunk_bytes` bytes
    Envelope envelope;

    static constexpr std::string_view wire_name = "FileDownloadChunk";
    static constexpr auto wire_fields() {
        using K = FileDownloadChunk;
        return std::tuple{wire::req("device_id", &K::device_id),     wire::req("session_id", &K::session_id),
                          wire::req("transfer_id", &K::transfer_id), wire::req("seq", &K::seq),
                          wire::req("data_base64", &K::data_base64), envelope_field(&K::envelope)};
    }
};

struct FileDownloadEnd {
    std::string device_id;
    std::string session_id;
    std::string transfer_id;
    bool success = false;
    std::string message;
    Envelope envelope;

    static constexpr std::string_view wire_name = "FileDownloadEnd";
    static constexpr auto wire_fields() {
        using K = FileDownloadEnd;
        return std::tuple{wire::req("device_id", &K::device_id),     wire::req("session_id", &K::session_id),
                          wire::req("transfer_id", &K::transfer_id), wire::req("success", &K::success),
                          wire::req("message", &K::message),         envelope_field(&K::envelope)};
    }
};

struct FileDownloadResult {
    std::string device_id;
    std::string session_id;
    std::optional<std::string> transfer_id;  // left out when a console-session helper answers
    std::string remote_path;
    std::string name;
    std::string data_base64;  // empty when the result carries no data
    bool success = false;
    std::string message;
    Envelope envelope;

    static constexpr std::string_view wire_name = "FileDownloadResult";
    static constexpr auto wire_fields() {
        using K = FileDownloadResult;
        return std::tuple{wire::req("device_id", &K::device_id),
                          wire::req("session_id", &K::session_id),
                          wire::opt_def("transfer_id", &K::transfer_id, wire::Absent::omit),
                          wire::req("remote_path", &K::remote_path),
                          wire::req("name", &K::name),
                          wire::def("data_base64", &K::data_base64),
                          wire::req("success", &K::success),
                          wire::req("message", &K::message),
                          envelope_field(&K::envelope)};
    }
};

namespace file_transfer_text {

// Bytes of data per download chunk (65,536 base64 characters).
inline constexpr size_t chunk_bytes = 49'152;
// The daemon's single-message result carries the data only up to this size.
inline constexpr size_t legacy_result_cap = 4'194'304;
inline constexpr std::string_view legacy_cap_exceeded =
    "file exceeds the 4 MiB legacy download cap; reload the web client";
// Names when the path gives none.
inline constexpr std::string_view download_fallback_name = "download";
inline constexpr std::string_view upload_fallback_name = "upload.bin";
inline constexpr std::string_view archive_suffix = ".zip";

// "OK ({} bytes)"
std::string ok_bytes(uint64_t n);
// "Saved to {}" with the stored file's full path.
std::string saved_to(std::string_view path);

// The failures of a chunked upload that the dispatcher reports.
inline constexpr std::string_view invalid_transfer_id = "invalid transfer_id";
inline constexpr std::string_view chunked_unavailable_in_helper =
    "chunked transfer is unavailable for this helper session; use a legacy upload under 4 MiB";
inline constexpr std::string_view too_many_transfers = "too many active or duplicate file transfers";
inline constexpr std::string_view unknown_transfer_id = "unknown transfer_id";
// An end that fails or reports failure: the end's own message, ": " and the reason.
std::string end_failed(std::string_view end_message, std::string_view reason);

// How many chunks data of `n` bytes takes.
constexpr size_t chunk_count(size_t n) { return (n + chunk_bytes - 1) / chunk_bytes; }

}  // namespace file_transfer_text

}  // namespace tarq::agent_messages
