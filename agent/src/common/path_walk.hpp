// Opening a folder that the process will write into, walked one component at a time from "/" by descriptor. Each
// step opens one name under the folder already held and never follows a link by itself, so another account that
// swaps a folder for a link, however often, can only make the walk see the link. A link is then followed only where
// the account that owns it could already write where it leads:
// - a link of root's (macOS's /tmp, /var and /etc) or of the walking account's own;
// - a link to a folder that the link's owner owns.
// Any other link is refused, as is a link with a second hard link (whoever placed that one need not own it).
//
//   auto dir = path_walk::open_folder("/Users/ann/Drop", {.create = false});   // the folder, or why not
#pragma once

#include <string_view>
#include <sys/types.h>

#include "common/fs_util.hpp"
#include "tarq/error.hpp"

namespace tarq::path_walk {

// Links followed in one walk at most (macOS's own limit is 32).
inline constexpr int kMaxLinks = 32;

// Whether a link owned by `link_owner` with `link_count` hard links may lead a walk made by the account `walker`
// into a folder owned by `folder_owner`.
bool may_follow(uid_t link_owner, nlink_t link_count, uid_t folder_owner, uid_t walker);

struct Options {
    bool create = false;  // make missing folders on the way (0777 less the umask)
};

struct Outcome {
    // Set when the walk failed because the last component of the path exists and is no folder (nor a link to one).
    bool end_is_not_a_folder = false;
};

// The folder at the absolute `path` ("/"-separated; empty and "." components are skipped; ".." is taken as the
// folder above, as the system takes it), opened for reading. A refused link fails with "{path} is a symbolic link
// of another account; refusing to follow it", its path as the walk spelled it; other failures are the system's
// errors.
Result<fs_util::UniqueFd> open_folder(std::string_view path, Options options, Outcome* outcome = nullptr);

}  // namespace tarq::path_walk
