#include "operations/diag.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fs_util.hpp"
#include "common/paths.hpp"
#include "tarq/utf8.hpp"
#include "config/config.hpp"
#include "platform/system_info.hpp"
#include "tarq/agent_message.hpp"
#include "tarq/wire/json.hpp"

namespace tarq::diag {
namespace {

constexpr std::string_view kServiceNote = "service status is only tracked on Windows";
constexpr std::string_view kServiceInstallPath = "C:\\Program Files\\Tarq\\tarq-agent.exe";
constexpr std::string_view kUnknown = "unknown";

// Lines split at line feeds, one carriage return before each removed; a final line feed ends the last line.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

void indent(std::string& out, int depth) { out.append(static_cast<size_t>(depth) * 2, ' '); }

// Two spaces per level, one member or element per line, object members in byte order of their names.
void write_pretty(std::string& out, const wire::Value& v, int depth) {
    using Kind = wire::Value::Kind;
    if (v.kind() == Kind::array) {
        const auto& items = v.as_array();
        if (items.empty()) {
            out += "[]";
            return;
        }
        out += "[\n";
        for (size_t i = 0; i < items.size(); ++i) {
            indent(out, depth + 1);
            write_pretty(out, items[i], depth + 1);
            out += i + 1 < items.size() ? ",\n" : "\n";
        }
        indent(out, depth);
        out += ']';
        return;
    }
    if (v.kind() == Kind::object) {
        auto members = v.as_object();
        if (members.empty()) {
            out += "{}";
            return;
        }
        std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        out += "{\n";
        for (size_t i = 0; i < members.size(); ++i) {
            indent(out, depth + 1);
            wire::write_string(out, members[i].first);
            out += ": ";
            write_pretty(out, members[i].second, depth + 1);
            out += i + 1 < members.size() ? ",\n" : "\n";
        }
        indent(out, depth);
        out += '}';
        return;
    }
    wire::write_value(out, v);
}

std::string text_or_unknown(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::string(kUnknown);
    return utf8::decode_lossy(*text);
}

wire::Array text_array(const std::vector<std::string>& lines) {
    wire::Array out;
    for (const auto& l : lines) out.emplace_back(l);
    return out;
}

}  // namespace

std::vector<std::string> log_tail(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a FIFO planted there must not hang.
    fs_util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return {};
    struct stat st {};
    // The agent's own account writes the log (root's, as the agent runs in service); another account's file is
    // one planted there. A second link would be one planted in /tmp to a root-only file elsewhere on the volume.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid()) ||
        st.st_nlink != 1)
        return {};
    const auto size = static_cast<size_t>(st.st_size);
    const size_t start = size > kLogTailBytes ? size - kLogTailBytes : 0;
    std::string bytes(size - start, '\0');
    size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::pread(fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(start + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {};
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    std::string_view text(bytes);
    if (start > 0) {
        // The first line read is most likely cut; it starts after the first line feed.
        auto first = text.find('\n');
        text = first == std::string_view::npos ? std::string_view() : text.substr(first + 1);
    }
    if (!utf8::valid(text)) return {};
    auto lines = split_lines(text);
    if (lines.size() > kLogTailLines) lines.erase(lines.begin(), lines.end() - kLogTailLines);
    return lines;
}

std::string diagnostics_document() {
    auto& facts = platform::system_info();
    const auto config_path = default_config_path();

    wire::Value config;
    bool config_present = false;
    auto loaded = load_agent_config(config_path);
    if (loaded.ok()) {
        config = wire::Object{{"agent_version", loaded->agent_version},
                              {"device_id", loaded->device_id},
                              {"device_token", std::string(kRedacted)},
                              {"server_url", loaded->server_url}};
        config_present = true;
    } else {
        config = wire::Object{{"error", loaded.error().chain_text()}};
        struct stat st {};
        config_present = ::stat(config_path.c_str(), &st) == 0;
    }
    const char* user = std::getenv("USER");

    wire::Value doc = wire::Object{
        {"agent_log_tail", text_array(log_tail(paths::rooted(paths::kAgentTmpLog)))},
        {"agent_version", std::string(agent_messages::agent_version)},
        {"build_id", std::string(agent_messages::build_id)},
        {"config", std::move(config)},
        {"config_path", config_path.string()},
        {"config_present", config_present},
        {"hostname", text_or_unknown(facts.hostname())},
        {"is_elevated", user != nullptr && std::string_view(user) == "root"},
        {"os_version", text_or_unknown(facts.os_product_version())},
        {"service", wire::Object{{"note", std::string(kServiceNote)}}},
        {"service_install_path", std::string(kServiceInstallPath)},
        {"tarq_agent_pids", wire::Array{}},
    };
    std::string out;
    write_pretty(out, doc, 0);
    out += '\n';
    return out;
}

Status print_diagnostics() {
    const std::string doc = diagnostics_document();
    if (std::fwrite(doc.data(), 1, doc.size(), stdout) != doc.size() || std::fflush(stdout) != 0)
        return Error::from_errno(errno).context("writing to standard output");
    return {};
}

}  // namespace tarq::diag
