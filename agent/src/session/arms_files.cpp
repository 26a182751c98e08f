// The file transfer and remote file arms. Not in this build yet: each kind is logged at DEBUG and otherwise ignored.
#include "session/arms.hpp"
#include "tarq/wire/describe.hpp"

namespace tarq::run {

Arm handle(SM::FileTransferStart, SessionContext&) {
    log_not_handled(wire::snake_case(SM::FileTransferStart::wire_name));
    co_return;
}
Arm handle(SM::FileTransferChunk, SessionContext&) {
    log_not_handled(wire::snake_case(SM::FileTransferChunk::wire_name));
    co_return;
}
Arm handle(SM::FileTransferEnd, SessionContext&) {
    log_not_handled(wire::snake_case(SM::FileTransferEnd::wire_name));
    co_return;
}
Arm handle(SM::FileTransferRequest, SessionContext&) {
    log_not_handled(wire::snake_case(SM::FileTransferRequest::wire_name));
    co_return;
}
Arm handle(SM::FileDownloadRequest, SessionContext&) {
    log_not_handled(wire::snake_case(SM::FileDownloadRequest::wire_name));
    co_return;
}
Arm handle(SM::RemoteFsList, SessionContext&) {
    log_not_handled(wire::snake_case(SM::RemoteFsList::wire_name));
    co_return;
}
Arm handle(SM::RemoteFsMkdir, SessionContext&) {
    log_not_handled(wire::snake_case(SM::RemoteFsMkdir::wire_name));
    co_return;
}

}  // namespace tarq::run
