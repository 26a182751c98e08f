/*
 * Shows the user a banner or a reboot prompt, reports the outcome through the outbound queue and
 * restarts the machine when the user chose that. `notify_user_task` drives it: both ways of
 * showing return the same result type, where true means restart, and their errors become the text
 * of a failed result. Blocking work goes to the pool, while the wait for an answer stays on the
 * coroutine's executor. An atomic count shared by the process limits the prompts open at once.
 */
#include "operations/notify.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/logging.hpp"
#include "platform/macos.hpp"
#include "platform/user_prompt.hpp"
#include "common/runtime.hpp"
#include "tarq/value_sets.hpp"

namespace tarq::run {
namespace {

namespace asio = boost::asio;
namespace macos = platform::macos;
// Its lines are the session's: they carry the session's target.
using logging::kRunTarget;

std::atomic<size_t> g_open_prompts{0};

// One of the prompts allowed to wait at once, held for the prompt's whole life.
class PromptSlot {
public:
    // `fetch_add` gives the count before this prompt. With a limit of 3, a prompt that finds 2 is
    // admitted; one that finds 3 is refused and takes its own increment back, so the destructor
    // must not subtract again.
    PromptSlot() : held_(g_open_prompts.fetch_add(1) < kMaxOpenRebootPrompts) {
        if (!held_) g_open_prompts.fetch_sub(1);
    }
    ~PromptSlot() {
        if (held_) g_open_prompts.fetch_sub(1);
    }
    // A copy would give the same slot back twice.
    PromptSlot(const PromptSlot&) = delete;
    PromptSlot& operator=(const PromptSlot&) = delete;
    bool held() const { return held_; }

private:
    bool held_;
};

// The banner; false: no restart was asked for.
asio::awaitable<Result<bool>> show_banner(std::string title, std::string message) {
    // The job refers to this coroutine's own parameters, which stay alive because the job is
    // awaited before returning.
    auto job = runtime::spawn_blocking([&] { return macos::show_notification(title, message); });
    Status shown = co_await std::move(job);
    if (!shown.ok()) co_return std::move(shown).error();
    co_return false;
}

// Reads the child's output to its end, keeping the first kMaxPromptAnswerBytes.
asio::awaitable<std::string> read_answer(asio::posix::stream_descriptor& out) {
    std::string answer;
    char buf[1024];
    for (;;) {
        auto read = out.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        auto [ec, n] = co_await std::move(read);
        // Past the cap this appends nothing but the loop reads on, so the child cannot block on a
        // full pipe. With a cap of 100 and 90 bytes kept, a read of 20 adds 10. Bytes are added
        // before `ec` is checked, and end of file arrives as an `ec` too.
        answer.append(buf, std::min(n, kMaxPromptAnswerBytes - answer.size()));
        if (ec) break;
    }
    co_return answer;
}

asio::awaitable<void> send(OutboundSender& outbound, AgentMessage message) {
    // A closed queue means the session is gone; the result has nowhere to go.
    auto sent = outbound.send(std::move(message));
    (void)co_await std::move(sent);
}

}  // namespace

asio::awaitable<Result<bool>> await_reboot_prompt(std::string title, std::string message) {
    auto prepare = runtime::spawn_blocking(
        [&] { return macos::console_script_command(title, message, &macos::reboot_prompt_script); });
    Result<child_process::Command> command = co_await std::move(prepare);
    if (!command.ok()) co_return std::move(command).error();

    // Taken before the spawn, so a refused prompt starts no child, and held in the coroutine frame
    // until the child has been waited for.
    PromptSlot slot;
    if (!slot.held()) co_return Error(std::string(kTooManyRebootPrompts));
    auto start = runtime::spawn_blocking([&] { return child_process::spawn(*command, {.pipe_stdout = true}); });
    Result<child_process::Child> child = co_await std::move(start);
    if (!child.ok()) co_return std::move(child).error().context(std::string(macos::kLaunchingRebootPrompt));

    // The user may take any time to answer: the wait is on the pipe, not on a pool thread.
    auto executor = co_await asio::this_coro::executor;
    // The descriptor owns the pipe end from here and closes it.
    asio::posix::stream_descriptor out(executor, child->stdout_fd);
    auto reading = read_answer(out);
    std::string answer = co_await std::move(reading);
    out.close();
    // Waiting for the exit can block, so it runs on the pool, and only after the output has ended;
    // a pool thread is not tied up while the user decides.
    auto reap = runtime::spawn_blocking([&child] { return child_process::wait(*child); });
    Result<child_process::Output> ended = co_await std::move(reap);
    if (!ended.ok()) co_return std::move(ended).error().context(std::string(macos::kLaunchingRebootPrompt));
    // The exit status comes before the text: an answer from a child that failed is never taken as
    // a restart.
    if (!ended->success()) co_return macos::osascript_exit_error(*ended);
    co_return macos::reboot_prompt_answer_is_restart(answer);
}

asio::awaitable<void> notify_user_task(NotificationRequest request) {
    if (request.answer) {
        auto noting = runtime::spawn_blocking([&request] { request.answer->note({}); });
        co_await std::move(noting);
    }
    // `guard` hands an exception back as a `Panicked` value, so a crash while showing still leads
    // to a reported result. The strings are copied into the coroutine's parameters, leaving
    // `request` whole for the messages below.
    auto job = request.is_prompt ? runtime::guard(await_reboot_prompt(request.title, request.message))
                                 : runtime::guard(show_banner(request.title, request.message));
    auto outcome = co_await std::move(job);

    bool success = false, restart = false;
    std::string message;
    if (auto* panicked = std::get_if<crashlog::Panicked>(&outcome)) {
        message = std::string(kNotificationTaskFailed) + panicked->message;
    } else if (auto& shown = std::get<Result<bool>>(outcome); !shown.ok()) {
        TARQ_WARN(kRunTarget, "failed to show endpoint user notification", {"error", shown.error()});
        message = shown.error().chain_text();
    } else {
        success = true;
        restart = *shown;
        message = std::string(restart              ? kUserSelectedRestart
                              : request.is_prompt ? kUserSelectedLater
                                                  : kNotificationShown);
    }
    // A stop that ended the prompt has answered it, and nothing more follows from it.
    if (!owed::claim(request.answer)) co_return;
    // Queued before the restart is requested, since the shutdown can end this process before
    // anything later is sent.
    auto result = send(request.outbound, AgentMessage{AgentMessage::UserNotificationResult{
                                             request.device_id, request.command_id, success, message, Envelope{}}});
    co_await std::move(result);
    // A banner, a "later" answer and a failure all leave `restart` false and end here.
    if (!restart) co_return;

    auto reboot = runtime::spawn_blocking([] { return macos::run_command("shutdown", {"-r", "now"}); });
    Status rebooted = co_await std::move(reboot);
    // Reports whether the shutdown command succeeded, not that the machine has restarted.
    auto reported = send(request.outbound, AgentMessage{AgentMessage::PowerActionResult{
                                               request.device_id, PowerActionKind::Reboot, rebooted.ok(),
                                               rebooted.ok() ? "ok" : rebooted.error().chain_text(), Envelope{}}});
    co_await std::move(reported);
}

}  // namespace tarq::run
