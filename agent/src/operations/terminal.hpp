// Interactive terminal sessions: a shell on a pseudo-terminal, its output streamed as `terminal_output`, the
// server's input, resizes, user changes and close applied to it, and one `terminal_closed` at the end.
//
// Per terminal: one task (on a strand of its own) takes the commands one at a time; one plain thread blocks in reads
// of the pseudo-terminal and sends what it reads; input is written without blocking, so a shell that reads nothing
// holds back neither the task nor the session. When the task ends, so does its shell; when the shell ends by itself
// (and no user change is replacing it), so does the task, reporting how the shell ended.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <variant>
#include <vector>

#include "common/bounded_queue.hpp"
#include "tarq/agent_message.hpp"
#include "common/reaper.hpp"
#include "tarq/error.hpp"

namespace tarq::terminal {

using Sender = bounded_queue::Sender<AgentMessage>;
using AdHocFlagRef = std::shared_ptr<std::atomic<bool>>;

struct TerminalCommand {
    struct Input {
        std::string bytes;
    };
    struct Resize {
        uint16_t cols = 0;
        uint16_t rows = 0;
    };
    struct Close {};
    struct ChangeUser {
        std::optional<std::string> user;  // none: the daemon's own account
    };
    std::variant<Input, Resize, Close, ChangeUser> kind;
};

// What the session keeps for one terminal: the sending side of its command queue. The terminal is live while the
// queue is open (`!is_closed()`); dropping the last handle closes it and ends the terminal.
using TerminalHandle = bounded_queue::Sender<TerminalCommand>;

inline constexpr uint16_t kInitialRows = 24;
inline constexpr uint16_t kInitialCols = 80;
inline constexpr size_t kReadBufferBytes = 8192;
inline constexpr size_t kCommandQueueCapacity = 64;
// Input the shell has not taken yet; more than this is dropped (with a warning) rather than queued.
inline constexpr size_t kInputBacklogBytes = 1 << 20;
inline constexpr std::chrono::seconds kKillGrace{2};
// The account probe ("sudo -u NAME -H -- true") must answer within this.
inline constexpr std::chrono::seconds kAccountProbeTimeout{10};
// How long an ending terminal waits for its reader thread to pass on the last output.
inline constexpr std::chrono::seconds kReaderStopWait{1};
inline constexpr std::string_view kDefaultShell = "/bin/zsh";
// What one live terminal holds open: the pseudo-terminal's master and its two duplicates, the reader's stop pipe,
// and the slave side while the shell starts.
inline constexpr uint64_t kDescriptorsPerTerminal = 6;
// Terminals one connection keeps open at most; fewer when the open-file limit is low (see terminal_limit).
inline constexpr size_t kMaxTerminals = 32;
// Under TARQ_ROOT when set, as every fixed path.
inline constexpr std::string_view kLastResortCwd = "/tmp";
inline constexpr std::string_view kNoTerm = "dumb";
inline constexpr std::string_view kTermCandidates[] = {"xterm-256color", "screen-256color", "xterm", "vt100"};
inline constexpr std::string_view kStandardTerminfoDirs[] = {"/etc/terminfo", "/lib/terminfo", "/usr/lib/terminfo",
                                                            "/usr/share/terminfo",
                                                            "/run/current-system/sw/share/terminfo"};

// What `spawn_shell` starts: always on the pseudo-terminal as its controlling terminal.
struct ShellCommand {
    std::string program;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // the whole environment of the shell
    std::string cwd;
};

// Equality of two 7-byte texts, ASCII letters compared without regard to case.
bool keyword_eq_ignore_case(std::string_view a, std::string_view b);

// Trimmed; none for an absent, blank, "current" or "default" user (the daemon's own account).
std::optional<std::string> normalize_user(const std::optional<std::string>& user);

// The name shown for an account: the name, or "agent default".
std::string display_user(const std::optional<std::string>& user);

// The first TERM candidate with a terminfo entry in the search directories (TERMINFO, ~/.terminfo, TERMINFO_DIRS,
// the standard ones), else "dumb".
std::string find_term();

// The shell for `user`: SHELL (unless empty, not Unicode or named "sh") or "/bin/zsh", through
// "sudo -u NAME -H --" for another account after probing it. Blocking. Error: "user '{}' not available: {}".
Result<ShellCommand> build_shell_command(const std::optional<std::string>& user);

// Starts `command` in a new session on the slave side, which becomes its controlling terminal and its three
// standard streams. Gives the shell in the reaper's keeping (its process id is also its process group's). Blocking.
Result<reaper::ChildPtr> spawn_shell(int slave_fd, const ShellCommand& command);

// Ends a shell: hang-up to its process group, then SIGKILL to the group after the grace period unless it has gone,
// and returns once it has (or a second grace period has passed). Blocking.
void kill_shell(const reaper::ChildPtr& shell);

// The terminals one connection may keep open under an open-file limit of `open_file_limit`: at most kMaxTerminals,
// and their descriptors at most a quarter of the limit, so that transfers, helpers, scripts and the connection keep
// the rest. At least one.
size_t terminal_limit(uint64_t open_file_limit);

// "too many terminal sessions are already open ({open}, at most {limit} per connection); close one first".
std::string too_many_terminals_text(size_t open, size_t limit);

// The `terminal_output` of a banner: the text in cyan between square brackets on a line of its own.
AgentMessage banner_output(const std::string& device_id, const std::string& session_id, std::string_view text);

// Opens a 24x80 pseudo-terminal, starts the shell for `user`, its reader thread and its task. Returns once they
// run; the shell's output reaches the server through `sender`.
boost::asio::awaitable<Result<TerminalHandle>> start_terminal_session(std::string device_id, std::string session_id,
                                                                      Sender sender, AdHocFlagRef ad_hoc_flag,
                                                                      std::optional<std::string> user);

}  // namespace tarq::terminal
