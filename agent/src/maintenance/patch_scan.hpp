// The patch scan: pending system updates (`softwareupdate --list`) and outdated Homebrew formulae and casks
// (`brew outdated --json=v2`), read into one snapshot. Part of the patch_install module's operations.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_info.hpp"
#include "tarq/patching.hpp"

namespace tarq::patch_install {

// How long each source tool may run: `softwareupdate --list` asks Apple's catalogue and can take minutes; a tool
// still running then is hung, is killed with its process group and reported as "{tool} failed: timed out after {}".
inline constexpr std::chrono::seconds kScanToolDeadline{600};

// One update that `softwareupdate --list` names.
struct SystemUpdate {
    std::string label;
    std::string title;
    std::optional<std::string> version;
    bool restart = false;
    friend bool operator==(const SystemUpdate&, const SystemUpdate&) = default;
};

// One outdated Homebrew package.
struct HomebrewUpdate {
    enum class Kind { formula, cask };
    Kind kind = Kind::formula;
    std::string name;
    std::optional<std::string> installed_version;
    std::optional<std::string> available_version;
    friend bool operator==(const HomebrewUpdate&, const HomebrewUpdate&) = default;
};

// The updates in the standard output of `softwareupdate --list`, in its order.
std::vector<SystemUpdate> parse_softwareupdate_list(std::string_view output);

// The formulae, then the casks, in the standard output of `brew outdated --json=v2`. Output that is empty, not JSON
// or of another shape gives none.
std::vector<HomebrewUpdate> parse_brew_outdated(std::string_view output);

PendingPatch system_update_patch(SystemUpdate update);
PendingPatch homebrew_patch(HomebrewUpdate update);

// Lists the pending updates of both sources; never fails (a failure ends up in `error` or an empty list). Blocks
// until both tools have finished.
PatchScanSnapshot scan_patches();
PatchScanSnapshot scan_patches(platform::SystemInfo& facts);

}  // namespace tarq::patch_install
