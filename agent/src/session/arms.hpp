// One handler per server-message kind outside the session-control kinds. The dispatcher picks the handler by the
// kind's type, so the compiler checks that every kind has exactly one. Each group's handlers live in its own file:
// arms_remote_desktop.cpp, arms_files.cpp, arms_scripts.cpp, arms_command.cpp (with arms_patch.cpp),
// arms_maintenance.cpp, arms_terminal.cpp and arms_power.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "session/context.hpp"
#include "tarq/server_message.hpp"

namespace tarq::run {

using Arm = boost::asio::awaitable<void>;
using SM = ServerMessage;

// Remote desktop kinds and helper routing.
Arm handle(SM::RemoteDesktopRequest m, SessionContext& ctx);
Arm handle(SM::RemoteDesktopRelayRequest m, SessionContext& ctx);
Arm handle(SM::RemoteDesktopWebCodecsRequest m, SessionContext& ctx);
Arm handle(SM::RemoteDesktopIce m, SessionContext& ctx);
Arm handle(SM::RemoteDesktopClose m, SessionContext& ctx);
Arm handle(SM::Input m, SessionContext& ctx);
Arm handle(SM::RemoteDesktopControl m, SessionContext& ctx);
Arm handle(SM::RemoteDesktopSelectDisplay m, SessionContext& ctx);
Arm handle(SM::RemoteDesktopInput m, SessionContext& ctx);
Arm handle(SM::SetInputBlocked m, SessionContext& ctx);
Arm handle(SM::GetRemoteClipboard m, SessionContext& ctx);
Arm handle(SM::RemoteFilesRequest m, SessionContext& ctx);
Arm handle(SM::RemoteFilesClose m, SessionContext& ctx);

// File transfer and remote file kinds.
Arm handle(SM::FileTransferStart m, SessionContext& ctx);
Arm handle(SM::FileTransferChunk m, SessionContext& ctx);
Arm handle(SM::FileTransferEnd m, SessionContext& ctx);
Arm handle(SM::FileTransferRequest m, SessionContext& ctx);
// A single-message upload whose message passed the connection's limit and was read through: `m` is its outline (no
// data), `data_base64_bytes` the length its base64 had. It is refused, naming the chunked transfer.
Arm refuse_oversized_upload(SM::FileTransferRequest m, uint64_t data_base64_bytes, SessionContext& ctx);
Arm handle(SM::FileDownloadRequest m, SessionContext& ctx);
Arm handle(SM::RemoteFsList m, SessionContext& ctx);
Arm handle(SM::RemoteFsMkdir m, SessionContext& ctx);

// Scripts.
Arm handle(SM::RunScript m, SessionContext& ctx);

// The named commands; the patch commands ("patch.install", "patch.uninstall", "patch.scan") are passed on to
// `handle_patch_command`, which is handed no other kind.
Arm handle(SM::Command m, SessionContext& ctx);
Arm handle_patch_command(SM::Command m, SessionContext& ctx);

// Package, update and uninstall.
Arm handle(SM::InstallPackage m, SessionContext& ctx);
Arm handle(SM::Update m, SessionContext& ctx);
Arm handle(SM::Uninstall m, SessionContext& ctx);

// Terminals.
Arm handle(SM::TerminalRequest m, SessionContext& ctx);
Arm handle(SM::TerminalInput m, SessionContext& ctx);
Arm handle(SM::TerminalClose m, SessionContext& ctx);
Arm handle(SM::TerminalResize m, SessionContext& ctx);
Arm handle(SM::TerminalChangeUser m, SessionContext& ctx);

// Power, wake-on-LAN and the log ring.
Arm handle(SM::PowerAction m, SessionContext& ctx);
Arm handle(SM::WakeOnLan m, SessionContext& ctx);
Arm handle(SM::RemoteDesktopLogsRequest m, SessionContext& ctx);

}  // namespace tarq::run
