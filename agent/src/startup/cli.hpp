// The command line: subcommands, their options, help and version output, and the failure print of a role.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tarq/error.hpp"

namespace tarq::cli {

inline constexpr std::string_view kCommandName = "tarq-agent";
inline constexpr std::string_view kVersion = "0.1.0";

struct Enroll {
    std::string server;
    std::string code;
    std::optional<std::filesystem::path> config;
    std::string support_mode = "persistent";
};
struct Run {
    std::optional<std::filesystem::path> config;
};
struct Install {
    std::optional<std::filesystem::path> binary;
    std::optional<std::filesystem::path> config;
};
struct Uninstall {};
struct PrintLaunchdaemonPlist {};
struct RemoteHelper {
    std::string connect;
    std::string device_id;
    std::string token;
};
struct PowerHelper {
    std::string action;
};
struct JigglerHelper {};
struct MacosDesktopHelper {};
struct Version {};
struct Diag {};

using CliCommand = std::variant<Enroll, Run, Install, Uninstall, PrintLaunchdaemonPlist, RemoteHelper, PowerHelper,
                                JigglerHelper, MacosDesktopHelper, Version, Diag>;

struct Cli {
    CliCommand command;
};

// The parse ended the process: help, version or a command-line error, with what to print and the exit status.
struct Exit {
    int status;
    std::string out;  // for standard output
    std::string err;  // for standard error
};

// Parses the process arguments, `args[0]` being the program path.
std::variant<Cli, Exit> parse(const std::vector<std::string>& args);

// "Error: " and the failure's text: its message, then "Caused by:" and each cause, numbered when there are several.
std::string failure_text(const Error& error);

}  // namespace tarq::cli
