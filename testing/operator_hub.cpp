#include "testing/operator_hub.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <unistd.h>
#include <vector>

#include <openssl/crypto.h>
#include <pwd.h>

#include "tarq/agent_message.hpp"
#include "tarq/server_message.hpp"
#include "tarq/wire/json.hpp"
#include "testing/loopback_peer.hpp"
#include "testing/operator_page.hpp"

namespace tarq::testing {

std::string send_frame(const std::string& to, const std::string& message) {
    std::string out = R"({"type":"send","to":)";
    wire::write_string(out, to);
    out += R"(,"message":)";
    wire::write_string(out, message);
    return out + "}";
}
namespace {

using namespace std::chrono_literals;
constexpr auto kPoll = 200ms;  // how often a connection's loop looks at the stop flag
constexpr auto kTallyPeriod = 1s;
// A streaming session sends dozens of these a second: a count every 10 s shows it is alive without filling the log.
constexpr auto kStreamTallyPeriod = 10s;
constexpr auto kHeartbeatTallyPeriod = 60s;
// An agent's hello may wait on its capability probe, which may wait on a desktop helper's start (10 s).
constexpr auto kHelloDeadline = 60s;
// A refused agent is given this long to answer the close before its connection is dropped.
constexpr auto kCloseGrace = 5s;
// Connections at once that have not proved an operator key or a device token: whoever can reach the port may open
// them, so they are bounded; proved ones are not.
constexpr size_t kUnprovedLimit = 32;
// How long a connection may take to send its request: a client that is about to prove itself sends it at once.
constexpr auto kRequestDeadline = 5s;
// What may wait to be written to one page, at most: beyond, a page that reads slowly is sent no pictures until it
// has caught up, so that it shows the current screen rather than an ever older one. A few pictures of a large
// screen in bytes; a burst of small ones passes.
constexpr size_t kPageBacklogBytes = 512 * 1024;
constexpr size_t kPageBacklogFrames = 64;
// Sessions already closed that are remembered, so that their last pictures go to their page alone (or nowhere once
// it went) rather than to every page.
constexpr size_t kClosedSessionsKept = 256;

// What a refused agent is told, in its `rejected`.
constexpr std::string_view kUnreadableHello = "hello does not read";
constexpr std::string_view kWrongToken = "not the device token issued to this device at enrollment";
// What a refused upgrade is answered with.
constexpr std::string_view kForbidden = R"({"error":"forbidden"})";

// 32 random bytes in hex: the operator key and the device tokens, too many to guess.
std::string random_secret() {
    unsigned char bytes[32];
    if (::getentropy(bytes, sizeof bytes) != 0) {
        std::perror("test server: getentropy");
        std::abort();
    }
    std::string out;
    for (unsigned char b : bytes) {
        static constexpr char hex[] = "0123456789abcdef";
        out += hex[b >> 4];
        out += hex[b & 0xf];
    }
    return out;
}

// The same length and the same bytes, in a time that does not depend on where they differ.
bool secret_matches(std::string_view presented, const std::string& secret) {
    return presented.size() == secret.size() && CRYPTO_memcmp(presented.data(), secret.data(), secret.size()) == 0;
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// The value of parameter `name` in the target's query, as written; none when it is absent.
std::optional<std::string_view> query_value(std::string_view target, std::string_view name) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=')
            return pair.substr(name.size() + 1);
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

// A header from outside as a JSON string, so that the log shows it quoted and escaped.
std::string json_quoted(std::string_view text) {
    std::string out;
    wire::write_string(out, text.substr(0, 200));
    return out;
}

std::string now_rfc3339() {
    std::time_t t = std::time(nullptr);
    char buf[32];
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string member_text(const wire::Value& v, std::string_view key) {
    const auto* m = v.find(key);
    return m && m->is_string() ? m->as_string() : std::string{};
}

bool is_session_request(const std::string& type) {
    return type == "remote_desktop_request" || type == "remote_desktop_web_codecs_request" ||
           type == "remote_desktop_relay_request";
}

bool is_picture(const std::string& type) {
    return type == "remote_desktop_frame" || type == "remote_desktop_video_chunk";
}

bool streamed(const std::string& type) {
    return type == "remote_desktop_frame" || type == "remote_desktop_video_chunk" || type == "remote_desktop_input" ||
           type == "remote_desktop_ice";
}

// A hello as JSON with its device token left out, when it reads as an object.
std::optional<std::string> hello_shown(const std::string& text) {
    auto value = wire::parse(text);
    if (!value.ok() || !value->is_object()) return std::nullopt;
    for (auto& [name, member] : value->as_object())
        if (name == "device_token") member = wire::Value(std::string("(not shown)"));
    std::string out;
    wire::write_value(out, *value);
    return out;
}

// An account as the log names it: "alice (uid 1000)".
std::string account_text(uid_t uid) {
    passwd entry{}, *found = nullptr;
    std::vector<char> buf(16384);
    const bool named = ::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr;
    return (named ? json_quoted(found->pw_name) + " " : std::string()) + "(uid " + std::to_string(uid) + ")";
}

std::string sent_frame(std::string_view to, std::string_view type) {
    std::string out = R"({"type":"sent","to":)";
    wire::write_string(out, to);
    out += R"(,"message_type":)";
    wire::write_string(out, type);
    return out + "}";
}

std::string error_frame(std::string_view text) {
    std::string out = R"({"type":"error","error":)";
    wire::write_string(out, text);
    return out + "}";
}

}  // namespace

struct OperatorHub::State {
    Options options;
    std::atomic<uint16_t> port{0};  // set once the server listens, before any page can know where it is
    std::atomic<bool> stopping{false};
    std::atomic<int> enrolled{0};
    const std::string key = random_secret();  // in the page's address; the operator socket needs it

    struct Agent {
        std::string device_id, agent_version;
        std::vector<std::string> transports;
        WsPeer* peer = nullptr;  // lives as long as the server
    };
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Agent> agents;  // proved their device's token and still connected, one per device, oldest first
    std::map<std::string, std::string> tokens;  // by device id: the device token issued at enrollment
    std::vector<WsPeer*> pages;
    struct Tally {
        std::chrono::steady_clock::time_point since{};
        size_t count = 0;  // since the last line
        size_t total = 0;
        std::string direction, what;
        std::string session;  // of a session's stream: counted in all when the session ends
    };
    std::map<std::string, Tally> tallies;  // by direction and what
    // The sessions the pages started, by session id. An agent's messages of a session go to the page that started
    // it alone, and only from the agent it was ordered from; only that page steers it. Those of a session no page
    // started go to every page.
    struct Session {
        const WsPeer* page = nullptr;  // the page that started it; none once that page went
        std::string device;            // the agent it was ordered from
        bool open = true;
        bool skipping = false;         // video chunks are left out until the next key chunk
        bool counted = false;          // its totals were logged: what comes after is not
    };
    std::map<std::string, Session> sessions;
    std::deque<std::string> closed_sessions;  // oldest first, at most kClosedSessionsKept

    void log(const std::string& direction, const std::string& text) {
        if (options.log) options.log(direction, text);
    }

    // Sums up what comes often: the first at once, then one line per period with the count since. What belongs to
    // a session whose totals were shown (a picture that was on its way) is not logged.
    void log_summed(const std::string& direction, const std::string& what, std::chrono::seconds period,
                    const std::string& session = {}) {
        const std::string period_text = period == 1s ? "second" : period == 60s ? "minute" : std::to_string(period.count()) + " s";
        const std::string every = period == 1s || period == 60s ? "once a " + period_text : "every " + period_text;
        std::string line;
        {
            std::lock_guard lock(mutex);
            const std::string key = direction + " " + what;
            if (auto known = session.empty() ? sessions.end() : sessions.find(session);
                known != sessions.end() && known->second.counted)
                return;
            auto& t = tallies[key];
            ++t.count;
            ++t.total;
            t.direction = direction;
            t.what = what;
            t.session = session;
            auto now = std::chrono::steady_clock::now();
            if (t.since != std::chrono::steady_clock::time_point{} && now - t.since < period) return;
            line = what + ": " + std::to_string(t.count) +
                   (t.since == std::chrono::steady_clock::time_point{} ? " (more are summed up " + every + ")"
                                                                        : " in the last " + period_text);
            t.since = now;
            t.count = 0;
        }
        log(direction, line);
    }

    // A session's pictures and input counted in all, once it ended: a session shorter than a period shows its
    // count too.
    void log_session_totals(const std::string& session) {
        std::vector<std::pair<std::string, std::string>> lines;  // direction, text
        {
            std::lock_guard lock(mutex);
            if (auto known = sessions.find(session); known != sessions.end()) known->second.counted = true;
            for (auto it = tallies.begin(); it != tallies.end();) {
                if (it->second.session != session) {
                    ++it;
                    continue;
                }
                lines.emplace_back(it->second.direction, it->second.what + ": " + std::to_string(it->second.total) +
                                                             " in all; the session has ended");
                it = tallies.erase(it);
            }
        }
        for (const auto& [direction, text] : lines) log(direction, text);
    }

    // Streamed messages are summed up per kind and session, heartbeats per kind.
    void log_message(const std::string& direction, const std::string& type, const std::string& session,
                     const std::string& text) {
        if (streamed(type)) return log_summed(direction, type + " of session " + session, kStreamTallyPeriod, session);
        if (type == "heartbeat") return log_summed(direction, type, kHeartbeatTallyPeriod);
        log(direction, text);
    }

    std::string agents_frame() const {  // under the lock
        std::string out = R"({"type":"agents","agents":[)";
        for (size_t i = 0; i < agents.size(); ++i) {
            if (i) out += ",";
            out += R"({"device_id":)";
            wire::write_string(out, agents[i].device_id);
            out += R"(,"agent_version":)";
            wire::write_string(out, agents[i].agent_version);
            out += R"(,"transports":[)";
            for (size_t j = 0; j < agents[i].transports.size(); ++j) {
                if (j) out += ",";
                wire::write_string(out, agents[i].transports[j]);
            }
            out += "]}";
        }
        return out + "]}";
    }

    void broadcast_agents() {  // under the lock
        std::string frame = agents_frame();
        for (auto* page : pages) page->send_text(frame);
        changed.notify_all();
    }

    void serve_agent(WsPeer& peer) {
        std::string device;  // once its hello proved the device's token
        const auto connected = std::chrono::steady_clock::now();
        while (!stopping) {
            auto frame = peer.next_frame(kPoll);
            if (device.empty() && std::chrono::steady_clock::now() - connected > kHelloDeadline) {
                log("--", "agent connection dropped: no hello with a device token within " +
                              std::to_string(kHelloDeadline.count()) + " s");
                peer.drop();
                break;
            }
            if (!frame) {
                if (peer.ended()) break;
                continue;
            }
            if (frame->kind != WsFrame::Kind::text) continue;
            auto value = wire::parse(frame->data);
            const std::string type = value.ok() && value->is_object() ? member_text(*value, "type") : "";
            if (device.empty() && type != "hello") {
                // Anyone may send these: counted, never shown.
                log_summed("--", "frames before a hello (not shown)", kTallyPeriod);
                continue;
            }
            if (type.empty()) {
                log("agent ->", frame->data);
                continue;
            }
            if (type == "hello") {
                if (!device.empty()) {
                    log("--", "a further hello of " + device + " on the same connection is ignored");
                    continue;
                }
                auto greeted = greet(peer, frame->data);
                if (!greeted) {
                    if (!peer.wait_ended(kCloseGrace)) peer.drop();
                    break;
                }
                device = std::move(*greeted);
                continue;
            }
            const std::string session = member_text(*value, "session_id");
            if (!speaks_for_session(device, session)) {
                // Any local account may enroll a device: its messages never reach another device's session.
                log_summed("--", "messages of " + device + " for a session of another device (not relayed)",
                           kTallyPeriod);
                continue;
            }
            if (type == "remote_desktop_closed") log_session_totals(session);
            log_message("agent ->", type, session, frame->data);
            relay_to_pages(peer, frame->data, *value, type);
        }
        if (device.empty()) {
            // Whoever reaches the port may open these by the thousand: summed up.
            log_summed("--", "agent connections that ended without a hello with a device token", kTallyPeriod);
            return;
        }
        std::vector<std::string> ended;  // the sessions of the device, which went with it
        {
            std::lock_guard lock(mutex);
            if (std::erase_if(agents, [&](const Agent& a) { return a.peer == &peer; })) {
                broadcast_agents();
                for (auto it = sessions.begin(); it != sessions.end(); ++it)
                    if (it->second.device == device && it->second.open) ended.push_back(it->first);
            }
        }
        log("--", "agent " + device + " disconnected");
        for (const auto& session : ended) {
            log_session_totals(session);
            std::lock_guard lock(mutex);
            if (auto it = sessions.find(session); it != sessions.end()) close_session(it);
        }
    }

    // Whether `device` may send a message of `session`: one a page started on that device, or one no page started.
    bool speaks_for_session(const std::string& device, const std::string& session) const {
        std::lock_guard lock(mutex);
        auto it = session.empty() ? sessions.end() : sessions.find(session);
        return it == sessions.end() || it->second.device == device;
    }

    // Lists the connection under its hello's device once the hello carries the token issued to that device at
    // enrollment, replacing an earlier connection of the device; otherwise it is refused and closed. The device
    // id, or none when refused.
    std::optional<std::string> greet(WsPeer& peer, const std::string& text) {
        auto message = AgentMessage::deserialize(text);
        auto shown = message.ok() ? hello_shown(text) : std::nullopt;
        log("agent ->", shown ? *shown : "a hello that does not read: " +
                                             (message.ok() ? std::string("not an object") : message.error().chain_text()));
        const auto* hello = message.ok() ? message->get<AgentMessage::Hello>() : nullptr;
        if (hello == nullptr) return refuse(peer, kUnreadableHello);
        Agent agent{hello->device_id, hello->agent_version, hello->capabilities.supported_transports, &peer};
        std::string welcome = R"({"type":"welcome","device_id":)";
        wire::write_string(welcome, hello->device_id);
        welcome += R"(,"server_version":"test","server_time":")" + now_rfc3339() + R"(","heartbeat_interval_secs":)" +
                   std::to_string(options.heartbeat_secs) + "}";
        bool proved = false;
        WsPeer* replaced = nullptr;
        {
            std::lock_guard lock(mutex);
            auto issued = tokens.find(agent.device_id);
            proved = issued != tokens.end() && secret_matches(hello->device_token, issued->second);
            // Refused, a connected device keeps its connection: nobody takes its orders without its token.
            if (proved) {
                peer.send_text(welcome);
                auto it = std::find_if(agents.begin(), agents.end(),
                                       [&](const Agent& a) { return a.device_id == agent.device_id; });
                if (it != agents.end()) {
                    // The device itself on a new connection (the old one may be a dead link): the new one wins.
                    replaced = it->peer;
                    *it = std::move(agent);
                } else {
                    agents.push_back(std::move(agent));
                }
                broadcast_agents();
            }
        }
        if (!proved) return refuse(peer, kWrongToken);
        peer.proved();
        log("server ->", welcome);
        if (replaced) {
            log("--", "agent " + hello->device_id + " on a new connection: the earlier one is closed");
            replaced->close();
        }
        return hello->device_id;
    }

    // Tells the agent why, in its own vocabulary, and closes its connection.
    std::nullopt_t refuse(WsPeer& peer, std::string_view reason) {
        std::string rejected = ServerMessage{ServerMessage::Rejected{std::string(reason)}}.to_json();
        log("--", "agent refused: " + std::string(reason));
        log("server ->", rejected);
        peer.send_text(rejected);
        peer.close();
        return std::nullopt;
    }

    // Only a listed connection speaks for its device, and under the device id it proved, whatever its messages
    // claim. A session's messages go to the page that started it, and only from the device it was started on.
    void relay_to_pages(const WsPeer& peer, const std::string& text, const wire::Value& value,
                        const std::string& type) {
        if (!relay_to_page_of_session(peer, text, value, type))
            log_summed("--", "pictures left out for a page that reads slowly", kTallyPeriod);
    }

    // False when a picture was left out.
    bool relay_to_page_of_session(const WsPeer& peer, const std::string& text, const wire::Value& value,
                                  const std::string& type) {
        const std::string session_id = value.is_object() ? member_text(value, "session_id") : "";
        std::lock_guard lock(mutex);
        auto it = std::find_if(agents.begin(), agents.end(), [&](const Agent& a) { return a.peer == &peer; });
        if (it == agents.end()) return true;
        std::string relayed = R"({"type":"agent_message","device_id":)";
        wire::write_string(relayed, it->device_id);
        relayed += R"(,"message":)" + text + "}";
        auto session = session_id.empty() ? sessions.end() : sessions.find(session_id);
        if (session == sessions.end()) {
            for (auto* page : pages) page->send_text(relayed);
            return true;
        }
        if (session->second.device != it->device_id) return true;  // not its session: relayed to nobody
        auto page = std::find(pages.begin(), pages.end(), session->second.page);
        if (page == pages.end()) return true;  // its page went: nobody watches it any more
        if (type == "remote_desktop_closed") close_session(session);
        else if (is_picture(type) && !picture_goes(**page, session->second, type, value)) return false;
        (*page)->send_text(relayed);
        return true;
    }

    // Whether a picture of the session is sent to its page now: not while the page has a backlog, and after a video
    // chunk is left out, no delta chunk before the next key chunk (which the page decodes afresh).
    bool picture_goes(const WsPeer& page, Session& session, const std::string& type, const wire::Value& value) const {
        const bool backlogged = page.queued_bytes() >= kPageBacklogBytes || page.queued() >= kPageBacklogFrames;
        if (type != "remote_desktop_video_chunk") return !backlogged;
        const auto* key = value.find("is_keyframe");
        const bool key_chunk = key && key->kind() == wire::Value::Kind::boolean && key->as_bool();
        if (backlogged || (session.skipping && !key_chunk)) {
            session.skipping = true;
            return false;
        }
        session.skipping = false;
        return true;
    }

    // Marks a session closed (under the lock): remembered a while, so that its late pictures reach its page alone.
    void close_session(std::map<std::string, Session>::iterator session) {
        if (!session->second.open) return;
        session->second.open = false;
        closed_sessions.push_back(session->first);
        while (closed_sessions.size() > kClosedSessionsKept) {
            auto old = sessions.find(closed_sessions.front());
            if (old != sessions.end() && !old->second.open) sessions.erase(old);
            closed_sessions.pop_front();
        }
    }

    // Who may open which socket, decided before the handshake. Agents are programs, not pages: an upgrade that
    // carries an Origin is some page's script. The operator socket steers the desktop and runs orders as whoever
    // started the server, so it takes only the key of the page's address (which only that user was shown), and
    // from a browser only on a page of this server.
    std::optional<HttpReply> refuse_upgrade(const HttpRequest& req) {
        const std::string origin = req.header("Origin");
        std::optional<std::string> why;
        if (path_of(req.target) != kOperatorPath) {
            if (!origin.empty()) why = "agent connection refused: origin " + json_quoted(origin);
        } else if (!same_origin(origin)) {
            why = "operator connection refused: origin " + json_quoted(origin);
        } else if (auto presented = query_value(req.target, "key"); !presented || !secret_matches(*presented, key)) {
            why = "operator connection refused: not the key of the operator page's address";
        } else if (auto account = operator_account(req); !account.ok) {
            why = "operator connection refused: " + account.why;
        }
        if (!why) return std::nullopt;
        log("--", *why);
        return HttpReply::json(std::string(kForbidden), 403, "Forbidden");
    }

    // Whether the client's socket is an operator's account's, read from the kernel's table of this very connection.
    struct Account {
        bool ok = false;
        std::string why;
    };
    Account operator_account(const HttpRequest& req) const {
        auto uid = loopback_client_uid(req.client_address, req.client_port, req.server_address, req.server_port);
        if (!uid) return {false, "its account could not be read from the system's table of connections"};
        if (*uid == ::geteuid() ||
            std::find(options.operator_uids.begin(), options.operator_uids.end(), *uid) != options.operator_uids.end())
            return {true, {}};
        return {false, "from the account " + account_text(*uid) + ", which this server takes no operator from"};
    }

    bool same_origin(const std::string& origin) const {
        if (origin.empty()) return true;  // not a browser
        const std::string port_text = ":" + std::to_string(port.load());
        return origin == "http://127.0.0.1" + port_text || origin == "http://localhost" + port_text;
    }

    void serve_page(WsPeer& peer) {
        peer.proved();  // its upgrade carried the key
        log("--", "operator page connected");
        {
            std::lock_guard lock(mutex);
            pages.push_back(&peer);
            peer.send_text(agents_frame());
        }
        while (!stopping) {
            auto frame = peer.next_frame(kPoll);
            if (!frame) {
                if (peer.ended()) break;
                continue;
            }
            if (frame->kind != WsFrame::Kind::text) continue;
            if (auto problem = relay_from_page(peer, frame->data)) {
                log("operator !!", *problem);
                peer.send_text(error_frame(*problem));
            }
        }
        {
            std::lock_guard lock(mutex);
            std::erase(pages, &peer);
        }
        log("--", "operator page disconnected");
        close_sessions_of(peer);
    }

    // A page that goes (reloaded, its tab or browser closed) takes its sessions with it, as a management server
    // ends its viewers' sessions: no helper goes on capturing for nobody.
    void close_sessions_of(const WsPeer& page) {
        std::vector<std::pair<std::string, std::string>> closing;  // session id, device
        {
            std::lock_guard lock(mutex);
            for (auto it = sessions.begin(); it != sessions.end(); ++it) {
                if (it->second.page != &page) continue;
                if (it->second.open) closing.emplace_back(it->first, it->second.device);
                close_session(it);
                it->second.page = nullptr;  // a later page at the same address is not its owner
            }
        }
        for (const auto& [session_id, device] : closing) {
            const std::string close =
                ServerMessage{ServerMessage::RemoteDesktopClose{session_id, CloseReason::OperatorClosed}}.to_json();
            {
                std::lock_guard lock(mutex);
                auto it = std::find_if(agents.rbegin(), agents.rend(),
                                       [&](const Agent& a) { return a.device_id == device; });
                if (it == agents.rend()) continue;  // the agent went too: its sessions went with it
                it->peer->send_text(close);
            }
            log("--", "session " + session_id + " of " + device + " closed: its operator page went");
            log("server ->", close);
        }
    }

    // Sends a page's message on to its agent; what went wrong otherwise. A page starts sessions and steers its own:
    // another page's are not its to steer.
    std::optional<std::string> relay_from_page(WsPeer& page, const std::string& text) {
        auto value = wire::parse(text);
        if (!value.ok() || !value->is_object() || member_text(*value, "type") != "send")
            return "operator frames are {\"type\":\"send\",\"to\":DEVICE_ID,\"message\":TEXT}";
        const std::string to = member_text(*value, "to");
        const std::string sent = member_text(*value, "message");
        auto message = ServerMessage::deserialize(sent);
        if (!message.ok()) return "not a server message: " + message.error().chain_text();
        std::string json = message->to_json();
        const std::string type(message->tag());
        std::string session_id;
        if (auto parsed = wire::parse(json); parsed.ok()) session_id = member_text(*parsed, "session_id");
        // The log shows what the page sent, not the members the message's own spelling adds to it.
        std::string shown;
        if (auto parsed = wire::parse(sent); parsed.ok()) wire::write_value(shown, *parsed);
        {
            std::lock_guard lock(mutex);
            auto it = std::find_if(agents.rbegin(), agents.rend(), [&](const Agent& a) { return a.device_id == to; });
            if (it == agents.rend()) return "no connected agent " + to;
            auto session = session_id.empty() ? sessions.end() : sessions.find(session_id);
            if (session != sessions.end() && session->second.page != &page)
                return "session " + session_id + " is another operator page's";
            if (is_session_request(type)) {
                if (session == sessions.end()) session = sessions.emplace(session_id, Session{}).first;
                session->second = Session{&page, to};
            } else if (type == "remote_desktop_close" && session != sessions.end()) {
                close_session(session);
            }
            it->peer->send_text(json);
        }
        log_message("operator ->", type, session_id, shown);
        // Said for an order, not for the stream of a session's input.
        if (!streamed(type)) page.send_text(sent_frame(to, type));
        return std::nullopt;
    }

    HttpReply http(const HttpRequest& req) {
        if (req.method == "GET" && (req.target == "/" || req.target.starts_with("/?"))) {
            HttpReply page;
            page.content_type = "text/html; charset=utf-8";
            page.body = operator_page(options.page_script);
            return page;
        }
        if (req.method == "POST" && req.target == "/api/enrollment/redeem") {
            log("enroll ->", req.body);
            const std::string device_id = "test-device-" + std::to_string(++enrolled), token = random_secret();
            {
                std::lock_guard lock(mutex);
                tokens[device_id] = token;
            }
            auto answer = [&](std::string_view shown_token) {
                return R"({"device_id":")" + device_id + R"(","device_token":")" + std::string(shown_token) +
                       R"(","heartbeat_interval_secs":10})";
            };
            log("enroll <-", answer("(not shown)"));
            return HttpReply::json(answer(token));
        }
        if (options.http) return options.http(req);
        return HttpReply::json("{}", 404, "Not Found");
    }
};

OperatorHub::OperatorHub(Options options) : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    WsServer::Options ws;
    ws.port = state_->options.port;
    ws.more_ws_paths = {std::string(kOperatorPath)};
    ws.forget_taken_frames = true;
    ws.forget_ended_connections = true;
    ws.max_unproved = kUnprovedLimit;
    ws.request_deadline = kRequestDeadline;
    ws.note = [s = state_](const std::string& text) { s->log_summed("--", text, kTallyPeriod); };
    ws.refuse_upgrade = [s = state_](const HttpRequest& req) { return s->refuse_upgrade(req); };
    ws.http = [s = state_](const HttpRequest& req) { return s->http(req); };
    server_ = std::make_unique<WsServer>(
        [s = state_](WsPeer& peer) {
            if (path_of(peer.upgrade().target) == kOperatorPath) s->serve_page(peer);
            else s->serve_agent(peer);
        },
        ws);
    state_->port = server_->port();
}

OperatorHub::~OperatorHub() {
    state_->stopping = true;
    server_.reset();
}

std::string OperatorHub::url() const { return server_->url(); }

std::string OperatorHub::page_url() const { return server_->url() + "/#key=" + state_->key; }

bool OperatorHub::wait_agents(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->agents.size() >= n; });
}

}  // namespace tarq::testing
