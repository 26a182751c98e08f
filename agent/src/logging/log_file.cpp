#include "logging/log_file.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarq::logging {

int open_log_checked(const std::filesystem::path& path, int flags, const std::vector<uid_t>& owners) {
    // Non-blocking so that a FIFO planted at the path cannot stall the open; it is refused below.
    int fd = ::open(path.c_str(), (flags & ~(O_CREAT | O_TRUNC | O_EXCL)) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st {};
    int refused = 0;
    if (::fstat(fd, &st) != 0) refused = errno;
    else if (!S_ISREG(st.st_mode)) refused = EINVAL;
    else if (st.st_nlink != 1) refused = EMLINK;
    else if (std::find(owners.begin(), owners.end(), st.st_uid) == owners.end()) refused = EPERM;
    if (refused != 0) {
        ::close(fd);
        errno = refused;
        return -1;
    }
    if (!(flags & O_NONBLOCK)) {
        int fl = ::fcntl(fd, F_GETFL);
        if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    }
    return fd;
}

std::vector<uid_t> own_log_owners() {
    return {::geteuid(), 0};
}

}  // namespace tarq::logging
