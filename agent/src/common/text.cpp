#include "common/text.hpp"

#include "tarq/wire/json.hpp"

namespace tarq::text {

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\n\r\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

std::string quoted(std::string_view s) {
    std::string out;
    wire::debug_string(out, s);
    return out;
}

}  // namespace tarq::text
