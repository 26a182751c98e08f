#include "logging/log_filter.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "common/text.hpp"
#include "tarq/utf8.hpp"

namespace tarq::logging {
namespace {

constexpr std::array<std::pair<std::string_view, uint8_t>, 6> kLevels = {{
    {"off", 0}, {"error", 1}, {"warn", 2}, {"info", 3}, {"debug", 4}, {"trace", 5},
}};

std::optional<uint8_t> parse_level(std::string_view s) {
    std::string lower;
    for (char c : s) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto [name, value] : kLevels)
        if (lower == name) return value;
    return std::nullopt;
}

bool valid_target(std::string_view s) {
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
    });
}

bool target_matches(std::string_view directive, std::string_view target) {
    if (directive.empty()) return true;
    if (!target.starts_with(directive)) return false;
    return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
    Filter f;
    size_t pos = 0;
    while (pos <= text.size()) {
        auto comma = text.find(',', pos);
        auto item = text::trim(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
        pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
        if (item.empty()) continue;
        auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = parse_level(item)) {
                f.directives_.push_back({"", *level});
            } else if (valid_target(item)) {
                f.directives_.push_back({std::string(item), static_cast<uint8_t>(Level::trace)});
            } else {
                return std::nullopt;
            }
            continue;
        }
        auto target = text::trim(item.substr(0, eq));
        auto level = parse_level(text::trim(item.substr(eq + 1)));
        if (!valid_target(target) || !level) return std::nullopt;
        f.directives_.push_back({std::string(target), *level});
    }
    if (f.directives_.empty()) return std::nullopt;
    // Longest target first; among equal targets the later directive wins.
    std::reverse(f.directives_.begin(), f.directives_.end());
    std::stable_sort(f.directives_.begin(), f.directives_.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
    for (const auto& d : directives_)
        if (target_matches(d.target, target)) return static_cast<uint8_t>(level) <= d.level;
    return false;
}

Level Filter::max_level() const {
    uint8_t most = 0;
    for (const auto& d : directives_) most = std::max(most, d.level);
    return static_cast<Level>(std::max<uint8_t>(most, 1));
}

bool Filter::names(std::string_view target) const {
    return std::any_of(directives_.begin(), directives_.end(),
                       [&](const Directive& d) { return !d.target.empty() && target_matches(target, d.target); });
}

std::vector<std::string> levelless_directives(std::string_view text) {
    std::vector<std::string> out;
    for (size_t pos = 0; pos <= text.size() && out.size() < kMaxLevellessShown;) {
        auto comma = text.find(',', pos);
        auto item = text::trim(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
        pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
        if (item.empty()) continue;
        auto eq = item.find('=');
        const auto level = eq == std::string_view::npos ? item : text::trim(item.substr(eq + 1));
        if (!parse_level(level)) out.emplace_back(item.substr(0, utf8::char_boundary(item, kMaxDirectiveShown)));
    }
    return out;
}

Filter choose_filter(const char* env_value, const std::optional<std::string>& config_value) {
    if (env_value != nullptr && utf8::valid(env_value))
        if (auto f = Filter::parse(env_value)) return *f;
    if (config_value)
        if (auto f = Filter::parse(*config_value)) return *f;
    return *Filter::parse(kDefaultFilter);
}

}  // namespace tarq::logging
