// The direct reading of a record's text against the tree path it replaces: for every fixture and benchmark text of
// the record types, and for damaged copies of them, both give the same record or the same error text.
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>

#include "tarq/hardware.hpp"
#include "tarq/inventory.hpp"
#include "tarq/os_user.hpp"
#include "tarq/patching.hpp"
#include "tarq/remote_desktop.hpp"
#include "tarq/remote_fs.hpp"
#include "tarq/telemetry.hpp"
#include "tarq/wire/direct.hpp"

namespace tarq {
namespace {

namespace fs = std::filesystem;

// "ok: {written}" or "err: {text}".
template <class R>
std::string by_tree(const std::string& text) {
    auto v = wire::parse(text);
    auto r = v.ok() ? wire::Codec<R>::read(*v) : Result<R>(v.error());
    if (!r.ok()) return "err: " + r.error().message();
    std::string out;
    wire::Codec<R>::write(out, *r);
    return "ok: " + out;
}

template <class R>
std::string directly(const std::string& text) {
    auto r = wire::read_record_text<R>(text);
    if (!r.ok()) return "err: " + r.error().message();
    std::string out;
    wire::Codec<R>::write(out, *r);
    return "ok: " + out;
}

using Compare = std::function<void(const std::string&)>;

template <class R>
Compare compare() {
    return [](const std::string& text) { EXPECT_EQ(directly<R>(text), by_tree<R>(text)) << text; };
}

const std::map<std::string, Compare>& record_types() {
    static const std::map<std::string, Compare> types = {
        {"HardwareSnapshot", compare<HardwareSnapshot>()}, {"SoftwareSnapshot", compare<SoftwareSnapshot>()},
        {"Telemetry", compare<Telemetry>()},               {"ServiceSnapshot", compare<ServiceSnapshot>()},
        {"ScheduledTaskSnapshot", compare<ScheduledTaskSnapshot>()},
        {"PatchScanSnapshot", compare<PatchScanSnapshot>()}, {"PendingPatch", compare<PendingPatch>()},
        {"DiskInfo", compare<DiskInfo>()},                 {"NicInfo", compare<NicInfo>()},
        {"CpuInfo", compare<CpuInfo>()},                   {"InstalledApp", compare<InstalledApp>()},
        {"RemoteFsEntry", compare<RemoteFsEntry>()},       {"OsUser", compare<OsUser>()},
        {"DisplayInfo", compare<DisplayInfo>()},
        {"RemoteDesktopCapabilities", compare<RemoteDesktopCapabilities>()},
    };
    return types;
}

// The text and copies of it with the faults a reader meets: cut short, a member repeated, a member dropped, a
// value of another type, an unknown member, the whole in an array.
std::vector<std::string> with_damaged_copies(const std::string& text) {
    std::vector<std::string> out{text};
    if (text.size() > 2) out.push_back(text.substr(0, text.size() / 2));
    auto colon = text.find(':');
    auto comma = text.find(',');
    if (text.starts_with('{') && colon != std::string::npos && comma != std::string::npos && colon < comma) {
        const std::string first = text.substr(1, comma - 1);
        out.push_back("{" + first + "," + text.substr(1));                 // repeated
        out.push_back("{" + text.substr(comma + 1));                       // dropped
        out.push_back("{" + text.substr(1, colon) + "[1]" + text.substr(comma));  // another type
        out.push_back("{\"zz_unknown\":{\"a\":[1,2,{}]}," + text.substr(1));       // unknown, skipped
        out.push_back("{\"zz_unknown\":[1,}," + text.substr(1));                   // unknown and broken
    }
    out.push_back("[" + text + "]");
    out.push_back(text + " x");
    return out;
}

TEST(DirectRead, SameRecordsAndErrorsAsTheTreeForEveryFixtureAndCorpusText) {
    size_t checked = 0;
    for (const auto& e : fs::directory_iterator(fs::path(TARQ_SOURCE_DIR) / "shared/tests/fixtures")) {
        std::ifstream in(e.path());
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#') continue;
            auto fixture = wire::parse(line);
            ASSERT_TRUE(fixture.ok());
            auto it = record_types().find(fixture->find("type")->as_string());
            if (it == record_types().end()) continue;
            for (const auto& text : with_damaged_copies(fixture->find("input")->as_string())) it->second(text);
            ++checked;
        }
    }
    const std::map<std::string, std::string> corpora = {{"record_hardware", "HardwareSnapshot"},
                                                        {"record_software", "SoftwareSnapshot"},
                                                        {"record_telemetry", "Telemetry"}};
    for (const auto& [file, type] : corpora) {
        std::ifstream in(fs::path(TARQ_SOURCE_DIR) / "bench/corpus" / (file + ".jsonl"));
        for (std::string line; std::getline(in, line);)
            if (!line.empty())
                for (const auto& text : with_damaged_copies(line)) record_types().at(type)(text);
    }
    EXPECT_GT(checked, 100u);
}

}  // namespace
}  // namespace tarq
