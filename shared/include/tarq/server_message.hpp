// Every message the management server sends the agent: one JSON object per WebSocket text frame, tagged by "type".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarq/error.hpp"
#include "tarq/input_event.hpp"
#include "tarq/remote_desktop.hpp"
#include "tarq/value_sets.hpp"
#include "tarq/wire/describe.hpp"

namespace tarq {

// Session ids are the server's own short tokens: one far longer is refused where a message is read, so that no table
// keyed by session ids holds what a sender makes them.
inline constexpr size_t kMaxSessionIdBytes = 256;

// The required `session_id` member of a kind, with that bound.
template <class K>
constexpr auto session_id_field(std::string K::*member) {
    return wire::req("session_id", member).at_most(kMaxSessionIdBytes);
}

struct ServerMessage {
    // --- Session control ---
    struct Welcome {
        std::string device_id;
        std::string server_version;
        wire::Timestamp server_time;
        uint32_t heartbeat_interval_secs = 0;
        static constexpr std::string_view wire_name = "Welcome";
        static constexpr auto wire_fields() {
            return std::tuple{wire::req("device_id", &Welcome::device_id),
                              wire::req("server_version", &Welcome::server_version),
                              wire::req("server_time", &Welcome::server_time),
                              wire::req("heartbeat_interval_secs", &Welcome::heartbeat_interval_secs)};
        }
    };
    struct Rejected {
        std::string reason;
        static constexpr std::string_view wire_name = "Rejected";
        static constexpr auto wire_fields() { return std::tuple{wire::req("reason", &Rejected::reason)}; }
    };
    struct Config {
        uint32_t heartbeat_interval_secs = 0;
        static constexpr std::string_view wire_name = "Config";
        static constexpr auto wire_fields() {
            return std::tuple{wire::req("heartbeat_interval_secs", &Config::heartbeat_interval_secs)};
        }
    };
    struct UpgradeToPersistent {
        static constexpr std::string_view wire_name = "UpgradeToPersistent";
        static constexpr auto wire_fields() { return std::tuple{}; }
    };

    // --- Remote desktop sessions ---
    struct RemoteDesktopRequest {
        std::string session_id;  // chosen by the server; later kinds and the replies name the session by it
        std::string sdp;         // the operator's offer
        NegotiatedCodec codec;
        std::vector<IceServer> ice_servers;  // empty: the WebRTC code picks one public STUN server
        std::optional<std::string> operator_name;
        LinuxCaptureBackend linux_capture_backend = LinuxCaptureBackend::Auto;
        static constexpr std::string_view wire_name = "RemoteDesktopRequest";
        static constexpr auto wire_fields() {
            using K = RemoteDesktopRequest;
            return std::tuple{session_id_field(&K::session_id), wire::req("sdp", &K::sdp),
                              wire::req("codec", &K::codec), wire::def("ice_servers", &K::ice_servers),
                              wire::opt_def("operator_name", &K::operator_name, wire::Absent::null),
                              wire::def("linux_capture_backend", &K::linux_capture_backend)};
        }
    };
    struct RemoteDesktopRelayRequest {
        std::string session_id;
        uint32_t target_width = 0;  // 0 in either size: start at 1280 x 720
        uint32_t target_height = 0;
        uint32_t target_fps = 0;
        std::optional<uint32_t> display_id;     // a `DisplayInfo::id`; none: the default display
        std::optional<uint8_t> target_quality;  // JPEG quality
        std::optional<std::string> operator_name;
        LinuxCaptureBackend linux_capture_backend = LinuxCaptureBackend::Auto;
        static constexpr std::string_view wire_name = "RemoteDesktopRelayRequest";
        static constexpr auto wire_fields() {
            using K = RemoteDesktopRelayRequest;
            return std::tuple{session_id_field(&K::session_id),
                              wire::req("target_width", &K::target_width),
                              wire::req("target_height", &K::target_height),
                              wire::req("target_fps", &K::target_fps),
                              wire::opt_def("display_id", &K::display_id, wire::Absent::null),
                              wire::opt_def("target_quality", &K::target_quality, wire::Absent::null),
                              wire::opt_def("operator_name", &K::operator_name, wire::Absent::null),
                              wire::def("linux_capture_backend", &K::linux_capture_backend)};
        }
    };
    struct RemoteDesktopWebCodecsRequest {
        std::string session_id;
        uint32_t target_width = 0;  // 0 in either size: start at 1280 x 720
        uint32_t target_height = 0;
        uint32_t target_fps = 0;
        NegotiatedCodec codec;  // carries sizes and rate of its own beside these
        std::optional<uint32_t> display_id;
        std::optional<std::string> operator_name;
        LinuxCaptureBackend linux_capture_backend = LinuxCaptureBackend::Auto;
        static constexpr std::string_view wire_name = "RemoteDesktopWebCodecsRequest";
        static constexpr auto wire_fields() {
            using K = RemoteDesktopWebCodecsRequest;
            return std::tuple{session_id_field(&K::session_id),
                              wire::req("target_width", &K::target_width),
                              wire::req("target_height", &K::target_height),
                              wire::req("target_fps", &K::target_fps), wire::req("codec", &K::codec),
                              wire::opt_def("display_id", &K::display_id, wire::Absent::null),
                              wire::opt_def("operator_name", &K::operator_name, wire::Absent::null),
                              wire::def("linux_capture_backend", &K::linux_capture_backend)};
        }
    };
    struct RemoteDesktopIce {
        std::string session_id;
        std::string candidate;
        std::optional<std::string> sdp_mid;
        std::optional<uint32_t> sdp_m_line_index;
        static constexpr std::string_view wire_name = "RemoteDesktopIce";
        static constexpr auto wire_fields() {
            using K = RemoteDesktopIce;
            return std::tuple{session_id_field(&K::session_id), wire::req("candidate", &K::candidate),
                              wire::opt("sdp_mid", &K::sdp_mid, wire::Absent::null),
                              wire::opt("sdp_m_line_index", &K::sdp_m_line_index, wire::Absent::null)};
        }
    };
    struct RemoteDesktopClose {
        std::string session_id;
        CloseReason reason = CloseReason::OperatorClosed;
        bool force_uninstall = false;  // an ad-hoc agent ignores it on operator close
        static constexpr std::string_view wire_name = "RemoteDesktopClose";
        static constexpr auto wire_fields() {
            using K = RemoteDesktopClose;
            return std::tuple{session_id_field(&K::session_id), wire::req("reason", &K::reason),
                              wire::def("force_uninstall", &K::force_uninstall)};
        }
    };

    // --- Remote desktop control and input ---
    struct Input {
        std::string session_id;
        // Spelled out: g++ 12 takes InputEvent for not default-constructible (its kinds are nested classes).
        InputEvent event{InputEvent::PointerMove{}};
        static constexpr std::string_view wire_name = "Input";
        static constexpr auto wire_fields() {
            return std::tuple{session_id_field(&Input::session_id), wire::req("event", &Input::event)};
        }
    };
    // A member without a value leaves that setting of the running session as it is.
    struct RemoteDesktopControl {
        std::string session_id;
        std::optional<uint32_t> max_bitrate_kbps;
        std::optional<uint32_t> target_fps;
        std::optional<uint32_t> target_width;
        std::optional<uint32_t> target_height;
        std::optional<VideoCodec> codec;  // applies from the next session only
        static constexpr std::string_view wire_name = "RemoteDesktopControl";
        static constexpr auto wire_fields() {
            using K = RemoteDesktopControl;
            return std::tuple{session_id_field(&K::session_id),
                              wire::opt("max_bitrate_kbps", &K::max_bitrate_kbps, wire::Absent::null),
                              wire::opt("target_fps", &K::target_fps, wire::Absent::null),
                              wire::opt("target_width", &K::target_width, wire::Absent::null),
                              wire::opt("target_height", &K::target_height, wire::Absent::null),
                              wire::opt_def("codec", &K::codec, wire::Absent::null)};
        }
    };
    struct RemoteDesktopSelectDisplay {
        std::string session_id;
        uint32_t display_id = 0;  // a `DisplayInfo::id` of the session's display list
        static constexpr std::string_view wire_name = "RemoteDesktopSelectDisplay";
        static constexpr auto wire_fields() {
            return std::tuple{session_id_field(&RemoteDesktopSelectDisplay::session_id),
                              wire::req("display_id", &RemoteDesktopSelectDisplay::display_id)};
        }
    };
    struct RemoteDesktopInput {
        std::string session_id;
        std::vector<InputEvent> events;  // applied in order; one bad element refuses the whole message
        static constexpr std::string_view wire_name = "RemoteDesktopInput";
        static constexpr auto wire_fields() {
            return std::tuple{session_id_field(&RemoteDesktopInput::session_id),
                              wire::req("events", &RemoteDesktopInput::events)};
        }
    };
    // --- Remote desktop control without records ---
    struct SetInputBlocked {
        std::string session_id;
        bool blocked = false;
        static constexpr std::string_view wire_name = "SetInputBlocked";
        static constexpr auto wire_fields() {
            return std::tuple{session_id_field(&SetInputBlocked::session_id),
                              wire::req("blocked", &SetInputBlocked::blocked)};
        }
    };
    struct GetRemoteClipboard {
        std::string session_id;
        static constexpr std::string_view wire_name = "GetRemoteClipboard";
        static constexpr auto wire_fields() {
            return std::tuple{session_id_field(&GetRemoteClipboard::session_id)};
        }
    };
    struct RemoteDesktopLogsRequest {
        std::string request_id;
        std::optional<wire::Timestamp> since;  // none: every line the in-memory log holds
        static constexpr std::string_view wire_name = "RemoteDesktopLogsRequest";
        static constexpr auto wire_fields() {
            using K = RemoteDesktopLogsRequest;
            return std::tuple{wire::req("request_id", &K::request_id),
                              wire::opt_def("since", &K::since, wire::Absent::null)};
        }
    };

    // --- Maintenance ---
    struct InstallPackage {
        std::string job_id;
        std::string url;
        std::string sha256;  // hexadecimal
        std::vector<std::string> args;
        static constexpr std::string_view wire_name = "InstallPackage";
        static constexpr auto wire_fields() {
            return std::tuple{wire::req("job_id", &InstallPackage::job_id), wire::req("url", &InstallPackage::url),
                              wire::req("sha256", &InstallPackage::sha256), wire::def("args", &InstallPackage::args)};
        }
    };
    struct Update {
        std::optional<std::string> attempt_id;  // first, yet may be missing from the end of the array form
        std::string url;
        std::string build_id;
        std::string sha256;
        static constexpr std::string_view wire_name = "Update";
        static constexpr auto wire_fields() {
            return std::tuple{wire::opt_def("attempt_id", &Update::attempt_id, wire::Absent::omit),
                              wire::req("url", &Update::url), wire::req("build_id", &Update::build_id),
                              wire::req("sha256", &Update::sha256)};
        }
    };
    struct Uninstall {
        std::string reason;
        static constexpr std::string_view wire_name = "Uninstall";
        static constexpr auto wire_fields() { return std::tuple{wire::req("reason", &Uninstall::reason)}; }
    };

    // --- Endpoint actions ---
    struct RunScript {
        std::string step_id;
        std::string interpreter;
        std::string script;
        uint32_t timeout_secs = 0;
        bool run_as_user = false;
        bool detached = false;
        static constexpr std::string_view wire_name = "RunScript";
        static constexpr auto wire_fields() {
            return std::tuple{wire::req("step_id", &RunScript::step_id),
                              wire::req("interpreter", &RunScript::interpreter),
                              wire::req("script", &RunScript::script),
                              wire::req("timeout_secs", &RunScript::timeout_secs),
                              wire::def("run_as_user", &RunScript::run_as_user),
                              wire::def("detached", &RunScript::detached)};
        }
    };
    struct Command {
        std::string id;
        std::string kind;       // "mouse_jiggler", "patch.scan", "user.notify", ...; others only get a log line
        wire::Value payload;    // any JSON value, null included; the member itself must be present
        static constexpr std::string_view wire_name = "Command";
        static constexpr auto wire_fields() {
            return std::tuple{wire::req("id", &Command::id), wire::req("kind", &Command::kind),
                              wire::req("payload", &Command::payload)};
        }
    };
    struct PowerAction {
        PowerActionKind action = PowerActionKind::Lock;
        static constexpr std::string_view wire_name = "PowerAction";
        static constexpr auto wire_fields() { return std::tuple{wire::req("action", &PowerAction::action)}; }
    };
    struct WakeOnLan {
        std::string target_device_id;
        std::string mac;  // as text; parsed where the packet is sent
        static constexpr std::string_view wire_name = "WakeOnLan";
        static constexpr auto wire_fields() {
            return std::tuple{wire::req("target_device_id", &WakeOnLan::target_device_id),
                              wire::req("mac", &WakeOnLan::mac)};
        }
    };

    // --- File transfer ---
    struct FileTransferStart {
        std::string session_id;
        std::string transfer_id;
        std::string name;  // a file name, or a relative path below `remote_dest_dir`
        uint64_t total_bytes = 0;
        std::optional<std::string> remote_dest_dir;  // none: the default upload directory
        static constexpr std::string_view wire_name = "FileTransferStart";
        static constexpr auto wire_fields() {
            using K = FileTransferStart;
            return std::tuple{session_id_field(&K::session_id), wire::req("transfer_id", &K::transfer_id),
                              wire::req("name", &K::name), wire::req("total_bytes", &K::total_bytes),
                              wire::opt_def("remote_dest_dir", &K::remote_dest_dir, wire::Absent::omit)};
        }
    };
    struct FileTransferChunk {
        std::string session_id;
        std::string transfer_id;
        uint32_t seq = 0;  // from 0
        std::string data_base64;  // file contents stay out of debug texts (and so out of logs)
        static constexpr std::string_view wire_name = "FileTransferChunk";
        static constexpr auto wire_fields() {
            using K = FileTransferChunk;
            return std::tuple{session_id_field(&K::session_id), wire::req("transfer_id", &K::transfer_id),
                              wire::req("seq", &K::seq), wire::req("data_base64", &K::data_base64).hidden_in_debug()};
        }
    };
    struct FileTransferEnd {
        std::string session_id;
        std::string transfer_id;
        bool success = false;
        std::string message;  // required, though nothing acts on it
        static constexpr std::string_view wire_name = "FileTransferEnd";
        static constexpr auto wire_fields() {
            using K = FileTransferEnd;
            return std::tuple{session_id_field(&K::session_id), wire::req("transfer_id", &K::transfer_id),
                              wire::req("success", &K::success), wire::req("message", &K::message)};
        }
    };
    struct FileTransferRequest {
        std::string session_id;
        std::string name;
        std::string data_base64;  // the whole file; not shown in debug texts
        std::optional<std::string> remote_dest_dir;
        static constexpr std::string_view wire_name = "FileTransferRequest";
        static constexpr auto wire_fields() {
            using K = FileTransferRequest;
            return std::tuple{session_id_field(&K::session_id), wire::req("name", &K::name),
                              wire::req("data_base64", &K::data_base64).hidden_in_debug(),
                              wire::opt_def("remote_dest_dir", &K::remote_dest_dir, wire::Absent::omit)};
        }
    };
    struct FileDownloadRequest {
        std::string session_id;
        std::string remote_path;
        bool as_archive = false;  // a directory only as one zip archive
        static constexpr std::string_view wire_name = "FileDownloadRequest";
        static constexpr auto wire_fields() {
            using K = FileDownloadRequest;
            return std::tuple{session_id_field(&K::session_id), wire::req("remote_path", &K::remote_path),
                              wire::def("as_archive", &K::as_archive)};
        }
    };

    // --- Remote file system ---
    struct RemoteFilesRequest {
        std::string session_id;
        std::optional<std::string> operator_name;
        static constexpr std::string_view wire_name = "RemoteFilesRequest";
        static constexpr auto wire_fields() {
            return std::tuple{session_id_field(&RemoteFilesRequest::session_id),
                              wire::opt_def("operator_name", &RemoteFilesRequest::operator_name, wire::Absent::null)};
        }
    };
    struct RemoteFsList {
        std::string session_id;
        std::string path;
        static constexpr std::string_view wire_name = "RemoteFsList";
        static constexpr auto wire_fields() {
            return std::tuple{session_id_field(&RemoteFsList::session_id),
                              wire::req("path", &RemoteFsList::path)};
        }
    };
    struct RemoteFsMkdir {
        std::string session_id;
        std::string path;  // missing parents are created too
        static constexpr std::string_view wire_name = "RemoteFsMkdir";
        static constexpr auto wire_fields() {
            return std::tuple{session_id_field(&RemoteFsMkdir::session_id),
                              wire::req("path", &RemoteFsMkdir::path)};
        }
    };
    struct RemoteFilesClose {
        std::string session_id;
        static constexpr std::string_view wire_name = "RemoteFilesClose";
        static constexpr auto wire_fields() {
            return std::tuple{session_id_field(&RemoteFilesClose::session_id)};
        }
    };

    // --- Terminals ---
    struct TerminalRequest {
        std::string session_id;
        std::optional<std::string> operator_name;
        std::optional<std::string> user;  // none, blank, "current" or "default": the agent's own account
        static constexpr std::string_view wire_name = "TerminalRequest";
        static constexpr auto wire_fields() {
            using K = TerminalRequest;
            return std::tuple{session_id_field(&K::session_id),
                              wire::opt_def("operator_name", &K::operator_name, wire::Absent::null),
                              wire::opt_def("user", &K::user, wire::Absent::null)};
        }
    };
    struct TerminalInput {
        std::string session_id;
        std::string data_base64;  // keystrokes, passwords typed at prompts included: never shown in debug texts
        static constexpr std::string_view wire_name = "TerminalInput";
        static constexpr auto wire_fields() {
            return std::tuple{session_id_field(&TerminalInput::session_id),
                              wire::req("data_base64", &TerminalInput::data_base64).hidden_in_debug()};
        }
    };
    struct TerminalClose {
        std::string session_id;
        static constexpr std::string_view wire_name = "TerminalClose";
        static constexpr auto wire_fields() { return std::tuple{session_id_field(&TerminalClose::session_id)}; }
    };
    struct TerminalResize {
        std::string session_id;
        uint16_t cols = 0;
        uint16_t rows = 0;
        static constexpr std::string_view wire_name = "TerminalResize";
        static constexpr auto wire_fields() {
            return std::tuple{session_id_field(&TerminalResize::session_id),
                              wire::req("cols", &TerminalResize::cols), wire::req("rows", &TerminalResize::rows)};
        }
    };
    struct TerminalChangeUser {
        std::string session_id;
        std::optional<std::string> user;
        static constexpr std::string_view wire_name = "TerminalChangeUser";
        static constexpr auto wire_fields() {
            return std::tuple{session_id_field(&TerminalChangeUser::session_id),
                              wire::opt_def("user", &TerminalChangeUser::user, wire::Absent::null)};
        }
    };

    // The catalogue order: the order of the tags in the unknown-variant error.
    using Kinds = std::variant<Welcome, Rejected, RemoteDesktopRequest, RemoteDesktopRelayRequest,
                               RemoteDesktopWebCodecsRequest, RemoteDesktopIce, RemoteDesktopClose, Input,
                               RemoteDesktopControl, RemoteDesktopSelectDisplay, RemoteDesktopInput, InstallPackage,
                               RunScript, Command, Config, Update, Uninstall, SetInputBlocked, GetRemoteClipboard,
                               FileTransferStart, FileTransferChunk, FileTransferEnd, FileTransferRequest,
                               FileDownloadRequest, RemoteFilesRequest, RemoteFsList, RemoteFsMkdir, RemoteFilesClose,
                               PowerAction, WakeOnLan, RemoteDesktopLogsRequest, TerminalRequest, TerminalInput,
                               TerminalClose, TerminalResize, TerminalChangeUser, UpgradeToPersistent>;
    static constexpr std::string_view family_name = "ServerMessage";
    static constexpr std::string_view tag_key = "type";

    Kinds kind;

    // Reads one whole JSON text (a WebSocket frame or a helper line); `kind_read` gets the tag of the kind the text
    // names, once that is known, even when the rest does not read.
    static Result<ServerMessage> deserialize(std::string_view text);
    static Result<ServerMessage> deserialize(std::string_view text, std::string_view& kind_read);
    // Appends the compact JSON text, without a line end.
    Status serialize(std::string& out) const;
    std::string to_json() const;
    // "Config { heartbeat_interval_secs: 30 }".
    void fmt_debug(std::string& out) const;
    std::string debug() const;

    std::string_view tag() const;
    size_t index() const { return kind.index(); }
    template <class K>
    const K* get() const { return std::get_if<K>(&kind); }
    template <class K>
    K* get() { return std::get_if<K>(&kind); }
};

}  // namespace tarq
