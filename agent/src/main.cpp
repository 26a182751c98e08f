// tarq-agent: parse the command line, set up logging and crash reporting, build the runtime, run the chosen role.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "common/allocator.hpp"
#include "common/child_process.hpp"
#include "config/config.hpp"
#include "enrollment/enrollment.hpp"
#include "startup/cli.hpp"
#include "common/crashlog.hpp"
#include "operations/diag.hpp"
#include "maintenance/install.hpp"
#include "logging/log_pipeline.hpp"
#include "logging/log_rotation.hpp"
#include "helpers/macos_helper.hpp"
#include "common/paths.hpp"
#include "platform/macos.hpp"
#include "helpers/in_helper/remote_helper.hpp"
#include "session/run.hpp"
#include "common/runtime.hpp"
#include "tarq/value_sets.hpp"

namespace {

using namespace tarq;

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

Status print_stdout(const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        return Error::from_errno(errno).context("writing to standard output");
    return {};
}

Status power_helper(const std::string& action) {
    // Exact and case-sensitive: only these two reach the power action.
    if (action == "lock") return platform::macos::perform_power_action(PowerActionKind::Lock);
    if (action == "sas") return platform::macos::perform_power_action(PowerActionKind::Sas);
    return Error("unsupported power-helper action: " + action);
}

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

int start(const cli::Cli& cli, const std::vector<std::string>& args) {
    std::optional<std::string> config_filter;
    if (const auto* r = std::get_if<cli::Run>(&cli.command))
        config_filter = load_log_filter(r->config.value_or(paths::rooted(paths::kConfigFile)));

    logging::PipelineSettings settings{
        .filter = logging::choose_filter(std::getenv(logging::kFilterEnvVar), config_filter),
        .colour = logging::colour_wanted(),
    };
    if (logging::helper_log_wanted(args)) settings.helper_fd = logging::open_helper_log(paths::rooted(paths::kHelperLog));
    logging::install(std::move(settings));
    config_filter.reset();

    const bool helper_role =
        std::holds_alternative<cli::RemoteHelper>(cli.command) || std::holds_alternative<cli::JigglerHelper>(cli.command);
    logging::start_helper_log_maintenance(helper_role);
    crashlog::install(logging::report_panic);
    // Before any thread starts: the heaps are made with the settings in force.
    if (std::holds_alternative<cli::Run>(cli.command) || std::holds_alternative<cli::RemoteHelper>(cli.command))
        allocator::tune_for_daemon();

    auto rt = runtime::Runtime::build(runtime::kAgentWorkers);
    if (!rt.ok()) {
        std::fputs(cli::failure_text(rt.error()).c_str(), stderr);
        return 1;
    }
    Status result = dispatch(cli.command, **rt);
    (*rt)->shutdown();
    if (!result.ok()) {
        std::fflush(stdout);
        std::fputs(cli::failure_text(result.error()).c_str(), stderr);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    child_process::ignore_broken_pipe_signal();
    crashlog::set_thread_name("main");
    std::vector<std::string> args(argv, argv + argc);
    auto parsed = cli::parse(args);
    if (const auto* exit = std::get_if<cli::Exit>(&parsed)) {
        std::fputs(exit->out.c_str(), stdout);
        std::fputs(exit->err.c_str(), stderr);
        return exit->status;
    }
    try {
        return start(std::get<cli::Cli>(parsed), args);
    } catch (...) {
        // An internal fault on the start-up thread: reported, then the conventional status.
        crashlog::report_caught(std::current_exception());
        std::fflush(stdout);
        return 101;
    }
}
