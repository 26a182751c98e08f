// STAND-IN bodies for standin_session_services.hpp. Delete with it.
#include "session/standin_session_services.hpp"

namespace tarq::file_transfer {
Result<std::filesystem::path> finish_file_transfer(ChunkedUpload upload, bool success) {
    std::error_code ec;
    std::filesystem::remove(upload.temp_path, ec);
    if (!success) return Error("transfer aborted");
    return upload.target_path;
}
}  // namespace tarq::file_transfer

