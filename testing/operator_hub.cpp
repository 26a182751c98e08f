#include "testing/operator_hub.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include "tarq/agent_message.hpp"
#include "tarq/server_message.hpp"
#include "tarq/wire/json.hpp"
#include "testing/operator_page.hpp"

namespace tarq::testing {
namespace {

using namespace std::chrono_literals;
constexpr auto kPoll = 200ms;  // how often a connection's loop looks at the stop flag
constexpr auto kTallyPeriod = 1s;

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

bool streamed(const std::string& type) {
    return type == "remote_desktop_frame" || type == "remote_desktop_video_chunk" || type == "remote_desktop_input" ||
           type == "remote_desktop_ice";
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

    struct Agent {
        std::string device_id, agent_version;
        std::vector<std::string> transports;
        WsPeer* peer = nullptr;  // lives as long as the server
    };
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Agent> agents;  // said hello and still connected, oldest first
    std::vector<WsPeer*> pages;
    struct Tally {
        std::chrono::steady_clock::time_point since{};
        size_t count = 0;
    };
    std::map<std::string, Tally> tallies;

    void log(const std::string& direction, const std::string& text) {
        if (options.log) options.log(direction, text);
    }

    // Streamed messages are summed up: the first at once, then one line a second per kind and session.
    void log_message(const std::string& direction, const std::string& type, const std::string& session,
                     const std::string& text) {
        if (!streamed(type)) return log(direction, text);
        std::string line;
        {
            std::lock_guard lock(mutex);
            auto& t = tallies[direction + " " + type + " " + session];
            ++t.count;
            auto now = std::chrono::steady_clock::now();
            if (now - t.since < kTallyPeriod) return;
            line = type + " of session " + session + ": " + std::to_string(t.count) +
                   (t.since == std::chrono::steady_clock::time_point{} ? " (more are summed up once a second)"
                                                                        : " in the last second");
            t = Tally{now, 0};
        }
        log(direction, line);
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
        log("--", "agent connected: " + peer.upgrade().target);
        bool listed = false;
        while (!stopping) {
            auto frame = peer.next_frame(kPoll);
            if (!frame) {
                if (peer.ended()) break;
                continue;
            }
            if (frame->kind != WsFrame::Kind::text) continue;
            auto value = wire::parse(frame->data);
            if (!value.ok() || !value->is_object()) {
                log("agent ->", frame->data);
                continue;
            }
            const std::string type = member_text(*value, "type");
            if (type == "hello") {
                // Its debug text, which leaves the agent's token out.
                Agent agent{member_text(*value, "device_id"), member_text(*value, "agent_version"), {}, &peer};
                auto hello = AgentMessage::deserialize(frame->data);
                log("agent ->", hello.ok() ? hello->debug() : "a hello that does not read: " + hello.error().chain_text());
                if (hello.ok())
                    if (const auto* h = hello->get<AgentMessage::Hello>())
                        agent.transports = h->capabilities.supported_transports;
                std::string welcome = R"({"type":"welcome","device_id":"test-device","server_version":"test",)"
                                      R"("server_time":")" + now_rfc3339() + R"(","heartbeat_interval_secs":)" +
                                      std::to_string(options.heartbeat_secs) + "}";
                log("server ->", welcome);
                peer.send_text(welcome);
                std::lock_guard lock(mutex);
                std::erase_if(agents, [&](const Agent& a) { return a.peer == &peer; });
                agents.push_back(std::move(agent));
                listed = true;
                broadcast_agents();
                continue;
            }
            log_message("agent ->", type, member_text(*value, "session_id"), frame->data);
            std::string relayed = R"({"type":"agent_message","device_id":)";
            wire::write_string(relayed, member_text(*value, "device_id"));
            relayed += R"(,"message":)" + frame->data + "}";
            std::lock_guard lock(mutex);
            for (auto* page : pages) page->send_text(relayed);
        }
        if (listed) {
            std::lock_guard lock(mutex);
            std::erase_if(agents, [&](const Agent& a) { return a.peer == &peer; });
            broadcast_agents();
        }
        log("--", "agent disconnected");
    }

    // A page of another origin must not steer a desktop from the operator's own browser; clients that are not
    // browsers send no Origin.
    bool same_origin(const WsPeer& peer) const {
        std::string origin = peer.upgrade().header("Origin");
        if (origin.empty()) return true;
        const std::string port_text = ":" + std::to_string(port.load());
        return origin == "http://127.0.0.1" + port_text || origin == "http://localhost" + port_text;
    }

    void serve_page(WsPeer& peer) {
        if (!same_origin(peer)) {
            log("--", "operator connection refused: origin " + peer.upgrade().header("Origin"));
            peer.close();
            return;
        }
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
            if (auto problem = relay_from_page(frame->data)) {
                log("operator !!", *problem);
                peer.send_text(error_frame(*problem));
            }
        }
        {
            std::lock_guard lock(mutex);
            std::erase(pages, &peer);
        }
        log("--", "operator page disconnected");
    }

    // Sends a page's message on to its agent; what went wrong otherwise.
    std::optional<std::string> relay_from_page(const std::string& text) {
        auto value = wire::parse(text);
        if (!value.ok() || !value->is_object() || member_text(*value, "type") != "send")
            return "operator frames are {\"type\":\"send\",\"to\":DEVICE_ID,\"message\":TEXT}";
        const std::string to = member_text(*value, "to");
        auto message = ServerMessage::deserialize(member_text(*value, "message"));
        if (!message.ok()) return "not a server message: " + message.error().chain_text();
        std::string json = message->to_json();
        std::string session_id;  // for the log: the session a streamed kind belongs to
        if (auto parsed = wire::parse(json); parsed.ok()) session_id = member_text(*parsed, "session_id");
        {
            std::lock_guard lock(mutex);
            auto it = std::find_if(agents.rbegin(), agents.rend(), [&](const Agent& a) { return a.device_id == to; });
            if (it == agents.rend()) return "no connected agent " + to;
            it->peer->send_text(json);
        }
        log_message("operator ->", std::string(message->tag()), session_id, json);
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
            int n = ++enrolled;
            std::string body = R"({"device_id":"test-device-)" + std::to_string(n) + R"(","device_token":"test-token-)" +
                               std::to_string(n) + R"(","heartbeat_interval_secs":10})";
            log("enroll <-", body);
            return HttpReply::json(body);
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
    ws.http = [s = state_](const HttpRequest& req) { return s->http(req); };
    server_ = std::make_unique<WsServer>(
        [s = state_](WsPeer& peer) {
            if (peer.upgrade().target == kOperatorPath) s->serve_page(peer);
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

std::string OperatorHub::page_url() const { return server_->url() + "/"; }

bool OperatorHub::wait_agents(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->agents.size() >= n; });
}

}  // namespace tarq::testing
