#include "common/path_walk.hpp"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tarq::path_walk {
namespace {

using fs_util::UniqueFd;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Tries of one step while what stands at its name changes between two calls (a folder made meanwhile, a folder
// swapped for a link and back); past them the step fails as the last try did.
constexpr int kStepTries = 4;

std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view seg = path.substr(start, end - start);
        if (!seg.empty() && seg != ".") out.emplace_back(seg);
        start = end + 1;
    }
    return out;
}

// The same link before and after its target was read: nothing replaced it meanwhile.
bool same_link(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_uid == b.st_uid && a.st_nlink == b.st_nlink &&
           a.st_ctime == b.st_ctime && S_ISLNK(b.st_mode);
}

struct Walk {
    uid_t self = ::geteuid();
    int links = 0;

    // Opens the components of `path` in turn under `dir`, whose path reads `shown`.
    Result<UniqueFd> through(UniqueFd dir, std::string_view path, std::string shown, bool create, Outcome* end) {
        const std::vector<std::string> names = components(path);
        for (size_t i = 0; i < names.size(); ++i) {
            const std::string here = (shown == "/" ? std::string() : shown) + "/" + names[i];
            auto next = step(dir.get(), names[i], shown, here, create, i + 1 == names.size() ? end : nullptr);
            if (!next.ok()) return std::move(next).error();
            dir = std::move(next).value();
            shown = here;
        }
        return dir;
    }

    // The folder `name` under `dir` (whose path reads `parent`; the name's reads `here`).
    Result<UniqueFd> step(int dir, const std::string& name, const std::string& parent, const std::string& here,
                          bool create, Outcome* end) {
        int err = 0;
        for (int attempt = 0; attempt < kStepTries; ++attempt) {
            UniqueFd next(::openat(dir, name.c_str(), kFolderFlags));
            if (next) return next;
            err = errno;
            if (err == ENOENT && create) {
                if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) return Error::from_errno(errno);
                continue;
            }
            // ELOOP for a link (O_NOFOLLOW), ENOTDIR for anything else that is no folder, or a link where
            // O_DIRECTORY is checked first.
            if (err != ELOOP && err != ENOTDIR) return Error::from_errno(err);
            struct stat st {};
            if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                err = errno;
                if (err == ENOENT) continue;
                return Error::from_errno(err);
            }
            if (S_ISDIR(st.st_mode)) continue;
            if (!S_ISLNK(st.st_mode)) {
                if (end != nullptr) end->end_is_not_a_folder = true;
                return Error::from_errno(ENOTDIR);
            }
            auto target = read_link(dir, name, st);
            if (!target.ok()) return std::move(target).error();
            if (!*target) continue;
            return follow(dir, **target, st, parent, here, end);
        }
        return Error::from_errno(err);
    }

    // The target of the link `name` under `dir` whose status was `st`; none when another link or entry took its
    // place meanwhile.
    static Result<std::optional<std::string>> read_link(int dir, const std::string& name, const struct stat& st) {
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
        if (n < 0) {
            if (errno == ENOENT || errno == EINVAL) return std::optional<std::string>();
            return Error::from_errno(errno);
        }
        if (static_cast<size_t>(n) >= target.size()) return Error::from_errno(ENAMETOOLONG);
        target.resize(static_cast<size_t>(n));
        struct stat again {};
        if (::fstatat(dir, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 || !same_link(st, again))
            return std::optional<std::string>();
        return std::optional<std::string>(std::move(target));
    }

    // Where the link (status `link`) leads, when the rule lets the walk follow it. Nothing is made on the way: a
    // folder is never created where a link leads before the link has been judged.
    Result<UniqueFd> follow(int dir, const std::string& target, const struct stat& link, const std::string& parent,
                            const std::string& here, Outcome* end) {
        if (++links > kMaxLinks) return Error::from_errno(ELOOP);
        const bool absolute = !target.empty() && target.front() == '/';
        UniqueFd base(absolute ? ::open("/", kFolderFlags) : ::openat(dir, ".", kFolderFlags));
        if (!base) return Error::from_errno(errno);
        auto led = through(std::move(base), target, absolute ? std::string("/") : parent, false, end);
        if (!led.ok()) return std::move(led).error();
        struct stat folder {};
        if (::fstat(led->get(), &folder) != 0) return Error::from_errno(errno);
        if (!may_follow(link.st_uid, link.st_nlink, folder.st_uid, self))
            return Error(here + " is a symbolic link of another account; refusing to follow it");
        return led;
    }
};

}  // namespace

bool may_follow(uid_t link_owner, nlink_t link_count, uid_t folder_owner, uid_t walker) {
    if (link_count != 1) return false;
    return link_owner == 0 || link_owner == walker || link_owner == folder_owner;
}

Result<fs_util::UniqueFd> open_folder(std::string_view path, Options options, Outcome* outcome) {
    if (path.empty() || path.front() != '/') return Error("path must be absolute: " + std::string(path));
    UniqueFd root(::open("/", kFolderFlags));
    if (!root) return Error::from_errno(errno);
    Walk walk;
    return walk.through(std::move(root), path, "/", options.create, outcome);
}

}  // namespace tarq::path_walk
