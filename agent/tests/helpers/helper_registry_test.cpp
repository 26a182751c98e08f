// The helper registry's races, each a sequence of operations against one registry: no runtime runs, and every step
// is one call. The helpers' links are made on an executor nothing runs; what a helper would be handed is read back
// from its link.
#include "helpers/daemon/helper_registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tarq {
namespace {

using run::BufferedIceCandidate;
using run::HelperRegistry;
using Outcome = HelperRegistry::Finished::Outcome;

// The registry and the helpers of one case, named by the start that made them ("h1" is the helper of turn 1).
struct World {
    boost::asio::io_context io;  // never run
    HelperRegistry registry;
    std::map<std::string, uint64_t> turns;  // start name -> turn
    std::map<std::string, remote_helper::HelperHandle> kept;  // helpers given back, by start name
    std::map<std::string, std::shared_ptr<remote_helper::HelperLink>> links;
    std::map<std::string, std::shared_ptr<remote_helper::HelperFate>> fates;
    std::vector<Outcome> outcomes;
    std::vector<std::string> replaced;  // start names whose helper a step took out as replaced

    remote_helper::HelperHandle helper(const std::string& name) {
        links[name] = remote_helper::HelperLink::make("s", io.get_executor());
        remote_helper::HelperHandle handle{remote_helper::HandOver(links[name]), nullptr};
        fates[name] = handle.fate;
        return handle;
    }
    // What the helper of start `name` was handed, by kind and candidate text ("ice:a", "close:operator_closed").
    std::vector<std::string> handed(const std::string& name) {
        std::vector<std::string> out;
        while (auto line = links[name]->try_take()) {
            links[name]->line_written();
            auto m = ServerMessage::deserialize(*line);
            if (!m.ok()) {
                out.push_back("unreadable");
            } else if (auto* ice = std::get_if<ServerMessage::RemoteDesktopIce>(&m->kind)) {
                out.push_back("ice:" + ice->candidate);
            } else {
                out.push_back("other");
            }
        }
        return out;
    }
    std::string owner_of(const std::shared_ptr<remote_helper::HelperFate>& fate) const {
        for (const auto& [name, f] : fates)
            if (f == fate) return name;
        return "?";
    }
};

using Step = std::function<void(World&)>;

// A new request; the helper it replaces, if any, is noted by its start's name.
Step begin(std::string name) {
    return [name](World& w) {
        HelperRegistry::Begun begun = w.registry.begin_start("s");
        w.turns[name] = begun.turn;
        if (begun.replaced) w.replaced.push_back(w.owner_of(begun.replaced->fate));
    };
}
Step finish(std::string name) {
    return [name](World& w) {
        HelperRegistry::Finished finished = w.registry.finish_start(w.helper(name), "s", w.turns.at(name));
        w.outcomes.push_back(finished.outcome);
        if (finished.handle) w.kept.emplace(name, std::move(*finished.handle));
    };
}
// The helper of start `name` queues the session's close before its start finishes.
Step finish_after_own_close(std::string name) {
    return [name](World& w) {
        remote_helper::HelperHandle handle = w.helper(name);
        handle.fate->close_queued = true;
        HelperRegistry::Finished finished = w.registry.finish_start(std::move(handle), "s", w.turns.at(name));
        w.outcomes.push_back(finished.outcome);
    };
}
Step fail(std::string name) {
    return [name](World& w) {
        HelperRegistry::Abandoned abandoned = w.registry.abandon_start("s", w.turns.at(name));
        if (abandoned.earlier) w.replaced.push_back(w.owner_of(abandoned.earlier->fate));
    };
}
// A candidate from the server: handed to the serving helper at once, or held.
Step ice(std::string candidate) {
    return [candidate](World& w) {
        BufferedIceCandidate c{candidate, "0", 0};
        auto routed = w.registry.route_ice("s", c);
        if (auto* sender = std::get_if<remote_helper::HandOver>(&routed))
            (void)sender->give(ServerMessage{ServerMessage::RemoteDesktopIce{"s", c.candidate, c.sdp_mid, 0}});
    };
}
Step server_close() {
    return [](World& w) { (void)w.registry.close("s", CloseReason::OperatorClosed); };
}
// The helper's own `remote_desktop_closed` passes the pump; its reader marked it first.
Step helper_closed(std::string name) {
    return [name](World& w) {
        w.fates.at(name)->close_queued = true;
        (void)w.registry.pass_close("s");
    };
}

struct Race {
    std::string name;
    std::vector<Step> steps;
    std::vector<Outcome> outcomes;        // of the finishes, in order
    std::string serving;                  // the start whose helper serves the session at the end ("" for none)
    std::map<std::string, std::vector<std::string>> handed;  // what each helper was handed
    std::vector<std::string> replaced;    // helpers taken out as replaced (their ends not reported)
    bool close_held = false;              // a close is still held back for the session
    size_t candidates_held = 0;
    bool still_starting = false;
};

TEST(HelperRegistryRaces, EachSequenceEndsWithOneHelperServingOrNone) {
    const std::vector<Race> races = {
        {"a start registers and gets the candidates held for it, in order, before later ones",
         {begin("1"), ice("a"), ice("b"), finish("1"), ice("c")},
         {Outcome::registered}, "1", {{"1", {"ice:a", "ice:b", "ice:c"}}}, {}, false, 0, false},
        {"an overtaken start takes nothing; the newer one gets what was held",
         {begin("1"), ice("a"), begin("2"), ice("b"), finish("1"), finish("2")},
         {Outcome::overtaken, Outcome::registered}, "2", {{"1", {}}, {"2", {"ice:a", "ice:b"}}}, {}, false, 0, false},
        {"an overtaken start that finishes after the newer one disturbs it not",
         {begin("1"), begin("2"), finish("2"), ice("a"), finish("1")},
         {Outcome::registered, Outcome::overtaken}, "2", {{"1", {}}, {"2", {"ice:a"}}}, {}, false, 0, false},
        {"a close before registration is the start's outcome, and the candidates go with it",
         {begin("1"), ice("a"), server_close(), finish("1")},
         {Outcome::closed}, "", {{"1", {}}}, {}, false, 0, false},
        {"a close before an overtaken start's end waits for the newest start",
         {begin("1"), begin("2"), server_close(), finish("1"), finish("2")},
         {Outcome::overtaken, Outcome::closed}, "", {{"1", {}}, {"2", {}}}, {}, false, 0, false},
        {"a close held for the earlier request does not end the new one",
         {begin("1"), server_close(), begin("2"), finish("1"), finish("2")},
         {Outcome::overtaken, Outcome::registered}, "2", {}, {}, false, 0, false},
        {"a new request replaces the serving helper as it begins",
         {begin("1"), finish("1"), begin("2"), ice("a"), finish("2")},
         {Outcome::registered, Outcome::registered}, "2", {{"1", {}}, {"2", {"ice:a"}}}, {"1"}, false, 0, false},
        {"a helper that closed its session before registering is not entered",
         {begin("1"), ice("a"), finish_after_own_close("1")},
         {Outcome::gone}, "", {{"1", {"ice:a"}}}, {}, false, 0, false},
        {"a helper's own close passing the pump removes it, and a later close is held",
         {begin("1"), finish("1"), helper_closed("1"), server_close()},
         {Outcome::registered}, "", {}, {}, true, 0, false},
        {"the close of a replaced helper passing the pump leaves its replacement",
         {begin("1"), finish("1"), begin("2"), finish("2"), helper_closed("1")},
         {Outcome::registered, Outcome::registered}, "2", {}, {"1"}, false, 0, false},
        {"a failed start forgets what was held back for it",
         {begin("1"), finish("1"), begin("2"), ice("a"), server_close(), fail("2")},
         {Outcome::registered}, "", {}, {"1"}, false, 0, false},
        {"an overtaken failed start touches nothing of the newer one",
         {begin("1"), begin("2"), ice("a"), fail("1"), server_close()},
         {}, "", {}, {}, true, 1, true},
        {"a new request after a failure is a new session",
         {begin("1"), fail("1"), ice("a"), begin("2"), finish("2")},
         {Outcome::registered}, "2", {{"2", {"ice:a"}}}, {}, false, 0, false},
    };
    for (const Race& race : races) {
        SCOPED_TRACE(race.name);
        World w;
        for (const Step& step : race.steps) step(w);
        EXPECT_EQ(w.outcomes, race.outcomes);
        auto route = w.registry.route("s");
        EXPECT_EQ(route.has_value(), !race.serving.empty());
        if (route && !race.serving.empty()) {
            EXPECT_EQ(route->link(), w.links.at(race.serving));
        }
        for (const auto& [name, expected] : race.handed) EXPECT_EQ(w.handed(name), expected) << name;
        EXPECT_EQ(w.replaced, race.replaced);
        for (const auto& [name, fate] : w.fates) {
            const bool marked = std::find(race.replaced.begin(), race.replaced.end(), name) != race.replaced.end();
            EXPECT_EQ(fate->replaced.load(), marked) << name;
        }
        EXPECT_EQ(w.registry.held_close("s").has_value(), race.close_held);
        EXPECT_EQ(w.registry.held_candidates("s"), race.candidates_held);
        EXPECT_EQ(w.registry.starting("s"), race.still_starting);
        if (!race.close_held && race.candidates_held == 0) {
            EXPECT_EQ(w.registry.held_ice_bytes(), 0u);
        }
    }
}

// What the registry holds back stays within its bounds, and a session that gives its entries back frees them.
TEST(HelperRegistryBounds, HeldClosesAndCandidatesAreBoundedAndGivenBack) {
    HelperRegistry registry;
    size_t refused = 0;
    for (size_t i = 0; i < run::kMaxPendingSessions + 4; ++i)
        refused += registry.close("gone-" + std::to_string(i), CloseReason::OperatorClosed).dropped ? 1 : 0;
    EXPECT_EQ(refused, 4u);
    // An id already held takes no new place.
    EXPECT_FALSE(registry.close("gone-0", CloseReason::ServerShutdown).dropped);
    EXPECT_EQ(registry.held_close("gone-0"), CloseReason::ServerShutdown);

    size_t held = 0, full = 0;
    for (size_t i = 0; i < run::kMaxBufferedIcePerSession + 3; ++i) {
        BufferedIceCandidate c{"candidate:" + std::to_string(i), "0", 0};
        auto routed = registry.route_ice("s", c);
        ASSERT_TRUE(std::holds_alternative<HelperRegistry::IceHeld>(routed));
        (std::get<HelperRegistry::IceHeld>(routed) == HelperRegistry::IceHeld::held ? held : full) += 1;
    }
    EXPECT_EQ(held, run::kMaxBufferedIcePerSession);
    EXPECT_EQ(full, 3u);
    EXPECT_GT(registry.held_ice_bytes(), 0u);
    const uint64_t turn = registry.begin_start("s").turn;
    (void)registry.abandon_start("s", turn);
    EXPECT_EQ(registry.held_candidates("s"), 0u);
    EXPECT_EQ(registry.held_ice_bytes(), 0u);
}

TEST(HelperRegistryBounds, TakeAllEmptiesTheRegistry) {
    boost::asio::io_context io;
    HelperRegistry registry;
    for (const char* id : {"a", "b"}) {
        remote_helper::HelperHandle handle{remote_helper::HandOver(remote_helper::HelperLink::make(id, io.get_executor())),
                                           nullptr};
        ASSERT_EQ(registry.finish_start(std::move(handle), id, registry.begin_start(id).turn).outcome,
                  Outcome::registered);
    }
    auto all = registry.take_all();
    EXPECT_EQ(all.size(), 2u);
    EXPECT_FALSE(registry.hosts("a"));
    EXPECT_FALSE(registry.take("b"));
}

}  // namespace
}  // namespace tarq
