#include "session/format.hpp"

#include <fmt/format.h>

namespace tarq::run {

std::string duration_debug(std::chrono::nanoseconds d) {
    auto ns = d.count();
    if (ns % 1'000'000'000 == 0) return fmt::format("{}s", ns / 1'000'000'000);
    if (ns >= 1'000'000'000) return fmt::format("{}s", static_cast<double>(ns) / 1e9);
    if (ns % 1'000'000 == 0) return fmt::format("{}ms", ns / 1'000'000);
    if (ns >= 1'000'000) return fmt::format("{}ms", static_cast<double>(ns) / 1e6);
    if (ns % 1000 == 0) return fmt::format("{}µs", ns / 1000);
    return fmt::format("{}ns", ns);
}

std::string truncate_for_log(std::string_view text, size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    return fmt::format("{} [... {} bytes]", text.substr(0, cut), text.size() - cut);
}

}  // namespace tarq::run
