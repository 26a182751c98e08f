// Every message the management server sends the agent: one JSON object per WebSocket text frame, tagged by "type".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarq/error.hpp"
#include "tarq/value_sets.hpp"
#include "tarq/wire/describe.hpp"

namespace tarq {

// Declares a kind that carries no members yet.
#define TARQ_SERVER_KIND_STUB(Name)                                            \
    struct Name {                                                              \
        static constexpr std::string_view wire_name = #Name;                   \
        static constexpr auto wire_fields() { return std::tuple{}; }           \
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
    TARQ_SERVER_KIND_STUB(RemoteDesktopRequest);
    TARQ_SERVER_KIND_STUB(RemoteDesktopRelayRequest);
    TARQ_SERVER_KIND_STUB(RemoteDesktopWebCodecsRequest);
    TARQ_SERVER_KIND_STUB(RemoteDesktopIce);
    TARQ_SERVER_KIND_STUB(RemoteDesktopClose);
    // --- Remote desktop control and input ---
    TARQ_SERVER_KIND_STUB(Input);
    TARQ_SERVER_KIND_STUB(RemoteDesktopControl);
    TARQ_SERVER_KIND_STUB(RemoteDesktopSelectDisplay);
    TARQ_SERVER_KIND_STUB(RemoteDesktopInput);
    // --- Maintenance and endpoint actions ---
    TARQ_SERVER_KIND_STUB(InstallPackage);
    TARQ_SERVER_KIND_STUB(RunScript);
    TARQ_SERVER_KIND_STUB(Command);
    TARQ_SERVER_KIND_STUB(Update);
    TARQ_SERVER_KIND_STUB(Uninstall);
    TARQ_SERVER_KIND_STUB(SetInputBlocked);
    TARQ_SERVER_KIND_STUB(GetRemoteClipboard);
    // --- File transfer ---
    TARQ_SERVER_KIND_STUB(FileTransferStart);
    TARQ_SERVER_KIND_STUB(FileTransferChunk);
    TARQ_SERVER_KIND_STUB(FileTransferEnd);
    TARQ_SERVER_KIND_STUB(FileTransferRequest);
    TARQ_SERVER_KIND_STUB(FileDownloadRequest);
    // --- Remote file system ---
    TARQ_SERVER_KIND_STUB(RemoteFilesRequest);
    TARQ_SERVER_KIND_STUB(RemoteFsList);
    TARQ_SERVER_KIND_STUB(RemoteFsMkdir);
    TARQ_SERVER_KIND_STUB(RemoteFilesClose);
    TARQ_SERVER_KIND_STUB(PowerAction);
    TARQ_SERVER_KIND_STUB(WakeOnLan);
    TARQ_SERVER_KIND_STUB(RemoteDesktopLogsRequest);
    // --- Terminals ---
    TARQ_SERVER_KIND_STUB(TerminalRequest);
    TARQ_SERVER_KIND_STUB(TerminalInput);
    TARQ_SERVER_KIND_STUB(TerminalClose);
    TARQ_SERVER_KIND_STUB(TerminalResize);
    TARQ_SERVER_KIND_STUB(TerminalChangeUser);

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

    // Reads one whole JSON text (a WebSocket frame or a helper line).
    static Result<ServerMessage> deserialize(std::string_view text);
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

#undef TARQ_SERVER_KIND_STUB

}  // namespace tarq
