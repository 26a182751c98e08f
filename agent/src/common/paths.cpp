/*
 * Settings are read afresh on each call, and temp_dir() tries three sources in turn, only the last
 * of which goes through rooted().
 */
#include "common/paths.hpp"

#include <unistd.h>

#include "common/settings.hpp"

namespace tarq::paths {

std::filesystem::path root() {
    const char* value = settings::current().get("TARQ_ROOT");
    if (value == nullptr || *value == '\0') return {};
    return value;
}

std::filesystem::path rooted(std::string_view absolute) {
    auto base = root();
    if (base.empty()) return std::filesystem::path(absolute);
    std::filesystem::path p(absolute);
    // Appending an absolute path would discard the base, so its leading "/" goes first: "/srv/t"
    // with "/tmp" gives "/srv/t/tmp".
    return base / p.relative_path();
}

std::filesystem::path temp_dir() {
    if (const char* t = settings::current().get("TMPDIR"); t != nullptr && *t != '\0') return t;
#ifdef _CS_DARWIN_USER_TEMP_DIR
    char buf[1024];
    size_t n = ::confstr(_CS_DARWIN_USER_TEMP_DIR, buf, sizeof buf);
    if (n > 0 && n <= sizeof buf) return std::string(buf);
#endif
    return rooted(kTmpDir);
}

}  // namespace tarq::paths
