// Patch records shared by the patch scan, the patch queue and their messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarq/error.hpp"
#include "tarq/value_sets.hpp"
#include "tarq/wire/describe.hpp"

namespace tarq::patching {

// The default of a pending patch's `source`.
inline std::string default_source() { return "native"; }

}  // namespace tarq::patching

namespace tarq {

// One pending update: a system update ("native" label) or a Homebrew package ("3pp:" + app_key).
struct PendingPatch {
    std::string patch_id;
    std::string title;
    PatchSeverity severity = PatchSeverity::Unspecified;
    PatchStatus status = PatchStatus::Missing;
    std::vector<std::string> kb_article_ids;
    std::vector<std::string> categories;
    // None means the size is not known, which differs from a size of 0; test has_value() before
    // adding sizes up.
    std::optional<uint64_t> size_bytes;
    bool reboot_required = false;
    std::optional<std::string> native_update_id;
    std::optional<std::string> target_release;
    // Starts as Os, in step with the default source of "native"; code that builds a record for an
    // application has to set both this and source.
    PatchType patch_type = PatchType::Os;
    std::optional<std::string> app_name;
    std::optional<std::string> app_publisher;
    std::optional<std::string> app_current_version;
    std::optional<std::string> app_available_version;
    // Uses the same function that wire_fields() passes for this key, so a record built in code and
    // one read without a "source" key start from a single definition of the default.
    std::string source = patching::default_source();
    std::optional<std::string> app_key;
    bool uninstall_supported = false;

    static constexpr std::string_view wire_name = "PendingPatch";
    // Optional members follow two rules here. A missing size_bytes is written as null, so its key
    // stays, while the other optional members are omitted together with their keys. The three def
    // entries, patch_type, source and uninstall_supported, are plain members that have a default
    // instead of a none state. Changing an entry from one kind to another changes the JSON that
    // the other end sees.
    static constexpr auto wire_fields() {
        using P = PendingPatch;
        using wire::Absent;
        return std::tuple{wire::req("patch_id", &P::patch_id),
                          wire::req("title", &P::title),
                          wire::req("severity", &P::severity),
                          wire::req("status", &P::status),
                          wire::req("kb_article_ids", &P::kb_article_ids),
                          wire::req("categories", &P::categories),
                          wire::opt("size_bytes", &P::size_bytes, Absent::null),
                          wire::req("reboot_required", &P::reboot_required),
                          wire::opt_def("native_update_id", &P::native_update_id, Absent::omit),
                          wire::opt_def("target_release", &P::target_release, Absent::omit),
                          wire::def("patch_type", &P::patch_type),
                          wire::opt("app_name", &P::app_name, Absent::omit),
                          wire::opt("app_publisher", &P::app_publisher, Absent::omit),
                          wire::opt("app_current_version", &P::app_current_version, Absent::omit),
                          wire::opt("app_available_version", &P::app_available_version, Absent::omit),
                          wire::def("source", &P::source, &patching::default_source),
                          wire::opt("app_key", &P::app_key, Absent::omit),
                          wire::def("uninstall_supported", &P::uninstall_supported)};
    }
    // Covers every member, including status and the available version, so the same update seen at
    // two stages compares unequal. Match on patch_id to find the same patch again.
    friend bool operator==(const PendingPatch&, const PendingPatch&) = default;

    // The whole "patches" member.
    static Result<std::vector<PendingPatch>> deserialize(wire::Value& v);
    // Appends `,"patches":[...]`.
    static void serialize_list(std::string& out, const std::vector<PendingPatch>& patches);
};

// Why a scan has nothing to report. The tool output members travel as "stdout" and "stderr".
struct PatchScanError {
    std::string message;
    // The member can't simply be called stdout, because <cstdio> defines stdout and stderr as
    // macros; the suffix avoids the clash and wire_fields() supplies the plain key.
    std::optional<std::string> stdout_text;
    std::optional<std::string> stderr_text;

    static constexpr std::string_view wire_name = "PatchScanError";
    // With only a message set, the object has the single key "message"; each captured output adds
    // its own key. An output that was captured but empty is still present, as an empty string.
    static constexpr auto wire_fields() {
        return std::tuple{wire::req("message", &PatchScanError::message),
                          wire::opt_def("stdout", &PatchScanError::stdout_text, wire::Absent::omit),
                          wire::opt_def("stderr", &PatchScanError::stderr_text, wire::Absent::omit)};
    }
    friend bool operator==(const PatchScanError&, const PatchScanError&) = default;

    // A present error (the snapshot reader takes null as none).
    static Result<PatchScanError> deserialize(wire::Value& v);
    // Appends `,"error":{...}`.
    void serialize(std::string& out) const;
};

// A whole patch scan: the member "scan" of a patch_scan message.
struct PatchScanSnapshot {
    std::string hostname;
    OsFamily os = OsFamily::Macos;
    std::string os_version;
    std::string agent_version;
    wire::Timestamp captured_at;
    std::vector<PendingPatch> patches;  // system updates, then Homebrew formulae, then casks
    // Tells two empty results apart: no patches and no error means the scan found nothing pending,
    // while no patches with an error means it could not report. Check this before treating an
    // empty list as up to date. The type itself doesn't stop both from being filled.
    std::optional<PatchScanError> error;

    static constexpr std::string_view wire_name = "PatchScanSnapshot";
    // The error entry is the only optional one, and its key is omitted when there is none, unlike
    // the optional snapshots of the inventory, which are written as null. The patches key is
    // required even when the list is empty.
    static constexpr auto wire_fields() {
        using S = PatchScanSnapshot;
        return std::tuple{wire::req("hostname", &S::hostname),
                          wire::req("os", &S::os),
                          wire::req("os_version", &S::os_version),
                          wire::req("agent_version", &S::agent_version),
                          wire::req("captured_at", &S::captured_at),
                          wire::req("patches", &S::patches),
                          wire::opt_def("error", &S::error, wire::Absent::omit)};
    }
    // Since captured_at and the order of patches both count, two scans of an unchanged machine
    // normally compare unequal.
    friend bool operator==(const PatchScanSnapshot&, const PatchScanSnapshot&) = default;

    static Result<PatchScanSnapshot> deserialize(wire::Value& v);
    // Appends `,"scan":{...}`.
    void serialize(std::string& out) const;
};

}  // namespace tarq
