// tarq-agent: parse the command line, set up logging and crash reporting, build the runtime, run the chosen role.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "common/allocator.hpp"
#include "common/child_process.hpp"
#include "common/settings.hpp"
#include "config/config.hpp"
#include "enrollment/enrollment.hpp"
#include "startup/cli.hpp"
#include "common/crashlog.hpp"
#include "operations/diag.hpp"
#include "maintenance/install.hpp"
#include "logging/log_pipeline.hpp"
#include "logging/logging.hpp"
#include "logging/log_rotation.hpp"
#include "helpers/in_helper/macos_helper_server.hpp"
#include "common/paths.hpp"
#include "platform/macos.hpp"
#include "helpers/in_helper/remote_helper.hpp"
#include "session/run.hpp"
#include "common/runtime.hpp"
#include "tarq/value_sets.hpp"

namespace {

using namespace tarq;

// Gathers the call operators of all its base lambdas into one overload set, so std::visit picks
// the lambda whose parameter fits the alternative held. An alternative that no lambda accepts is a
// compile error, not a silent no-op.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Deduces the pack from the braced lambdas, whose closure types have no names to write.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

Status print_stdout(const std::string& text) {
    // The flush belongs to the check: fwrite may only fill the buffer, and a full disk or closed
    // output would then show up after the role had already reported success.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        return Error::from_errno(errno).context("writing to standard output");
    return {};
}

Status power_helper(const std::string& action) {
    // Exact and case-sensitive: only these two reach the power action.
    if (action == "lock") return platform::macos::perform_power_action(PowerActionKind::Lock);
    if (action == "sas") return platform::macos::perform_power_action(PowerActionKind::Sas);
    // Anything else, an empty string or "Lock" included, ends here with the action quoted in the
    // error.
    return Error("unsupported power-helper action: " + action);
}

// Runs the chosen role to its end and gives back its outcome. Roles passed to `block_on` are
// driven by `rt`; the others are plain calls that get no runtime. Each lambda has to return Status
// exactly, because std::visit demands one common return type, so a bare Error needs wrapping.
Status dispatch(const cli::CliCommand& command, runtime::Runtime& rt) {
    return std::visit(
        Overloaded{
            [&](const cli::Enroll& c) {
                return rt.block_on(enrollment::enroll_device(c.server, c.code, c.config, c.support_mode));
            },
            [&](const cli::Run& c) { return rt.block_on(run::run_agent(c.config)); },
            [&](const cli::Install& c) { return install::install(c.binary, c.config); },
            [&](const cli::Uninstall&) { return install::uninstall(); },
            [&](const cli::PrintLaunchdaemonPlist&) {
                return print_stdout(install::launch_daemon_plist(std::string(paths::kBundleExecutable), std::nullopt));
            },
            [&](const cli::RemoteHelper& c) {
                return rt.block_on(in_helper::run_remote_helper(c.connect, c.device_id, c.token));
            },
            [&](const cli::PowerHelper& c) { return power_helper(c.action); },
            [&](const cli::JigglerHelper&) { return Status(Error("jiggler-helper is only supported on Windows")); },
            [&](const cli::MacosDesktopHelper&) { return rt.block_on(macos_helper::run_desktop_helper()); },
            [&](const cli::Version&) {
                return print_stdout(std::string(cli::kCommandName) + " " + std::string(cli::kVersion) + "\n");
            },
            [&](const cli::Diag&) { return diag::print_diagnostics(); },
        },
        command);
}

// What the early load found amiss in the configuration, said once logging exists: each key it does not know and
// each log_filter directive that names no level. Such a directive may be the filter now in force, silencing its
// own warning, so these lines pass whatever the filter says when there is one.
void warn_of_config(const StartConfig& early, const std::filesystem::path& path) {
    constexpr std::string_view kTarget = "tarq_agent::config";
    // Without a configured log_filter the list is empty, and the warnings below go through the
    // installed filter as usual.
    const auto levelless = early.log_filter ? logging::levelless_directives(*early.log_filter)
                                            : std::vector<std::string>{};
    // One such directive lifts the filter for every warning here, those about unknown keys
    // included.
    const bool bypass = !levelless.empty();
    auto warn = [&](std::string_view message, std::initializer_list<logging::Field> fields) {
        if (bypass) logging::emit_unfiltered(logging::Level::warn, kTarget, message, fields);
        else if (logging::enabled(logging::Level::warn, kTarget)) logging::emit(logging::Level::warn, kTarget, message, fields);
    };
    for (const auto& key : early.unknown.keys)
        warn("agent config key is unknown and not read", {{"key", key}, {"path", path}});
    // `keys` holds only the names that were kept; `more` counts the rest, so a config full of
    // stray keys still gets one closing line.
    if (early.unknown.more > 0)
        warn("further unknown agent config keys are not named", {{"count", early.unknown.more}, {"path", path}});
    // The text turns on the equals sign: a directive `relay` would get the first message,
    // `relay=loud` the second.
    for (const auto& directive : levelless)
        warn(directive.find('=') == std::string::npos
                 ? "log_filter directive names no level: it is read as a target, shown at every level"
                 : "log_filter directive names no level: the log_filter is not used",
             {{"directive", directive}, {"path", path}});
}

// Brings the process up in a fixed order: config, filter, logging, crash reports, runtime, role.
// Returns 0 on success and 1 when the runtime or the role fails; exceptions are left to `main`.
int start(const cli::Cli& cli, const std::vector<std::string>& args) {
    std::optional<StartConfig> early;
    std::filesystem::path config_path;
    // The run role alone loads a config here. For the others `early` stays empty, so the filter
    // gets no config value and there is nothing to warn about.
    if (const auto* r = std::get_if<cli::Run>(&cli.command)) {
        config_path = r->config.value_or(paths::rooted(paths::kConfigFile));
        early = load_start_config(config_path);
    }

    logging::PipelineSettings settings{
        .filter = logging::choose_filter(settings::current().get(logging::kFilterEnvVar),
                                         early ? early->log_filter : std::nullopt),
        .colour = logging::colour_wanted(),
    };
    // A log that can't be opened yields -1, and `deliver` skips the file for a negative
    // descriptor, so the role goes on with its other outputs.
    if (logging::helper_log_wanted(args)) settings.helper_fd = logging::open_helper_log(paths::rooted(paths::kHelperLog));
    // Must come before the first event, since `emit` drops everything until a pipeline exists, and
    // must run only once, as a second call fails its check.
    logging::install(std::move(settings));
    if (early) warn_of_config(*early, config_path);
    // The warnings were the last use of the early config, so it isn't kept for as long as the role
    // runs.
    early.reset();

    const bool helper_role =
        std::holds_alternative<cli::RemoteHelper>(cli.command) || std::holds_alternative<cli::JigglerHelper>(cli.command);
    logging::start_helper_log_maintenance(helper_role);
    // Set up after logging because `report_panic` goes through `emit`, which would drop the report
    // if no pipeline were installed.
    crashlog::install(logging::report_panic);
    // Before any thread starts: the heaps are made with the settings in force.
    if (std::holds_alternative<cli::Run>(cli.command) || std::holds_alternative<cli::RemoteHelper>(cli.command))
        allocator::tune_for_daemon();

    auto rt = runtime::Runtime::build(runtime::kAgentWorkers);
    if (!rt.ok()) {
        std::fputs(cli::failure_text(rt.error()).c_str(), stderr);
        return 1;
    }
    // `rt` is a result around a pointer, hence the two stars. The outcome is held in a variable so
    // that shutdown follows a failed role as well as a successful one.
    Status result = dispatch(cli.command, **rt);
    (*rt)->shutdown();
    if (!result.ok()) {
        // Pushes out what the role printed first, so that the failure text follows it when both
        // streams share a terminal or file.
        std::fflush(stdout);
        std::fputs(cli::failure_text(result.error()).c_str(), stderr);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread starts: from here on nothing reads the environment but this value.
    settings::install(settings::Settings::from_environment());
    child_process::ignore_broken_pipe_signal();
    crashlog::set_thread_name("main");
    std::vector<std::string> args(argv, argv + argc);
    auto parsed = cli::parse(args);
    // Parsing can settle the run by itself: its texts go to the two streams and its status becomes
    // the process's, before any logging or runtime is set up.
    if (const auto* exit = std::get_if<cli::Exit>(&parsed)) {
        std::fputs(exit->out.c_str(), stdout);
        std::fputs(exit->err.c_str(), stderr);
        return exit->status;
    }
    // Only exceptions reach the handler and give 101; failures returned as a Status have already
    // become 1 inside `start`.
    try {
        return start(std::get<cli::Cli>(parsed), args);
    } catch (...) {
        // An internal fault on the start-up thread: reported, then the conventional status.
        crashlog::report_caught(std::current_exception());
        std::fflush(stdout);
        return 101;
    }
}
