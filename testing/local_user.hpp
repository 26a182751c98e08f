// A local user working in folders of its own, for tests of what the agent does there as root (as launchd runs it).
// When the tests run as root the user is nobody (65534), and each of its steps runs in a child process that has
// dropped to it first; otherwise it is the test's own user.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

namespace tarq::testing {

uid_t local_user_uid();
// Creates `dir` (and its parents) and gives it to the local user.
void make_user_folder(const std::filesystem::path& dir);
// Makes `dir`/`name` a symbolic link to `target`, planted by the local user. False when that failed.
bool plant_link_as_user(const std::filesystem::path& dir, const std::string& name,
                        const std::filesystem::path& target);

// What `step` gives when the local user runs it, in a child process of its own (the child may use anything the
// process had before the fork that needs no other thread); none when the child failed.
std::optional<std::string> output_as_user(const std::function<std::string()>& step);

// The local user swapping the folder `dir`/`name` for a link to `target` and back, over and over, until the
// swapper is destroyed (its process ended and reaped). The folder is kept aside as `name`.real while the link stands.
class LinkSwapper {
public:
    LinkSwapper(const std::filesystem::path& dir, const std::string& name, const std::filesystem::path& target);
    ~LinkSwapper();
    LinkSwapper(const LinkSwapper&) = delete;
    LinkSwapper& operator=(const LinkSwapper&) = delete;
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

}  // namespace tarq::testing
