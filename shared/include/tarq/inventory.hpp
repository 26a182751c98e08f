// The inventory report: hardware (hardware.hpp), installed software, services and scheduled tasks. Each snapshot
// opens with the same header: hostname, os, os_version, agent_version, captured_at.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tarq/error.hpp"
#include "tarq/hardware.hpp"
#include "tarq/value_sets.hpp"
#include "tarq/wire/describe.hpp"

namespace tarq {

// Declares the records of the software, service and scheduled task snapshots, each of which pairs
// the common header with a vector of item records. Each struct describes itself to the wire layer
// through wire_fields(), a compile-time tuple that binds a JSON key to a member pointer. The item
// types read a whole list from one member value, while the snapshot types read a single object. On
// output a snapshot appends itself to a string with a leading comma, so the caller must already
// have opened the enclosing object and written a member before it. The software snapshot is
// written by an ordinary method; the other two go through static methods that take an optional, so
// that a missing snapshot can still be written as null.
struct InstalledApp {
    std::string name;
    std::optional<std::string> version;
    std::optional<std::string> publisher;         // "Homebrew" for Homebrew packages
    std::optional<std::string> install_date;      // free text
    std::optional<std::string> install_location;

    static constexpr std::string_view wire_name = "InstalledApp";
    static constexpr auto wire_fields() {
        using A = InstalledApp;
        return std::tuple{wire::req("name", &A::name), wire::opt("version", &A::version, wire::Absent::null),
                          wire::opt("publisher", &A::publisher, wire::Absent::null),
                          wire::opt("install_date", &A::install_date, wire::Absent::null),
                          wire::opt("install_location", &A::install_location, wire::Absent::null)};
    }
    friend bool operator==(const InstalledApp&, const InstalledApp&) = default;
    // The whole "installed_apps" member.
    static Result<std::vector<InstalledApp>> deserialize(wire::Value& v);
};

struct SoftwareSnapshot {
    std::string hostname;
    // A default-constructed snapshot already says Macos, so code that fills one in on another
    // system must set this, or the report names the wrong platform without any error.
    OsFamily os = OsFamily::Macos;
    std::string os_version;
    std::string agent_version;
    // Has no initializer here, so its starting value is whatever the default constructor of
    // wire::Timestamp leaves; set it when the data is gathered.
    wire::Timestamp captured_at;
    std::vector<InstalledApp> installed_apps;

    static constexpr std::string_view wire_name = "SoftwareSnapshot";
    // Each entry ties a key to a member by pointer, so renaming the C++ member leaves the JSON key
    // as it is, while editing the string changes the message format. A member left out of this
    // tuple would still count in operator== but would be unknown to the wire layer.
    static constexpr auto wire_fields() {
        using S = SoftwareSnapshot;
        return std::tuple{wire::req("hostname", &S::hostname),       wire::req("os", &S::os),
                          wire::req("os_version", &S::os_version),   wire::req("agent_version", &S::agent_version),
                          wire::req("captured_at", &S::captured_at), wire::req("installed_apps", &S::installed_apps)};
    }
    // Compares the header as well as the list, so two snapshots with the same apps but different
    // captured_at values are unequal. To detect a change in the software alone, compare
    // installed_apps, where element order matters too.
    friend bool operator==(const SoftwareSnapshot&, const SoftwareSnapshot&) = default;
    // Takes the value by non-const reference, so pass a named value and don't count on it being
    // unchanged afterwards.
    static Result<SoftwareSnapshot> deserialize(wire::Value& v);
    // Appends `,"software":{...}`.
    void serialize(std::string& out) const;
};

struct ServiceInfo {
    std::string name;
    std::optional<std::string> display_name;
    // Status and start type both begin as Unknown and are required fields, so a service whose
    // state could not be found is still reported, with Unknown in place of a missing key.
    ServiceStatus status = ServiceStatus::Unknown;
    ServiceStartType start_type = ServiceStartType::Unknown;
    std::optional<std::string> description;

    static constexpr std::string_view wire_name = "ServiceInfo";
    // Only display_name and description may be none, and both are then written as null: a service
    // with just a name still carries all five keys.
    static constexpr auto wire_fields() {
        using I = ServiceInfo;
        return std::tuple{wire::req("name", &I::name), wire::opt("display_name", &I::display_name, wire::Absent::null),
                          wire::req("status", &I::status), wire::req("start_type", &I::start_type),
                          wire::opt("description", &I::description, wire::Absent::null)};
    }
    // An absent optional differs from an empty string, so a service with no description is not
    // equal to one whose description is "".
    friend bool operator==(const ServiceInfo&, const ServiceInfo&) = default;
    // The whole "services" member of a snapshot.
    static Result<std::vector<ServiceInfo>> deserialize(wire::Value& v);
};

struct ServiceSnapshot {
    std::string hostname;
    OsFamily os = OsFamily::Macos;
    std::string os_version;
    std::string agent_version;
    wire::Timestamp captured_at;
    std::vector<ServiceInfo> services;

    static constexpr std::string_view wire_name = "ServiceSnapshot";
    static constexpr auto wire_fields() {
        using S = ServiceSnapshot;
        // The first five entries repeat the header of the other snapshots under the same keys; a
        // change to the header has to be made in all three tuples.
        return std::tuple{wire::req("hostname", &S::hostname),       wire::req("os", &S::os),
                          wire::req("os_version", &S::os_version),   wire::req("agent_version", &S::agent_version),
                          wire::req("captured_at", &S::captured_at), wire::req("services", &S::services)};
    }
    friend bool operator==(const ServiceSnapshot&, const ServiceSnapshot&) = default;
    // A present snapshot (the message reader takes null as none).
    static Result<ServiceSnapshot> deserialize(wire::Value& v);
    // Appends `,"services":` and the snapshot, or null when the message has none.
    static void serialize(std::string& out, const std::optional<ServiceSnapshot>& snapshot);
};

struct ScheduledTaskInfo {
    std::string name;
    std::optional<std::string> path;
    TaskStatus status = TaskStatus::Unknown;
    // None stands for no known time, for this member and for next_run_at; no special timestamp
    // value is needed for a task without one.
    std::optional<wire::Timestamp> last_run_at;
    std::optional<wire::Timestamp> next_run_at;
    std::optional<std::string> last_result;
    std::optional<std::string> author;
    std::optional<std::string> description;

    static constexpr std::string_view wire_name = "ScheduledTaskInfo";
    // Name and status are the required fields. The other six are optional and written as null when
    // none, so a reader of the JSON can rely on the keys being there.
    static constexpr auto wire_fields() {
        using T = ScheduledTaskInfo;
        return std::tuple{wire::req("name", &T::name),
                          wire::opt("path", &T::path, wire::Absent::null),
                          wire::req("status", &T::status),
                          wire::opt("last_run_at", &T::last_run_at, wire::Absent::null),
                          wire::opt("next_run_at", &T::next_run_at, wire::Absent::null),
                          wire::opt("last_result", &T::last_result, wire::Absent::null),
                          wire::opt("author", &T::author, wire::Absent::null),
                          wire::opt("description", &T::description, wire::Absent::null)};
    }
    friend bool operator==(const ScheduledTaskInfo&, const ScheduledTaskInfo&) = default;
    // The whole "tasks" member of a snapshot.
    static Result<std::vector<ScheduledTaskInfo>> deserialize(wire::Value& v);
};

struct ScheduledTaskSnapshot {
    std::string hostname;
    OsFamily os = OsFamily::Macos;
    std::string os_version;
    std::string agent_version;
    wire::Timestamp captured_at;
    // An empty vector means a snapshot was taken and holds no tasks, which is distinct from having
    // no snapshot at all, written as null by serialize.
    std::vector<ScheduledTaskInfo> tasks;

    static constexpr std::string_view wire_name = "ScheduledTaskSnapshot";
    static constexpr auto wire_fields() {
        using S = ScheduledTaskSnapshot;
        return std::tuple{wire::req("hostname", &S::hostname),       wire::req("os", &S::os),
                          wire::req("os_version", &S::os_version),   wire::req("agent_version", &S::agent_version),
                          wire::req("captured_at", &S::captured_at), wire::req("tasks", &S::tasks)};
    }
    friend bool operator==(const ScheduledTaskSnapshot&, const ScheduledTaskSnapshot&) = default;
    static Result<ScheduledTaskSnapshot> deserialize(wire::Value& v);
    // Appends `,"scheduled_tasks":` and the snapshot, or null when the message has none.
    static void serialize(std::string& out, const std::optional<ScheduledTaskSnapshot>& snapshot);
};

}  // namespace tarq
