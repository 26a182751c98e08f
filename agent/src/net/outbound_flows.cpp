#include "net/outbound_flows.hpp"

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tarq/wire/describe.hpp"

namespace tarq::outbound_flows {
namespace {

using bounded_queue::Filing;
using bounded_queue::Lane;
using bounded_queue::Picture;
using M = AgentMessage;

template <class V>
struct is_optional : std::false_type {};
template <class V>
struct is_optional<std::optional<V>> : std::true_type {};
template <class V>
struct is_variant : std::false_type {};
template <class... V>
struct is_variant<std::variant<V...>> : std::true_type {};
template <class V>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};

// What a member of a message holds, near enough: its texts and the punctuation around them; a number or a flag
// counts as a few bytes.
template <class V>
size_t value_weight(const V& v) {
    if constexpr (std::is_same_v<V, std::string>) {
        return v.size() + 2;
    } else if constexpr (is_optional<V>::value) {
        return v ? value_weight(*v) : 4;
    } else if constexpr (is_variant<V>::value) {
        return std::visit([](const auto& inner) { return value_weight(inner); }, v);
    } else if constexpr (is_pair<V>::value) {
        return value_weight(v.first) + value_weight(v.second) + 1;
    } else if constexpr (wire::Record<V>) {
        size_t n = 2;
        std::apply([&](const auto&... f) { ((n += f.key.size() + 4 + value_weight(v.*(f.member))), ...); },
                   V::wire_fields());
        return n;
    } else if constexpr (requires { v.kind; }) {
        return value_weight(v.kind);
    } else if constexpr (requires { v.begin(); v.end(); }) {
        size_t n = 2;
        for (const auto& e : v) n += value_weight(e) + 1;
        return n;
    } else {
        return 8;
    }
}

// The groups a flow's key is made from, with the id that names the flow within its group.
enum class Group : uint8_t { general, desktop, pictures, terminal, script, download, files };

// FNV-1a over the group and the id; never 0.
uint64_t key(Group group, std::string_view id) {
    uint64_t h = 0xcbf29ce484222325ull;
    auto mix = [&h](unsigned char c) {
        h ^= c;
        h *= 0x100000001b3ull;
    };
    mix(static_cast<unsigned char>(group));
    for (unsigned char c : id) mix(c);
    return h == 0 ? 1 : h;
}

Filing filed(Group group, std::string_view id, Lane lane = Lane::interactive, Picture picture = Picture::none) {
    Filing f;
    f.flow = key(group, id);
    f.lane = lane;
    f.picture = picture;
    return f;
}

Filing filing_of(const M::RemoteDesktopFrame& m) {
    return filed(Group::pictures, m.session_id, Lane::bulk, Picture::whole);
}
Filing filing_of(const M::RemoteDesktopVideoChunk& m) {
    return filed(Group::pictures, m.session_id, Lane::bulk, m.is_keyframe ? Picture::whole : Picture::delta);
}
Filing filing_of(const M::RemoteDesktopClosed& m) {
    Filing f = filed(Group::desktop, m.session_id);
    f.ends = pictures_flow(m.session_id);
    return f;
}
Filing filing_of(const M::RemoteDesktopOffer& m) { return filed(Group::desktop, m.session_id); }
Filing filing_of(const M::RemoteDesktopAnswer& m) { return filed(Group::desktop, m.session_id); }
Filing filing_of(const M::RemoteDesktopIce& m) { return filed(Group::desktop, m.session_id); }
Filing filing_of(const M::RemoteDesktopDisplays& m) { return filed(Group::desktop, m.session_id); }
Filing filing_of(const M::RemoteDesktopDiagnostic& m) { return filed(Group::desktop, m.session_id); }
Filing filing_of(const M::RemoteClipboard& m) { return filed(Group::desktop, m.session_id); }
Filing filing_of(const M::TerminalOutput& m) { return filed(Group::terminal, m.session_id); }
Filing filing_of(const M::TerminalClosed& m) { return filed(Group::terminal, m.session_id); }
Filing filing_of(const M::ScriptOutput& m) { return filed(Group::script, m.step_id); }
Filing filing_of(const M::ScriptResult& m) { return filed(Group::script, m.step_id); }
Filing filing_of(const M::FileDownloadStart& m) { return filed(Group::download, m.transfer_id); }
Filing filing_of(const M::FileDownloadChunk& m) { return filed(Group::download, m.transfer_id, Lane::bulk); }
Filing filing_of(const M::FileDownloadEnd& m) { return filed(Group::download, m.transfer_id); }
// A helper's whole download names no transfer: its session's downloads keep their order.
Filing filing_of(const M::FileDownloadResult& m) {
    return filed(Group::download, m.transfer_id ? std::string_view(*m.transfer_id) : std::string_view(m.session_id));
}
Filing filing_of(const M::FileTransferResult& m) { return filed(Group::files, m.session_id); }
Filing filing_of(const M::RemoteFsRootsResult& m) { return filed(Group::files, m.session_id); }
Filing filing_of(const M::RemoteFsListResult& m) { return filed(Group::files, m.session_id); }
Filing filing_of(const M::RemoteFsMkdirResult& m) { return filed(Group::files, m.session_id); }
// Reports, results and progress that name no session keep one order among themselves.
template <class K>
Filing filing_of(const K&) {
    return filed(Group::general, {});
}

bounded_queue::Budgets budgets() {
    bounded_queue::Budgets b;
    b.interactive = kInteractiveBudgetBytes;
    b.bulk = kBulkBudgetBytes;
    b.flow = kFlowBudgetBytes;
    b.pictures = kPicturesWaiting;
    b.until_settled = true;
    return b;
}

}  // namespace

bounded_queue::Budgets daemon_budgets() { return budgets(); }
bounded_queue::Budgets helper_budgets() { return budgets(); }

uint64_t pictures_flow(std::string_view session_id) { return key(Group::pictures, session_id); }

size_t weight(const AgentMessage& message) { return value_weight(message.kind); }

bounded_queue::Filing file_message(const AgentMessage& message) {
    Filing f = std::visit([](const auto& kind) { return filing_of(kind); }, message.kind);
    f.bytes = weight(message);
    if (f.lane == Lane::interactive && f.bytes > kLargeMessageBytes) f.lane = Lane::bulk;
    return f;
}

}  // namespace tarq::outbound_flows
