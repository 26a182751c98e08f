// Every remote helper the built daemon starts is reaped the moment it ends, however its session ends: closed by the
// operator while it runs or while it starts, replaced by a second request, ended by the helper itself, or cut short
// by the loss of the server's connection. What /proc shows of the daemon's children while many sessions come and go
// is the test: no helper is seen a zombie for a second or more, and none is left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <map>
#include <mutex>
#include <thread>

#include "remote_helper_fixture.hpp"
#include "testing/processes.hpp"

namespace tarq {
namespace {

using namespace std::chrono_literals;
using testing::close_request;
using Clock = std::chrono::steady_clock;

// An ended child is reaped within this: its end reaches the reaper at once, whoever else knows of it.
constexpr auto kLongestZombie = 1s;

std::string reaped_relay_request(const std::string& id) {
    return R"({"type":"remote_desktop_relay_request","session_id":")" + id +
           R"(","target_width":320,"target_height":180,"target_fps":15,"display_id":null,"target_quality":80})";
}

// Looks at /proc for the zombie children of one process, from start to end, and keeps how long each was seen one.
// A number seen a zombie again after a look that did not show it is another process's.
class ZombieWatch {
public:
    explicit ZombieWatch(pid_t parent) : parent_(parent), thread_([this] { run(); }) {}
    ~ZombieWatch() {
        stop_ = true;
        thread_.join();
    }
    ZombieWatch(const ZombieWatch&) = delete;
    ZombieWatch& operator=(const ZombieWatch&) = delete;

    // The longest time each child was seen a zombie, by process id.
    std::map<pid_t, Clock::duration> longest() const {
        std::lock_guard lock(mutex_);
        std::map<pid_t, Clock::duration> out;
        for (const auto& [pid, seen] : seen_) out[pid] = std::max(out[pid], seen.longest);
        return out;
    }

private:
    struct Seen {
        Clock::time_point since;
        Clock::duration longest{};
        bool now = false;
    };

    void run() {
        while (!stop_) {
            const auto at = Clock::now();
            std::map<pid_t, bool> zombies;
            for (const auto& p : testing::all_processes())
                if (p.parent == parent_ && p.state == 'Z') zombies[p.pid] = true;
            {
                std::lock_guard lock(mutex_);
                for (auto& [pid, seen] : seen_)
                    if (!zombies.contains(pid)) seen.now = false;
                for (const auto& [pid, _] : zombies) {
                    Seen& seen = seen_[pid];
                    if (!seen.now) seen.since = at;
                    seen.now = true;
                    seen.longest = std::max(seen.longest, at - seen.since);
                }
            }
            std::this_thread::sleep_for(10ms);  // the watch's own pace: it waits for nothing
        }
    }

    const pid_t parent_;
    mutable std::mutex mutex_;
    std::map<pid_t, Seen> seen_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class HelperReaping : public testing::RemoteHelperDaemon {
protected:
    // Once the daemon has read the helper's end and the server has everything sent before a later answer.
    void settle(const std::string& id, size_t ended_connections = 1) {
        ASSERT_TRUE(agent->wait_for_output("helper connection ended session_id=" + id, kHelperEndWait,
                                           ended_connections))
            << trace();
        barrier();
    }
    void wait_running(const std::string& id) {
        ASSERT_TRUE(eventually([&] { return count_kind(id, "remote_desktop_frame") > 0; }, kSessionWait)) << trace();
    }
    void wait_closed(const std::string& id) {
        ASSERT_TRUE(eventually([&] { return count_kind(id, "remote_desktop_closed") > 0; }, kSessionWait)) << trace();
    }
};

TEST_F(HelperReaping, NoHelperStaysAZombieHoweverItsSessionEnds) {
    ZombieWatch watch(agent->pid());
    enum class Ending { operator_close, close_while_starting, replaced_then_closed, helper_ends_by_itself };
    const Ending endings[] = {Ending::operator_close, Ending::close_while_starting, Ending::replaced_then_closed,
                              Ending::helper_ends_by_itself};
    for (int round = 0; round < 3; ++round) {
        for (const Ending ending : endings) {
            const std::string id = "s" + std::to_string(round) + "-" + std::to_string(static_cast<int>(ending));
            SCOPED_TRACE(id);
            peer->send_text(reaped_relay_request(id));
            switch (ending) {
                case Ending::operator_close:
                    wait_running(id);
                    peer->send_text(close_request(id));
                    settle(id);
                    break;
                case Ending::close_while_starting:
                    peer->send_text(close_request(id));
                    settle(id);
                    break;
                case Ending::replaced_then_closed: {
                    wait_running(id);
                    const size_t launched = helper_pids().size();
                    peer->send_text(reaped_relay_request(id));
                    ASSERT_TRUE(eventually([&] { return helper_pids().size() == launched + 1; }, kSessionWait))
                        << trace();
                    settle(id);
                    peer->send_text(close_request(id));
                    settle(id, 2);
                    break;
                }
                case Ending::helper_ends_by_itself:
                    wait_running(id);
                    ASSERT_EQ(::kill(helper_pids().back(), SIGKILL), 0);
                    wait_closed(id);
                    settle(id);
                    break;
            }
            if (HasFatalFailure()) return;
        }
    }
    // Last, a session the loss of the server's connection cuts short: the daemon ends its helper on its way out.
    peer->send_text(reaped_relay_request("cut"));
    wait_running("cut");
    peer->drop();
    ASSERT_TRUE(agent->wait_for_output("helper connection ended session_id=cut", kHelperEndWait)) << trace();

    const auto launched = helper_pids();
    for (pid_t pid : launched)
        EXPECT_TRUE(testing::wait_process_vanished(pid, kHelperEndWait)) << "helper " << pid << " never reaped";
    const auto zombies = watch.longest();
    for (pid_t pid : launched) {
        auto it = zombies.find(pid);
        if (it == zombies.end()) continue;  // reaped before a look could see it a zombie
        EXPECT_LT(it->second, kLongestZombie)
            << "helper " << pid << " was a zombie for "
            << std::chrono::duration_cast<std::chrono::milliseconds>(it->second).count() << " ms" << trace();
    }
}

}  // namespace
}  // namespace tarq
