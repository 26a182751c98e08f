#include "common/paths.hpp"

#include <cstdlib>

namespace tarq::paths {

std::filesystem::path root() {
    const char* value = std::getenv("TARQ_ROOT");
    if (value == nullptr || *value == '\0') return {};
    return value;
}

std::filesystem::path rooted(std::string_view absolute) {
    auto base = root();
    if (base.empty()) return std::filesystem::path(absolute);
    std::filesystem::path p(absolute);
    return base / p.relative_path();
}

}  // namespace tarq::paths
