/*
 * Loads and saves the agent's TOML configuration, keeping the device token out of the file. A load
 * checks the parent directory, tightens and reads the file, parses it, swaps the stored marker for
 * the real token and decodes the table; a file with a plain token is then passed straight to the
 * save. A save prepares the directory, stores the token, writes a temporary file beside the
 * target, renames it into place, and then commits or rolls back the token change. The token must
 * be stored first, because the file holds the marker that storing returns. Checks and mode changes
 * go through open descriptors, so they concern the object that was opened, not whatever the path
 * names later.
 */
#include "config/config_store.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "config/config.hpp"
#include "common/fs_util.hpp"
#include "config/protected_token.hpp"
#include "tarq/utf8.hpp"

namespace tarq {
namespace config_store {
namespace {

using fs_util::UniqueFd;
namespace fs = std::filesystem;

// The parent as the agent sees it: none for the root or an empty path, the empty path for a bare file name.
std::optional<fs::path> parent_of(const fs::path& path) {
    // "/etc/tarq/agent.toml" gives "/etc/tarq", "agent.toml" gives the empty path, and "/" gives
    // nothing. Callers treat the last two differently: no parent skips the directory step, while
    // an empty one goes on to the checks.
    if (path.empty() || path == path.root_path()) return std::nullopt;
    return path.parent_path();
}

// The system calls take a C string, so a path with an embedded NUL would silently name a shorter
// one.
bool has_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

// `mode` matters only when `flags` holds O_CREAT. O_CLOEXEC is added here, so callers leave it
// out.
Result<UniqueFd> open_fd(const fs::path& path, int flags, mode_t mode = 0) {
    if (has_nul(path)) return Error("file name contained an unexpected NUL byte");
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, mode));
    if (!fd) return Error::from_errno(errno);
    return fd;
}

Result<struct stat> fstat_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Error::from_errno(errno);
    return st;
}

// Does nothing for an ordinary user, who keeps the ownership found; `owner_ok` decides afterwards
// whether that is acceptable.
Status chown_root_if_root(int fd) {
    if (::geteuid() == 0 && ::fchown(fd, 0, 0) != 0) return Error::from_errno(errno);
    return Ok{};
}

// The owner rule: root when running as root, else the effective user.
bool owner_ok(const struct stat& st) { return st.st_uid == (::geteuid() == 0 ? 0 : ::geteuid()); }

// For messages only: invalid UTF-8 is replaced, so the result may no longer name the file and must
// not be opened.
std::string display(const fs::path& path) { return utf8::decode_lossy(path.native()); }

}  // namespace

// Compares the last component byte by byte, so "/x/TARQ" matches and "/x/tarq2" fails on its
// length. A path with a trailing slash has an empty last component and does not match.
bool is_dedicated_config_dir(const fs::path& dir) {
    const auto name = dir.filename().native();
    if (name.size() != 4) return false;
    static constexpr std::string_view kName = "tarq";
    for (std::size_t i = 0; i < 4; ++i) {
        // The cast and the 0x80 test keep `tolower` to ASCII input; a negative char would be
        // undefined behaviour there.
        const auto c = static_cast<unsigned char>(name[i]);
        if (c >= 0x80 || std::tolower(c) != kName[i]) return false;
    }
    return true;
}

// A dedicated directory is repaired by `secure_dedicated_config_dir`, but a custom one may serve
// other uses, so its mode and owner are only checked and never changed.
Status check_config_parent_dir(const fs::path& dir) {
    if (is_dedicated_config_dir(dir)) return secure_dedicated_config_dir(dir);
    TARQ_TRY_ASSIGN(auto fd, open_fd(dir, O_RDONLY | O_NOFOLLOW | O_DIRECTORY)
                                 .context(fmt::format("opening config parent directory {}", display(dir))));
    TARQ_TRY_ASSIGN(auto st, fstat_of(fd.get()));
    if (S_ISLNK(st.st_mode)) return Error("config parent directory is a symlink");
    // Write access for others would let them replace the file whatever its own mode. 0755 & 022 is
    // 0 and passes; 0775 & 022 is 020 and is refused.
    if ((st.st_mode & 022) != 0) return Error("custom config parent directory is group or world writable");
    if (!owner_ok(st))
        return Error(::geteuid() == 0 ? "custom config parent directory is not owned by root"
                                      : "custom config parent directory is not owned by the effective user");
    return Ok{};
}

Status secure_dedicated_config_dir(const fs::path& dir) {
    TARQ_TRY_ASSIGN(auto fd, open_fd(dir, O_RDONLY | O_NOFOLLOW | O_DIRECTORY)
                                 .context(fmt::format("opening dedicated config directory {}", display(dir))));
    const char* not_owned = ::geteuid() == 0 ? "config parent directory is not owned by root"
                                             : "config parent directory is not owned by the effective user";
    // The owner is checked before anything is changed, so a directory of another user is never taken over.
    TARQ_TRY_ASSIGN(auto before, fstat_of(fd.get()));
    if (!owner_ok(before)) return Error(not_owned);
    // The mode is set exactly, so it removes access for group and others and also restores missing
    // owner bits.
    TARQ_TRY(fs_util::fchmod_retry(fd.get(), 0700));
    TARQ_TRY(chown_root_if_root(fd.get()));
    // Read again because the calls above can succeed on a file system that does not keep modes or
    // owners; the checks judge what was really stored.
    TARQ_TRY_ASSIGN(auto st, fstat_of(fd.get()));
    if (S_ISLNK(st.st_mode)) return Error("config parent directory is a symlink");
    if ((st.st_mode & 0777) != 0700) return Error("config parent directory permissions must be 700");
    if (!owner_ok(st)) return Error(not_owned);
    return Ok{};
}

// Brings an open configuration file to mode 0600, and to root's ownership when run as root, then
// verifies the result. It takes a descriptor so that the caller can go on to read exactly the file
// that was checked.
Status secure_config_fd(int fd) {
    TARQ_TRY(fs_util::fchmod_retry(fd, 0600));
    TARQ_TRY(chown_root_if_root(fd));
    TARQ_TRY_ASSIGN(auto st, fstat_of(fd));
    if (S_ISLNK(st.st_mode)) return Error("agent config is a symlink");
    if ((st.st_mode & 0777) != 0600) return Error("agent config permissions must be 0600");
    if (!owner_ok(st))
        return Error(::geteuid() == 0 ? "agent config is not owned by root" : "agent config is not owned by the effective user");
    return Ok{};
}

// Secures the file at `path` and closes it again; nothing is read or written. A custom parent is
// not looked at here, so callers run `check_config_parent_dir` beforehand.
Status open_config_checked(const fs::path& path) {
    if (auto parent = parent_of(path); parent && is_dedicated_config_dir(*parent))
        TARQ_TRY(secure_dedicated_config_dir(*parent));
    // O_NOFOLLOW makes a symlink as the last component fail to open. O_RDWR means that a file the
    // user cannot write fails as well.
    TARQ_TRY_ASSIGN(auto fd, open_fd(path, O_RDWR | O_NOFOLLOW)
                                 .context(fmt::format("opening agent config at {}", display(path))));
    return secure_config_fd(fd.get());
}

// Flushes the directory entry, so that a completed rename survives a crash. This is best effort:
// the new file is already in place, and a failure here is not reported.
void sync_parent_dir(const fs::path& path) {
    auto parent = parent_of(path);
    if (!parent) return;
    auto fd = open_fd(*parent, O_RDONLY);
    if (fd.ok()) (void)fs_util::full_fsync(fd->get());
}

}  // namespace config_store

namespace {

using config_store::open_fd;
using config_store::parent_of;
using config_store::display;
namespace fs = std::filesystem;

// The plain key exists in memory and in files not yet converted; the protected key holds the
// marker in files that a save has written. A file with both is refused on load.
constexpr std::string_view kTokenKey = "device_token";
constexpr std::string_view kProtectedKey = "device_token_protected";

// Zeroes the plain token held in a TOML table before the table is released.
void wipe_token_in(toml::table& table) {
    // `get_as` gives null for a missing key or a value that is not a string, and then there is
    // nothing to wipe.
    if (auto* token = table.get_as<std::string>(kTokenKey)) wipe(token->get());
}

// Turns the parser's exception into an error with its position, so callers handle a syntax error
// like any other failure.
Result<toml::table> parse_toml(const std::string& text) {
    try {
        return toml::parse(text, std::string_view{"agent.toml"});
    } catch (const toml::parse_error& e) {
        return Error(fmt::format("{} at line {} column {}", e.description(), e.source().begin.line,
                                 e.source().begin.column));
    }
}

Result<std::string> read_config_text(const fs::path& path) {
    const auto reading = fmt::format("reading agent config from {}", display(path));
    // Opened for writing too, although it is only read, so a load already fails on a file that the
    // user cannot write.
    TARQ_TRY_ASSIGN(auto fd, open_fd(path, O_RDWR | O_NOFOLLOW)
                                 .context(fmt::format("opening agent config at {}", display(path))));
    // The file is secured before its content is read, so even a plain load may change its mode to
    // 0600.
    if (auto st = config_store::secure_config_fd(fd.get()); !st.ok()) return std::move(st).error().context(reading);
    TARQ_TRY_ASSIGN(auto text, fs_util::read_all(fd.get()).context(reading));
    if (!utf8::valid(text)) {
        // The text may hold a plain token, so it is wiped on this path, where the caller never
        // receives it.
        wipe(text);
        return Error("stream did not contain valid UTF-8").context(reading);
    }
    return text;
}

// The temporary file's name: ".{name}.{16 hex digits}.tmp" beside the configuration file.
Result<fs::path> temp_path_for(const fs::path& path) {
    // For "agent.toml" and the nonce 0x1f the name is ".agent.toml.000000000000001f.tmp". It must
    // lie in the target's own directory, because a rename cannot cross file systems.
    auto name = path.filename();
    std::string base = (name.empty() || name == "." || name == "..") ? "agent.toml" : utf8::decode_lossy(name.native());
    TARQ_TRY_ASSIGN(auto nonce, fs_util::random_u64());
    auto dir = parent_of(path).value_or(fs::path());
    if (dir.empty()) dir = ".";
    return dir / fmt::format(".{}.{:016x}.tmp", base, nonce);
}

// Writes the text into a fresh 0600 temporary file beside the target and flushes it to disk, checks the temporary
// file and any file already at the target, renames the temporary file over the target, flushes the directory and
// checks the result.
Status write_config_file(const fs::path& path, const fs::path& temp, std::string_view text) {
    {
        // O_EXCL refuses a name that already exists, even as a symlink, so the text never goes
        // into a file somebody else prepared.
        TARQ_TRY_ASSIGN(auto fd, open_fd(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600)
                                     .context(fmt::format("creating secure temp config at {}", display(temp))));
        // The umask can take bits away from the mode given to `open`; this sets 0600 exactly.
        TARQ_TRY(fs_util::fchmod_retry(fd.get(), 0600));
        TARQ_TRY(fs_util::write_all(fd.get(), text));
        // The content must reach the disk before the rename, or a crash could leave the final name
        // on an incomplete file.
        TARQ_TRY(fs_util::full_fsync(fd.get()));
    }
    TARQ_TRY(config_store::open_config_checked(temp));
    struct stat st {};
    // On a first save there is no target, `stat` fails and the check is skipped.
    if (::stat(path.c_str(), &st) == 0) TARQ_TRY(config_store::open_config_checked(path));
    if (::rename(temp.c_str(), path.c_str()) != 0)
        return Error::from_errno(errno).context(
            fmt::format("atomically replacing agent config at {} from {}", display(path), display(temp)));
    config_store::sync_parent_dir(path);
    return config_store::open_config_checked(path);
}

// A save's first step: the parent directory created when missing, then checked (a dedicated one secured first).
Status prepare_config_dir(const fs::path& path) {
    auto parent = parent_of(path);
    if (!parent) return Ok{};
    // A bare file name has the empty path as its parent: nothing to create, and its check fails.
    std::error_code ec;
    // An existing directory is no error here, so repeated saves pass.
    if (!parent->empty()) fs::create_directories(*parent, ec);
    if (ec) return Error::from_errno(ec.value()).context(fmt::format("creating config dir {}", display(*parent)));
    if (auto st = config_store::check_config_parent_dir(*parent); !st.ok())
        return std::move(st).error().context(fmt::format("securing config dir {}", display(*parent)));
    return Ok{};
}

}  // namespace

// Each return path must leave no plain token behind in the text or the table. `unknown` may
// already be partly filled when an error is returned.
Result<AgentConfig> load_agent_config(const fs::path& path, UnknownKeys* unknown) {
    if (auto parent = parent_of(path))
        if (auto st = config_store::check_config_parent_dir(*parent); !st.ok())
            return std::move(st).error().context(
                fmt::format("validating agent config parent directory {}", display(*parent)));
    TARQ_TRY_ASSIGN(auto text, read_config_text(path));
    auto parsed = parse_toml(text);
    // Wiped before the result is looked at, so a syntax error does not leave the token in memory.
    wipe(text);
    if (!parsed.ok()) return std::move(parsed).error().context("parsing agent config");
    auto& table = *parsed;

    // Declared after `parsed`, so it runs first on every return and zeroes the token while the
    // table still exists.
    struct Wiper {
        toml::table& t;
        ~Wiper() { wipe_token_in(t); }
    } wiper{table};

    // Needed before decoding, because the token is looked up by path, device id and marker.
    auto device_id = table.get_as<std::string>("device_id");
    if (device_id == nullptr) return Error("agent config is missing device_id");

    const bool was_protected = table.contains(kProtectedKey);
    if (was_protected) {
        // With both present there is no telling which token is current, so the load stops instead
        // of choosing one.
        if (table.contains(kTokenKey)) return Error("agent config contains both plaintext and protected device tokens");
        auto* marker = table.get_as<std::string>(kProtectedKey);
        if (marker == nullptr) return Error("protected device token must be a string");
        TARQ_TRY_ASSIGN(auto token, protected_token::unprotect_token(path, device_id->get(), marker->get())
                                        .context("unprotecting device token"));
        // `marker` points into this entry and must not be used after the erase. The table then has
        // the plain form that `deserialize` expects.
        table.erase(kProtectedKey);
        table.insert(kTokenKey, token.reveal());
    }
    TARQ_TRY_ASSIGN(auto config, AgentConfig::deserialize(table, unknown).context("decoding agent config"));
    if (!was_protected)
        if (auto st = save_agent_config(config, path); !st.ok())
            return std::move(st).error().context("migrating plaintext device token to protected storage");
    return config;
}

StartConfig load_start_config(const fs::path& path) {
    StartConfig out;
    auto config = load_agent_config(path, &out.unknown);
    // Returns a fresh value, not `out`, whose unknown keys may have been noted before the failure.
    if (!config.ok()) return {};
    out.log_filter = config->log_filter;
    return out;
}

Status check_config_savable(const fs::path& path) {
    TARQ_TRY(prepare_config_dir(path));
    const auto writing = fmt::format("securely writing agent config to {}", display(path));
    TARQ_TRY_ASSIGN(auto temp, temp_path_for(path).context(writing));
    auto created = open_fd(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600)
                       .context(fmt::format("creating secure temp config at {}", display(temp)));
    if (!created.ok()) return std::move(created).error().context(writing);
    // Closed first, since the check below opens the file again by its path.
    created->reset();
    // The file's own rules: a file system that keeps no modes or owners fails them here, as the save's would.
    auto checked = config_store::open_config_checked(temp);
    ::unlink(temp.c_str());
    if (!checked.ok()) return std::move(checked).error().context(writing);
    return Ok{};
}

// The guard in `protected_tok` stays undecided until the file's outcome is known, so token and
// file change together.
Status save_agent_config(const AgentConfig& config, const fs::path& path) {
    TARQ_TRY(prepare_config_dir(path));
    TARQ_TRY_ASSIGN(auto protected_tok,
                    protected_token::protect_token(path, config.device_id, config.device_token.reveal())
                        .context("protecting device token"));
    auto& guard = protected_tok.guard;

    // Called on the spot, so that an early return inside ends only the lambda and its error still
    // reaches the rollback below.
    auto written = [&]() -> Status {
        auto table = config.serialize();
        // Wiped before the erase, which would release the string's memory with the token still in
        // it.
        wipe_token_in(table);
        table.erase(kTokenKey);
        table.insert(kProtectedKey, protected_tok.marker);
        std::ostringstream out;
        out << toml::toml_formatter(table) << '\n';
        TARQ_TRY_ASSIGN(auto temp, temp_path_for(path).context(fmt::format("securely writing agent config to {}", display(path))));
        auto status = write_config_file(path, temp, out.str());
        // After a failed write the temporary file may or may not exist, so the result of the
        // unlink is ignored.
        if (!status.ok()) {
            ::unlink(temp.c_str());
            return std::move(status).error().context(fmt::format("securely writing agent config to {}", display(path)));
        }
        return Ok{};
    }();
    if (written.ok()) {
        guard.commit();
        return Ok{};
    }
    // The write error stays the one returned; a failed rollback is added to it as context.
    auto error = std::move(written).error();
    if (auto undo = guard.rollback(); !undo.ok())
        error.context(fmt::format("rollback after failed protected config save also failed: {}", undo.error().chain_text()));
    return error;
}

}  // namespace tarq
