#include "startup/cli.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <span>

#include "common/text.hpp"
#include "tarq/utf8.hpp"

namespace tarq::cli {
namespace {

enum class Kind { text, path };

struct OptionDef {
    std::string_view name;  // without the leading "--"
    std::string_view value_name;
    bool required;
    std::optional<std::string_view> default_value;
    Kind kind;
    std::string_view help;
};

struct SubcommandDef {
    std::string_view name;
    bool hidden;
    std::string_view about;
    std::vector<OptionDef> options;
};

constexpr std::string_view kAbout = "Tarq endpoint agent";
constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";
constexpr std::string_view kConfigHelp = "Override the config file path (defaults to platform standard)";

const std::vector<SubcommandDef>& subcommands() {
    static const std::vector<SubcommandDef> table = {
        {"enroll", false, "Enroll this device with the server using a one-shot code",
         {{"server", "SERVER", true, {}, Kind::text, "Base URL of the Tarq server (e.g. https://tarq.example.com)"},
          {"code", "CODE", true, {}, Kind::text, "Enrollment code from the portal"},
          {"config", "CONFIG", false, {}, Kind::path, kConfigHelp},
          {"support-mode", "SUPPORT_MODE", false, "persistent", Kind::text,
           "Support lifecycle mode: \"persistent\" (default) or \"ad_hoc\". Ad-hoc agents self-uninstall after the "
           "first support session ends. Stamped into installers/scripts by the portal's support-code download path"}}},
        {"run", false, "Run the agent (foreground service)", {{"config", "CONFIG", false, {}, Kind::path, kConfigHelp}}},
        {"install", false, "Install Tarq as a macOS LaunchDaemon (requires root)",
         {{"binary", "BINARY", false, {}, Kind::path,
           "Path to the tarq-agent binary to install (defaults to the currently-running executable)"},
          {"config", "CONFIG", false, {}, Kind::path,
           "Config file path to pass to `run` via the LaunchDaemon plist (defaults to the platform-standard path)"}}},
        {"uninstall", false, "Uninstall the macOS LaunchDaemon (requires root)", {}},
        {"print-launchdaemon-plist", true,
         "Print the LaunchDaemon plist for the .app bundle binary to stdout. Internal use only \xE2\x80\x94 "
         "`packaging/macos/build-pkg.sh` calls this so the .pkg's staged plist always matches "
         "`platform::macos::launchdaemon_plist()` instead of a second copy of the template drifting in a shell script",
         {}},
        {"remote-helper", true,
         "Serve one remote-desktop session for the service process. Spawned by the agent into the user's console "
         "session; connects back over loopback. Internal use only",
         {{"connect", "CONNECT", true, {}, Kind::text, "Loopback address of the service's listener (127.0.0.1:<port>)"},
          {"device-id", "DEVICE_ID", true, {}, Kind::text, "Device id to stamp on outgoing protocol messages"},
          {"token", "TOKEN", true, {}, Kind::text, "One-shot auth token for the loopback helper socket"}}},
        {"power-helper", true,
         "Run a single power action (lock or sas) on the interactive desktop. Spawned by the service into the user's "
         "console session, since `LockWorkStation`/`SendSAS` from a session-0 service have no visible effect on the "
         "user's screen. Internal use only",
         {{"action", "ACTION", true, {}, Kind::text, "\"lock\" or \"sas\""}}},
        {"jiggler-helper", true,
         "Keep the console session's input-idle timer reset for the mouse jiggler. Long-lived: spawned by the "
         "session-0 service into the interactive session, because SendInput from session 0 never reaches the user's "
         "desktop (the same isolation that routes remote-desktop input through console-session helpers). Internal "
         "use only",
         {}},
        {"macos-desktop-helper", true,
         "Run as the per-user macOS desktop helper. Spawned by the root LaunchDaemon (via `launchctl asuser <uid>`) "
         "into the console user's GUI bootstrap session, where Screen Recording / Accessibility / Input Monitoring "
         "TCC grants actually apply \xE2\x80\x94 the daemon itself runs as root and can never hold them. Internal use "
         "only",
         {}},
        {"version", false, "Print version and exit", {}},
        {"diag", false,
         "Print a JSON diagnostic snapshot (service status, PIDs, config, recent log lines) for pasting into support "
         "requests",
         {}},
    };
    return table;
}

const SubcommandDef* find_subcommand(std::string_view name) {
    for (const auto& s : subcommands())
        if (s.name == name) return &s;
    return nullptr;
}

std::string option_usage(const OptionDef& o) {
    return "--" + std::string(o.name) + " <" + std::string(o.value_name) + ">";
}

std::string top_usage(const std::string& prog) { return "Usage: " + prog + " <COMMAND>\n"; }

std::string sub_usage(const std::string& prog, const SubcommandDef& s) {
    std::string out = "Usage: " + prog + " " + std::string(s.name);
    if (s.name == "help") return out + " [COMMAND]...\n";
    bool optional = std::any_of(s.options.begin(), s.options.end(), [](const OptionDef& o) { return !o.required; });
    if (optional) out += " [OPTIONS]";
    for (const auto& o : s.options)
        if (o.required) out.append(" ").append(option_usage(o));
    return out + "\n";
}

// Rows of "  left  help", the help column aligned.
std::string rows(const std::vector<std::pair<std::string, std::string>>& items) {
    size_t width = 0;
    for (const auto& [left, _] : items) width = std::max(width, left.size());
    std::string out;
    for (const auto& [left, help] : items) out += "  " + left + std::string(width - left.size() + 2, ' ') + help + "\n";
    return out;
}

std::string top_help(const std::string& prog) {
    std::vector<std::pair<std::string, std::string>> cmds;
    for (const auto& s : subcommands())
        if (!s.hidden) cmds.emplace_back(s.name, s.about);
    cmds.emplace_back("help", kHelpAbout);
    return std::string(kAbout) + "\n\n" + top_usage(prog) + "\nCommands:\n" + rows(cmds) + "\nOptions:\n" +
           rows({{"-h, --help", "Print help"}, {"-V, --version", "Print version"}});
}

std::string sub_help(const std::string& prog, const SubcommandDef& s) {
    std::string out = std::string(s.about) + "\n\n" + sub_usage(prog, s);
    if (s.name == "help") return out + "\nArguments:\n" + rows({{"[COMMAND]...", "Print help for the subcommand(s)"}});
    std::vector<std::pair<std::string, std::string>> opts;
    for (const auto& o : s.options) {
        std::string help(o.help);
        if (o.default_value) help += " [default: " + std::string(*o.default_value) + "]";
        opts.emplace_back("    " + option_usage(o), help);
    }
    opts.emplace_back("-h, --help", "Print help");
    return out + "\nOptions:\n" + rows(opts);
}

const SubcommandDef& help_def() {
    static const SubcommandDef sub{"help", true, kHelpAbout, {}};
    return sub;
}

Exit usage_error(const std::string& message, const std::string& usage) {
    return {2, "", "error: " + message + "\n\n" + usage + "\nFor more information, try '--help'.\n"};
}

using Values = std::map<std::string_view, std::string>;

CliCommand build(std::string_view name, Values& v) {
    auto opt_path = [&](std::string_view key) -> std::optional<std::filesystem::path> {
        auto it = v.find(key);
        if (it == v.end()) return std::nullopt;
        return std::filesystem::path(it->second);
    };
    if (name == "enroll") return Enroll{v["server"], v["code"], opt_path("config"), v["support-mode"]};
    if (name == "run") return Run{opt_path("config")};
    if (name == "install") return Install{opt_path("binary"), opt_path("config")};
    if (name == "uninstall") return Uninstall{};
    if (name == "print-launchdaemon-plist") return PrintLaunchdaemonPlist{};
    if (name == "remote-helper") return RemoteHelper{v["connect"], v["device-id"], v["token"]};
    if (name == "power-helper") return PowerHelper{v["action"]};
    if (name == "jiggler-helper") return JigglerHelper{};
    if (name == "macos-desktop-helper") return MacosDesktopHelper{};
    if (name == "version") return Version{};
    return Diag{};
}

std::variant<Cli, Exit> parse_subcommand(const std::string& prog, const SubcommandDef& sub,
                                         std::span<const std::string> args) {
    const std::string usage = sub_usage(prog, sub);
    Values values;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-h" || arg == "--help") return Exit{0, sub_help(prog, sub), ""};
        const OptionDef* opt = nullptr;
        std::optional<std::string> value;
        if (arg.starts_with("--") && arg.size() > 2) {
            auto eq = arg.find('=');
            std::string_view name = std::string_view(arg).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            for (const auto& o : sub.options)
                if (o.name == name) opt = &o;
            if (opt != nullptr && eq != std::string::npos) value = arg.substr(eq + 1);
        }
        if (opt == nullptr) {
            auto shown = text::escaped(arg.substr(0, arg.find('=')));
            return usage_error("unexpected argument '" + shown + "' found", usage);
        }
        if (!value) {
            if (i + 1 >= args.size() || (args[i + 1].starts_with("-") && args[i + 1] != "-"))
                return usage_error("a value is required for '" + option_usage(*opt) + "' but none was supplied", usage);
            value = args[++i];
        }
        if (values.contains(opt->name))
            return usage_error("the argument '" + option_usage(*opt) + "' cannot be used multiple times", usage);
        if (opt->kind == Kind::text && !utf8::valid(*value))
            return usage_error("invalid UTF-8 was detected in one or more arguments", usage);
        values[opt->name] = std::move(*value);
    }
    std::string missing;
    for (const auto& o : sub.options) {
        if (values.contains(o.name)) continue;
        if (o.required) missing += "  " + option_usage(o) + "\n";
        else if (o.default_value) values[o.name] = std::string(*o.default_value);
    }
    if (!missing.empty())
        return Exit{2, "",
                    "error: the following required arguments were not provided:\n" + missing + "\n" + usage +
                        "\nFor more information, try '--help'.\n"};
    return Cli{build(sub.name, values)};
}

std::variant<Cli, Exit> parse_help(const std::string& prog, std::span<const std::string> args) {
    if (args.empty()) return Exit{0, top_help(prog), ""};
    if (args[0] == "-h" || args[0] == "--help" || args[0] == "help") return Exit{0, sub_help(prog, help_def()), ""};
    const SubcommandDef* sub = find_subcommand(args[0]);
    if (sub == nullptr || args.size() > 1) {
        auto bad = text::escaped(sub == nullptr ? args[0] : args[1]);
        return usage_error("unrecognized subcommand '" + bad + "'", sub_usage(prog, help_def()));
    }
    return Exit{0, sub_help(prog, *sub), ""};
}

}  // namespace

std::variant<Cli, Exit> parse(const std::vector<std::string>& args) {
    std::string prog = args.empty() ? std::string(kCommandName) : std::filesystem::path(args[0]).filename().string();
    if (prog.empty()) prog = std::string(kCommandName);
    prog = text::escaped(prog);
    if (args.size() <= 1) return Exit{2, "", top_help(prog)};
    std::span<const std::string> rest(args.begin() + 1, args.end());
    const std::string& first = rest[0];
    if (first == "-h" || first == "--help") return Exit{0, top_help(prog), ""};
    if (first == "-V" || first == "--version")
        return Exit{0, std::string(kCommandName) + " " + std::string(kVersion) + "\n", ""};
    if (first == "help") return parse_help(prog, rest.subspan(1));
    if (first.starts_with("-"))
        return usage_error("unexpected argument '" + text::escaped(first) + "' found", top_usage(prog));
    const SubcommandDef* sub = find_subcommand(first);
    if (sub == nullptr)
        return usage_error("unrecognized subcommand '" + text::escaped(first) + "'", top_usage(prog));
    return parse_subcommand(prog, *sub, rest.subspan(1));
}

// Every text of the chain may come from outside (a server's body, a tool's output, a file name): it is printed with
// its control characters escaped, as in the log, so that none can clear the terminal or forge a line.
std::string failure_text(const Error& error) {
    auto chain = error.chain();
    std::string out = "Error: " + text::escaped(chain.front());
    if (chain.size() > 1) {
        out += "\n\nCaused by:\n";
        const bool numbered = chain.size() > 2;
        for (size_t i = 1; i < chain.size(); ++i) {
            char prefix[32];
            std::snprintf(prefix, sizeof prefix, "%5zu: ", i - 1);
            out += (numbered ? std::string(prefix) : std::string("    ")) + text::escaped(chain[i]) + "\n";
        }
        out.pop_back();
    }
    return out + "\n";
}

}  // namespace tarq::cli
