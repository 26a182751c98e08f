// The one answer an order is owed. The work that carries the order out gives it when it ends; a stop of the daemon
// that ends the work first gives it in the work's place ("interrupted: the agent is stopping"), and the next start
// gives it for work a crash cut short. Whoever claims the answer first sends it; the other sends nothing.
//
//   if (owed::claim(job.answer)) co_await send(result);   // the work's own answer, unless the stop gave one
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <sys/types.h>
#include <vector>

namespace tarq::owed {

class Answer {
public:
    virtual ~Answer() = default;
    // True for the first caller only.
    virtual bool claim() noexcept = 0;
    // Notes the order for a later run of the daemon, with what its work leaves on disk that a crash would strand
    // (a script's folder, an upload's partial file), so that run can answer it and remove them. Blocking: before the
    // work starts anything that outlives it. `kept_while`: a process meant to outlive the daemon (a detached
    // script) that uses the leftovers; they stay as long as it runs.
    virtual void note(std::vector<std::filesystem::path> leftovers, std::optional<pid_t> kept_while = std::nullopt) = 0;
};

using SharedAnswer = std::shared_ptr<Answer>;

// Whether the work may send its own answer: always when no one keeps count of the order.
inline bool claim(const SharedAnswer& answer) noexcept { return !answer || answer->claim(); }

}  // namespace tarq::owed
