// Every message the agent sends the management server: one JSON object per WebSocket text frame (or helper line),
// tagged by "type". `device_id` comes first and `envelope` last in nearly every kind; each kind's header says.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "tarq/agent_messages/file_transfer.hpp"
#include "tarq/agent_messages/maintenance.hpp"
#include "tarq/agent_messages/patch.hpp"
#include "tarq/agent_messages/power.hpp"
#include "tarq/agent_messages/remote_desktop_session.hpp"
#include "tarq/agent_messages/remote_desktop_state.hpp"
#include "tarq/agent_messages/remote_fs.hpp"
#include "tarq/agent_messages/session.hpp"
#include "tarq/agent_messages/terminal_script.hpp"
#include "tarq/error.hpp"

namespace tarq {

struct AgentMessage {
    using Hello = agent_messages::Hello;
    using CapabilitiesUpdate = agent_messages::CapabilitiesUpdate;
    using Heartbeat = agent_messages::Heartbeat;
    using Telemetry = agent_messages::Telemetry;
    using Inventory = agent_messages::Inventory;
    using OsUsers = agent_messages::OsUsers;
    using RemoteDesktopOffer = agent_messages::RemoteDesktopOffer;
    using RemoteDesktopAnswer = agent_messages::RemoteDesktopAnswer;
    using RemoteDesktopIce = agent_messages::RemoteDesktopIce;
    using RemoteDesktopClosed = agent_messages::RemoteDesktopClosed;
    using RemoteDesktopFrame = agent_messages::RemoteDesktopFrame;
    using RemoteDesktopVideoChunk = agent_messages::RemoteDesktopVideoChunk;
    using RemoteDesktopDisplays = agent_messages::RemoteDesktopDisplays;
    using RemoteDesktopDiagnostic = agent_messages::RemoteDesktopDiagnostic;
    using UpdateProgress = agent_messages::UpdateProgress;
    using UpdateResult = agent_messages::UpdateResult;
    using InstallPackageResult = agent_messages::InstallPackageResult;
    using UninstallAck = agent_messages::UninstallAck;
    using AdHocSelfUninstall = agent_messages::AdHocSelfUninstall;
    using PowerActionResult = agent_messages::PowerActionResult;
    using UserNotificationResult = agent_messages::UserNotificationResult;
    using WakeOnLanResult = agent_messages::WakeOnLanResult;
    using RemoteDesktopLogsResponse = agent_messages::RemoteDesktopLogsResponse;
    using TerminalOutput = agent_messages::TerminalOutput;
    using TerminalClosed = agent_messages::TerminalClosed;
    using PatchScan = agent_messages::PatchScan;
    using PatchInstallProgress = agent_messages::PatchInstallProgress;
    using PatchInstallResult = agent_messages::PatchInstallResult;
    using ScriptOutput = agent_messages::ScriptOutput;
    using ScriptResult = agent_messages::ScriptResult;
    using RemoteClipboard = agent_messages::RemoteClipboard;
    using FileTransferResult = agent_messages::FileTransferResult;
    using FileDownloadStart = agent_messages::FileDownloadStart;
    using FileDownloadChunk = agent_messages::FileDownloadChunk;
    using FileDownloadEnd = agent_messages::FileDownloadEnd;
    using FileDownloadResult = agent_messages::FileDownloadResult;
    using RemoteFsRootsResult = agent_messages::RemoteFsRootsResult;
    using RemoteFsListResult = agent_messages::RemoteFsListResult;
    using RemoteFsMkdirResult = agent_messages::RemoteFsMkdirResult;

    // The catalogue order: each kind's variant index, and the order of the tags in the unknown-variant error.
    using Kinds = std::variant<Hello, CapabilitiesUpdate, Heartbeat, Telemetry, Inventory, OsUsers,
                               RemoteDesktopOffer, RemoteDesktopAnswer, RemoteDesktopIce, RemoteDesktopClosed,
                               RemoteDesktopFrame, RemoteDesktopVideoChunk, RemoteDesktopDisplays,
                               RemoteDesktopDiagnostic, UpdateProgress, UpdateResult, InstallPackageResult,
                               UninstallAck, AdHocSelfUninstall, PowerActionResult, UserNotificationResult,
                               WakeOnLanResult, RemoteDesktopLogsResponse, TerminalOutput, TerminalClosed, PatchScan,
                               PatchInstallProgress, PatchInstallResult, ScriptOutput, ScriptResult, RemoteClipboard,
                               FileTransferResult, FileDownloadStart, FileDownloadChunk, FileDownloadEnd,
                               FileDownloadResult, RemoteFsRootsResult, RemoteFsListResult, RemoteFsMkdirResult>;
    static constexpr std::string_view family_name = "AgentMessage";
    static constexpr std::string_view tag_key = "type";

    Kinds kind;

    // The room every writer gives its buffer before the first message (frames and helper lines alike).
    static constexpr size_t initial_buffer_size = 128;

    // Reads one whole JSON text (a line from a console-session helper); defaulted members are filled.
    static Result<AgentMessage> deserialize(std::string_view text);
    // Appends the compact JSON text, without a line end. Writes straight into `out`; never fails for a valid value.
    Status serialize(std::string& out) const;
    std::string to_json() const;
    void fmt_debug(std::string& out) const;
    std::string debug() const;

    // The variant index of a tag, or -1 when the tag is not one of the family's.
    static int deserialize_tag(std::string_view tag);
    std::string_view tag() const;
    size_t index() const { return kind.index(); }
    template <class K>
    const K* get() const { return std::get_if<K>(&kind); }
    template <class K>
    K* get() { return std::get_if<K>(&kind); }
};

}  // namespace tarq
