// The orders whose work runs now, each owed its one answer (common/owed_answer). A stop of the daemon answers every
// order it ends, in the work's place; and each order is noted on disk while it runs, with what its work leaves there
// (a script's folder, an upload's partial file), so that the next start answers what a crash cut short and removes
// what it stranded.
//
// The notes: one file per order in the agent's state folder ("running/"), holding the answers the order is owed
// should the daemon end outright, and its leftovers. A note goes when its order's work ends; a note written, an
// answer given and the note then removed by a later run is the crash's window, a few milliseconds wide.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/owed_answer.hpp"
#include "tarq/agent_message.hpp"

namespace tarq::run {

// What the order's answer says when a stop ends its work, and when a start finds it was running at a crash.
inline constexpr std::string_view kInterruptedByStop = "interrupted: the agent is stopping";
inline constexpr std::string_view kInterruptedByRestart =
    "interrupted: the agent restarted while this ran, so its outcome is unknown";

// The folder of the notes, in the agent's state folder.
std::filesystem::path running_orders_dir();

class RunningOrders {
public:
    // The answers an order is owed when something other than its work ends it, saying `reason`.
    using Interrupted = std::function<std::vector<AgentMessage>(std::string_view reason)>;

    // `notes`: where each order is noted (none: nothing is written, as in component tests).
    explicit RunningOrders(std::optional<std::filesystem::path> notes = std::nullopt);
    ~RunningOrders();
    RunningOrders(const RunningOrders&) = delete;
    RunningOrders& operator=(const RunningOrders&) = delete;

    // A new order, owed `interrupted` until its work claims its answer (none: it is owed nothing, and only its
    // leftovers are noted). Never blocks: the work writes the note (owed::Answer::note). The order is done with when
    // the last share of its answer goes.
    owed::SharedAnswer open(Interrupted interrupted);

    // Claims every order still owed its answer: those answers, saying `reason`, in the order the orders came. From
    // here their work sends nothing. Never blocks.
    std::vector<AgentMessage> claim_all(std::string_view reason);

    // After a stop's claim, once the work's processes are gone: the leftovers of the claimed orders removed, and
    // every note this run still has. Blocking.
    void settle_after_stop();

    struct Recovered {
        std::vector<AgentMessage> answers;  // what the orders running at the end of the earlier run are owed
        size_t orders = 0;                  // notes read
        size_t leftovers = 0;               // folders and files removed
        size_t unreadable = 0;              // notes that could not be read, removed
    };
    // What an earlier run's notes hold: the answers, the leftovers removed, the notes removed. Blocking; before this
    // run notes anything.
    Recovered recover();

    // How many orders are owed their answer now.
    size_t owed() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

// Removes what `path` names, a file or a folder with what it holds, when it is this user's own and not a link;
// the folder holding it is opened by its path. True when it was there and went. Blocking.
bool remove_leftover(const std::filesystem::path& path);

}  // namespace tarq::run
