// The folder of the console user's desktop helper socket, made ready by the daemon before it starts a helper.
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fs_util.hpp"
#include "common/paths.hpp"
#include "helpers/daemon/macos_helper_probe.hpp"
#include "helpers/macos_helper_channel.hpp"

namespace tarq::macos_helper {
namespace {

// The folder `name` of the open folder `parent` (made when missing), opened without following a link, with the
// mode `mode`; it must be this account's: another account's folder is never taken over.
Result<fs_util::UniqueFd> own_folder_at(int parent, const std::string& name, mode_t mode) {
    if (::mkdirat(parent, name.c_str(), mode) != 0 && errno != EEXIST) return Error::from_errno(errno);
    fs_util::UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return Error::from_errno(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Error::from_errno(errno);
    if (st.st_uid != ::geteuid()) return Error("it belongs to another account (uid " + std::to_string(st.st_uid) + ")");
    if ((st.st_mode & 07777) != mode) TARQ_TRY(fs_util::fchmod_retry(fd.get(), mode));
    return fd;
}

// Makes the missing folders down to `dir`, each one every account can pass through whatever the umask, as the
// helper must on its way to its socket. (Only under TARQ_ROOT: a Mac has /var/run.)
Status make_reachable_folders(const std::filesystem::path& dir) {
    struct stat st {};
    if (dir.empty() || ::lstat(dir.c_str(), &st) == 0) return {};
    TARQ_TRY(make_reachable_folders(dir.parent_path()));
    if (::mkdir(dir.c_str(), 0755) != 0) {
        if (errno == EEXIST) return {};
        return Error::from_errno(errno).context("creating " + dir.string());
    }
    if (::chmod(dir.c_str(), 0755) != 0) return Error::from_errno(errno).context("creating " + dir.string());
    return {};
}

}  // namespace

Result<std::filesystem::path> prepare_socket_folder(uint32_t uid) {
    const auto base = paths::rooted(paths::kDesktopHelperSocketDir);
    const auto folder = socket_folder(uid);
    const std::string context = "preparing the desktop helper's socket folder " + folder.string();
    TARQ_TRY(make_reachable_folders(base.parent_path()).context(context));
    auto parent = fs_util::open_dir_nofollow(base.parent_path());
    if (!parent.ok()) return std::move(parent).error().context("opening " + base.parent_path().string()).context(context);
    auto base_fd = own_folder_at(parent->get(), base.filename().string(), 0755);
    if (!base_fd.ok()) return std::move(base_fd).error().context(base.string()).context(context);

    // The user's folder: only this daemon writes the folder above, so whatever is in the way is its own leftover.
    const std::string name = folder.filename().string();
    fs_util::UniqueFd fd;
    for (int attempt = 0; attempt < 2 && !fd; ++attempt) {
        if (::mkdirat(base_fd->get(), name.c_str(), 0700) != 0 && errno != EEXIST)
            return Error::from_errno(errno).context(context);
        fd.reset(::openat(base_fd->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd && (errno == ENOTDIR || errno == ELOOP)) {
            auto cleared = fs_util::clear_entry_at(base_fd->get(), name);
            if (!cleared.ok()) return std::move(cleared).error().context(context);
        } else if (!fd) {
            return Error::from_errno(errno).context(context);
        }
    }
    if (!fd) return Error("something other than a folder keeps coming back there").context(context);
    // The account that runs the helper; a daemon that is not root can start helpers only as itself.
    const uid_t owner = ::geteuid() == 0 ? static_cast<uid_t>(uid) : ::geteuid();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Error::from_errno(errno).context(context);
    if (st.st_uid != owner && ::fchown(fd.get(), owner, static_cast<gid_t>(-1)) != 0)
        return Error::from_errno(errno).context(context);
    if ((st.st_mode & 07777) != 0700) TARQ_TRY(fs_util::fchmod_retry(fd.get(), 0700).context(context));
    return socket_path(uid);
}

}  // namespace tarq::macos_helper
