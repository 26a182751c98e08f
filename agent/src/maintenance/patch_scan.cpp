#include "maintenance/patch_scan.hpp"

#include "common/child_process.hpp"
#include "platform/macos_inventory.hpp"
#include "platform/tool_output.hpp"
#include "tarq/wire/json.hpp"
#include "common/text.hpp"
#include "tarq/utf8.hpp"

namespace tarq::patch_install {
namespace {

// The entry being read: an update needs both a label and a title to count.
struct OpenUpdate {
    std::optional<std::string> label, title, version;
    bool restart = false;

    void close_into(std::vector<SystemUpdate>& out) {
        if (label && title) out.push_back({std::move(*label), std::move(*title), std::move(version), restart});
        *this = {};
    }
};

void read_title_line(std::string_view rest, OpenUpdate& open) {
    std::optional<std::string_view> first;
    while (true) {
        auto comma = rest.find(',');
        auto piece = text::trim(rest.substr(0, comma));
        if (!first) first = piece;
        if (piece.starts_with("Title:")) {
            open.title = std::string(text::trim(piece.substr(6)));
        } else if (piece.size() >= 8 && piece.starts_with("Version:")) {
            open.version = std::string(text::trim(piece.substr(8)));
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (!open.title && first && !first->empty()) open.title = std::string(*first);
}

const std::string* text_member(const wire::Value& object, std::string_view key) {
    const wire::Value* v = object.find(key);
    return v && v->is_string() ? &v->as_string() : nullptr;
}

void read_homebrew_group(const wire::Value& root, std::string_view key, HomebrewUpdate::Kind kind,
                         std::vector<HomebrewUpdate>& out) {
    const wire::Value* group = root.find(key);
    if (!group || !group->is_array()) return;
    for (const auto& item : group->as_array()) {
        if (!item.is_object()) continue;
        const std::string* name = text_member(item, "name");
        if (!name) continue;
        HomebrewUpdate u{.kind = kind, .name = *name};
        if (kind == HomebrewUpdate::Kind::formula) {
            const wire::Value* installed = item.find("installed_versions");
            if (installed && installed->is_array() && !installed->as_array().empty() &&
                installed->as_array().front().is_string())
                u.installed_version = installed->as_array().front().as_string();
        } else if (const std::string* installed = text_member(item, "installed_version")) {
            u.installed_version = *installed;
        }
        if (const std::string* current = text_member(item, "current_version")) u.available_version = *current;
        out.push_back(std::move(u));
    }
}

// Runs one source tool: its standard output, or none with the failure's text added to `errors`.
std::optional<std::string> run_source(const std::string& program, std::vector<std::string> args,
                                      std::string_view launch_failed, std::string_view failed,
                                      std::vector<std::string>& errors) {
    auto out = child_process::run(
        {.program = program, .args = std::move(args), .new_process_group = true, .timeout = kScanToolDeadline});
    if (!out.ok()) {
        errors.push_back(std::string(launch_failed) + out.error().chain_text());
        return std::nullopt;
    }
    if (!out->stopped_reason.empty()) {  // hung, or flooding its output: a failure of that source
        errors.push_back(std::string(failed) + out->stopped_reason);
        return std::nullopt;
    }
    if (!out->success()) {
        errors.push_back(std::string(failed) + utf8::decode_lossy(out->stderr_text) + "\n" +
                         utf8::decode_lossy(out->stdout_text));
        return std::nullopt;
    }
    return utf8::decode_lossy(out->stdout_text);
}

void scan_sources(PatchScanSnapshot& snapshot) {
    std::vector<std::string> errors;
    if (auto out = run_source("softwareupdate", {"--list"}, "Failed to launch softwareupdate: ",
                              "softwareupdate failed: ", errors))
        for (auto& u : parse_softwareupdate_list(*out)) snapshot.patches.push_back(system_update_patch(std::move(u)));
    if (auto out = run_source("brew", {"outdated", "--json=v2"}, "Failed to launch brew: ", "brew outdated failed: ",
                              errors))
        for (auto& u : parse_brew_outdated(*out)) snapshot.patches.push_back(homebrew_patch(std::move(u)));
    if (snapshot.patches.empty() && !errors.empty()) {
        std::string message;
        for (const auto& e : errors) message += (message.empty() ? "" : "; ") + e;
        snapshot.error = PatchScanError{.message = std::move(message)};
    }
}

}  // namespace

PendingPatch system_update_patch(SystemUpdate u) {
    PendingPatch p;
    p.patch_id = std::move(u.label);
    p.title = std::move(u.title);
    p.categories = {"macOS Update"};
    p.source = patching::default_source();
    p.app_available_version = std::move(u.version);
    p.reboot_required = u.restart;
    p.patch_type = PatchType::Os;
    p.uninstall_supported = false;
    p.status = PatchStatus::Missing;
    p.severity = PatchSeverity::Unspecified;
    return p;
}

PendingPatch homebrew_patch(HomebrewUpdate u) {
    PendingPatch p;
    p.app_key = "homebrew." + u.name;
    p.patch_id = "3pp:" + *p.app_key;
    p.title = u.name;
    p.categories = {u.kind == HomebrewUpdate::Kind::formula ? "Homebrew Formula" : "Homebrew Cask"};
    p.source = patching::default_source();
    p.app_name = std::move(u.name);
    p.app_publisher = std::string(platform::macos::kHomebrewPublisher);
    p.app_current_version = std::move(u.installed_version);
    p.app_available_version = std::move(u.available_version);
    p.reboot_required = false;
    p.patch_type = PatchType::ThirdParty;
    p.uninstall_supported = true;
    p.status = PatchStatus::Missing;
    p.severity = PatchSeverity::Unspecified;
    return p;
}

PatchScanSnapshot scan_patches() { return scan_patches(platform::system_info()); }

PatchScanSnapshot scan_patches(platform::SystemInfo& facts) {
    auto header = platform::macos::read_header(facts);
    PatchScanSnapshot snapshot;
    snapshot.hostname = std::move(header.hostname);
    snapshot.os = OsFamily::Macos;
    snapshot.os_version = std::move(header.os_version);
    snapshot.agent_version = std::move(header.agent_version);
    try {
        scan_sources(snapshot);
    } catch (...) {
        snapshot.patches.clear();
        snapshot.error = PatchScanError{.message = "Patch scan panicked"};
    }
    snapshot.captured_at = wire::Timestamp::now();
    return snapshot;
}

std::vector<SystemUpdate> parse_softwareupdate_list(std::string_view output) {
    std::vector<SystemUpdate> out;
    OpenUpdate open;
    for (auto line : platform::trimmed_lines(output)) {
        if (line.starts_with('*')) {
            open.close_into(out);
            auto stars = line.find_first_not_of('*');
            open.label = std::string(stars == std::string_view::npos ? "" : text::trim(line.substr(stars)));
        } else if (line.size() >= 6 && line.starts_with("Title:")) {
            read_title_line(line.substr(6), open);
        } else if (line.find("Action: restart") != std::string_view::npos) {
            open.restart = true;
        }
    }
    open.close_into(out);
    return out;
}

std::vector<HomebrewUpdate> parse_brew_outdated(std::string_view output) {
    std::vector<HomebrewUpdate> out;
    auto trimmed = text::trim(output);
    if (trimmed.empty()) return out;
    auto root = wire::parse(trimmed);
    if (!root.ok() || !root->is_object()) return out;
    read_homebrew_group(*root, "formulae", HomebrewUpdate::Kind::formula, out);
    read_homebrew_group(*root, "casks", HomebrewUpdate::Kind::cask, out);
    return out;
}

}  // namespace tarq::patch_install
