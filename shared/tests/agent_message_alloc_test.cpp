// Writing an agent message goes straight into the caller's buffer: with room reserved it allocates nothing at all.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "tarq/agent_message.hpp"

namespace {
std::atomic<size_t> g_allocations{0};
}  // namespace

// Counts every allocation of the process; the replacements pair malloc with free themselves.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using tarq::AgentMessage;
namespace am = tarq::agent_messages;

std::vector<AgentMessage> samples() {
    std::vector<AgentMessage> out;
    am::Hello hello{"tok", "0.1.0", "0.616", "dev", {}, {}};
    hello.capabilities.display_count = 2;
    hello.capabilities.supported_transports = {"webrtc", "webcodecs", "relay"};
    hello.capabilities.unavailable_reason = "Screen Recording permission is not granted for the console user";
    out.push_back({hello});
    out.push_back({am::Heartbeat{"dev", "0.616", 86400, {}}});
    am::Telemetry telemetry;
    telemetry.device_id = "dev";
    telemetry.snapshot.cpu_pct = 12.345f;
    telemetry.snapshot.mem_pct = 1e-7f;
    telemetry.snapshot.disk_pct = 3.0e20f;
    telemetry.snapshot.primary_mac = "a4:83:e7:01:02:03";
    telemetry.snapshot.network_interfaces.resize(3);
    out.push_back({telemetry});
    out.push_back({am::RemoteDesktopVideoChunk{"dev", "s", 1280, 720, tarq::VideoCodec::H264Software, true,
                                               std::string(87'384, 'A'), {}}});
    out.push_back({am::TerminalOutput{"dev", "t", "G1szMm1oZWxsbxtbMG0NCg==", {}}});
    out.push_back({am::ScriptResult::exited("step", std::nullopt, 12)});
    out.push_back(
        {am::RemoteDesktopClosed{"dev", "s", tarq::CloseReason::AgentClosed, "line\nwith \"quotes\"\t\x01", {}}});
    am::RemoteFsListResult list{"dev", "s", "/Users", {}, true, "", {}};
    list.entries.push_back({"Docs", true, 0, 1714550400});
    list.entries.push_back({"a.txt", false, 12, std::nullopt});
    out.push_back({list});
    return out;
}

TEST(AgentMessageWrite, AllocatesNothingBeyondItsOutputText) {
    for (const auto& m : samples()) {
        SCOPED_TRACE(std::string(m.tag()));
        std::string out;
        out.reserve(m.to_json().size());
        size_t before = g_allocations.load();
        ASSERT_TRUE(m.serialize(out).ok());
        EXPECT_EQ(g_allocations.load() - before, 0u);
        EXPECT_EQ(out, m.to_json());
    }
}

}  // namespace
