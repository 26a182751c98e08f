/*
 * Gives each running order a shared entry whose atomic claim decides who answers it, the work or a
 * stop, and mirrors that entry in a JSON note on disk. The normal path is open, then the work's
 * note, then its claim, and the entry's destructor queues removal of the note on the blocking
 * pool. On a stop, claim_all takes the answers still owed and moves notes and leftovers to lists
 * that settle_after_stop then deletes. At the next start, recover reads the notes that remain and
 * must run before any new one is written. One mutex in Shared guards the lists and each entry's
 * note name and leftovers, while note contents are written and read with it released.
 */
#include "session/running_orders.hpp"

#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

#include "common/fs_util.hpp"
#include "common/paths.hpp"
#include "common/process_identity.hpp"
#include "common/runtime.hpp"
#include "logging/logging.hpp"
#include "session/context.hpp"
#include "session/log_target.hpp"
#include "tarq/utf8.hpp"
#include "tarq/wire/describe.hpp"
#include "tarq/wire/json.hpp"

namespace tarq::run {
namespace {

// recover reads a file as a note by this ending alone. A half-written "4120-3.json.tmp" ends
// differently, so it is removed without being read.
constexpr std::string_view kNoteSuffix = ".json";
constexpr std::string_view kNoteTempSuffix = ".tmp";
// A note holds a few small answers and paths; a longer file is not one of ours.
constexpr size_t kMaxNoteBytes = 1u << 20;
// How deep a leftover folder is walked when it is removed.
constexpr int kMaxLeftoverDepth = 16;

// What one note holds on disk. One run writes it and a later run reads it, so the names in
// wire_fields are a file format, not just labels.
struct OrderNote {
    std::vector<std::string> answers;    // each an agent message's JSON text
    std::vector<std::string> leftovers;  // paths
    // The process that uses the leftovers, by number and identity (common/process_identity): they stay while it runs.
    int64_t kept_while_pid = 0;
    std::string kept_while;
    static constexpr std::string_view wire_name = "OrderNote";
    static constexpr auto wire_fields() {
        return std::tuple{wire::def("answers", &OrderNote::answers), wire::def("leftovers", &OrderNote::leftovers),
                          wire::def("kept_while_pid", &OrderNote::kept_while_pid),
                          wire::def("kept_while", &OrderNote::kept_while)};
    }
};
// A note whose leftovers are still in use when a run recovers is kept under this prefix, for a later run: no run
// writes a note of that name itself.
constexpr std::string_view kHeldPrefix = "held-";

// Whether the process a note names as its leftovers' user still runs.
bool still_in_use(const OrderNote& note) {
    // No process was recorded, so nothing holds the leftovers back and they can go at once.
    if (note.kept_while.empty() || note.kept_while_pid <= 0) return false;
    // The number alone is not enough, since the system may have given it to a new process by now;
    // the recorded identity must match too.
    const auto now = process_identity::look(static_cast<pid_t>(note.kept_while_pid));
    return now && !now->ended && now->identity == note.kept_while;
}

// The notes folder: this user's own, which no one else may write, never through a link.
Result<fs_util::UniqueFd> open_notes(const std::filesystem::path& dir) {
    std::error_code ec;
    // The error is dropped here because a folder that could not be made fails to open on the next
    // line, and that failure is reported.
    std::filesystem::create_directories(dir, ec);
    auto fd = fs_util::open_dir_nofollow(dir);
    if (!fd.ok()) return std::move(fd).error().context("opening " + dir.string());
    // Owner and mode are read from the open descriptor, not the path, so they describe the very
    // folder that the later openat and unlinkat calls work in.
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return Error::from_errno(errno).context("opening " + dir.string());
    if (st.st_uid != ::geteuid()) return Error(dir.string() + " belongs to another account");
    // The mask takes in the setuid, setgid and sticky bits as well. A folder at 0755 is brought to
    // 0700; one already at 0700 is left untouched.
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd->get(), 0700) != 0)
        return Error::from_errno(errno).context("making " + dir.string() + " private");
    return std::move(fd).value();
}

// Removes the entries of the open folder `fd`, then nothing else: the caller removes the folder.
void empty_folder(int fd, int depth) {
    // closedir closes the descriptor it was given, so the listing runs on a duplicate and `fd`
    // stays usable for the removals below.
    fs_util::UniqueFd listing(::dup(fd));
    DIR* dir = listing ? ::fdopendir(listing.release()) : nullptr;
    if (dir == nullptr) return;
    // All names are gathered before anything is removed, because readdir need not give a steady
    // listing of a folder that changes under it.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    for (const auto& name : names) {
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // A folder below the limit stays, so removing each folder above it fails as not empty
            // and remove_leftover returns false.
            if (depth >= kMaxLeftoverDepth) continue;
            fs_util::UniqueFd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub) empty_folder(sub.get(), depth + 1);
            (void)::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
        } else {
            (void)::unlinkat(fd, name.c_str(), 0);  // a link goes itself, never what it names
        }
    }
}

// The text of one note, or none when it is not a regular file of this user within the size limit.
// O_NONBLOCK keeps the open from hanging on a FIFO that bears a note's name, which S_ISREG then
// turns away.
std::optional<std::string> read_note_file(int dir_fd, const std::string& name) {
    fs_util::UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        static_cast<size_t>(st.st_size) > kMaxNoteBytes)
        return std::nullopt;
    auto text = fs_util::read_all(fd.get());
    // The size is checked again because the file may have grown between fstat and the read.
    if (!text.ok() || text->size() > kMaxNoteBytes) return std::nullopt;
    return std::move(text).value();
}

// Parses a note into `note` and returns its answers as messages. One answer that does not parse
// fails the whole note, so the caller must not use `note` unless the result is ok.
Result<std::vector<AgentMessage>> answers_of(std::string_view text, OrderNote& note) {
    TARQ_TRY_ASSIGN(wire::Value tree, wire::parse(text));
    TARQ_TRY_ASSIGN(note, wire::Codec<OrderNote>::read(tree));
    std::vector<AgentMessage> answers;
    for (const auto& a : note.answers) {
        TARQ_TRY_ASSIGN(AgentMessage message, AgentMessage::deserialize(a));
        answers.push_back(std::move(message));
    }
    return answers;
}

}  // namespace

std::filesystem::path running_orders_dir() { return paths::rooted(paths::kConfigDir) / "running"; }

bool remove_leftover(const std::filesystem::path& path) {
    const std::string leaf = path.filename().string();
    // A path ending in a slash has an empty last part and is refused, as are "." and "..", which
    // would name the folder itself or its parent.
    if (leaf.empty() || leaf == "." || leaf == "..") return false;
    fs_util::UniqueFd parent(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return false;
    struct stat st {};
    // The entry is examined without following a link, so a link shows as a link here and is
    // refused below by the regular-file test.
    if (::fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != ::geteuid())
        return false;
    if (S_ISDIR(st.st_mode)) {
        // O_NOFOLLOW makes the open fail if a link has taken the folder's place since fstatat, so
        // the walk does not leave through it.
        fs_util::UniqueFd dir(::openat(parent.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir) return false;
        empty_folder(dir.get(), 0);
        return ::unlinkat(parent.get(), leaf.c_str(), AT_REMOVEDIR) == 0;
    }
    if (!S_ISREG(st.st_mode)) return false;
    return ::unlinkat(parent.get(), leaf.c_str(), 0) == 0;
}

// The state behind RunningOrders, owned jointly with the entries and the queued removals, so an
// order may outlive the RunningOrders that opened it. The notes descriptor is closed when the last
// owner goes.
struct RunningOrders::Shared {
    explicit Shared(std::optional<std::filesystem::path> dir) : notes_dir(std::move(dir)) {}
    ~Shared() {
        if (notes_fd >= 0) ::close(notes_fd);
    }

    // The notes folder, opened on first use; -1 when there is none or it cannot be had. Lock held.
    int notes_locked() {
        // One failure is remembered for the life of this object: later orders run without a note,
        // and the warning is logged once instead of for each order.
        if (!notes_dir || notes_failed) return -1;
        if (notes_fd >= 0) return notes_fd;
        auto fd = open_notes(*notes_dir);
        if (!fd.ok()) {
            notes_failed = true;
            TARQ_WARN(kTarget, "cannot note running orders; a crash will leave them unanswered",
                      {"error", fd.error().chain_text()});
            return -1;
        }
        notes_fd = fd->release();
        return notes_fd;
    }

    // Removes the note `name` on the blocking pool; settle_after_stop removes what has not gone by then.
    void unlink_later(std::string name) {
        {
            std::lock_guard lock(mutex);
            if (notes_fd < 0) return;
            // The name is listed before the task is queued. Whichever of the task and
            // settle_after_stop takes it off the list does the removal, so the file is unlinked
            // once even when both run.
            pending_unlinks.insert(name);
        }
        runtime::detail::submit_blocking({
            .run =
                [self = shared_from_this_(), name = std::move(name)] {
                    std::lock_guard lock(self->mutex);
                    if (self->pending_unlinks.erase(name) > 0) (void)::unlinkat(self->notes_fd, name.c_str(), 0);
                },
            // Left pending: the stop's settling removes it.
            .refuse = [](const Error&) {},
        });
    }

    std::shared_ptr<Shared> shared_from_this_() { return self.lock(); }

    struct Entry;

    // Weak, since a strong pointer to itself would keep this object alive for good.
    std::weak_ptr<Shared> self;
    mutable std::mutex mutex;
    const std::optional<std::filesystem::path> notes_dir;
    int notes_fd = -1;
    bool notes_failed = false;
    uint64_t next_id = 0;
    // Plain pointers, so the map does not keep an order alive. They stay valid under the lock
    // because an entry's destructor takes the same lock to erase itself before its members go.
    std::map<uint64_t, Entry*> open;  // by arrival
    // What the stop's claim left for settle_after_stop: the notes and leftovers of the orders it answered.
    std::vector<std::string> claimed_notes;
    std::vector<std::filesystem::path> claimed_leftovers;
    std::set<std::string> pending_unlinks;
};

// One order, shared by the holders of its answer. Its destruction marks the end of the order.
struct RunningOrders::Shared::Entry final : owed::Answer {
    Entry(std::shared_ptr<Shared> s, uint64_t i, Interrupted answer)
        : shared(std::move(s)), id(i), interrupted(std::move(answer)) {}

    ~Entry() override {
        std::string name;
        {
            std::lock_guard lock(shared->mutex);
            shared->open.erase(id);
            // The name is taken out under the lock and used after it is released, because
            // unlink_later locks the same mutex, which is not recursive.
            name = std::move(note_name);
        }
        if (!name.empty()) shared->unlink_later(std::move(name));
    }

    // The exchange returns true to the first caller alone, so the work and a stop racing for the
    // same order cannot both answer it.
    bool claim() noexcept override { return !claimed.exchange(true); }

    // Writes the order's note and remembers its leftovers. A second call yields the same file
    // name, so its note replaces the first.
    void note(std::vector<std::filesystem::path> paths, std::optional<pid_t> kept_while) override {
        OrderNote written;
        // An order whose answer is already claimed gets a note with leftovers but no answers;
        // otherwise a later run would answer it again.
        if (interrupted && !claimed.load()) {
            for (const auto& a : interrupted(kInterruptedByRestart)) written.answers.push_back(a.to_json());
        }
        if (kept_while) {
            // If the process cannot be found, the note names none, and a later run removes the
            // leftovers without waiting.
            if (auto seen = process_identity::look(*kept_while)) {
                written.kept_while_pid = *kept_while;
                written.kept_while = seen->identity;
            }
        }
        // JSON text must be UTF-8, so other paths are left out of the note. They still reach
        // `leftovers` below, where a stop in this run finds them.
        for (const auto& p : paths)
            if (utf8::valid(p.string())) written.leftovers.push_back(p.string());
        std::string text;
        wire::write_record(text, written);
        int dir = -1;
        {
            std::lock_guard lock(shared->mutex);
            dir = shared->notes_locked();
        }
        // Process 4120 and order 3 give "4120-3.json". The process number is needed because the
        // order numbers start from 0 in every run.
        const std::string name = std::to_string(::getpid()) + "-" + std::to_string(id) + std::string(kNoteSuffix);
        if (dir >= 0 && !write_note(dir, name, text)) dir = -1;
        // The file was written without the lock, so that claim_all need not wait for it. claim_all
        // may therefore have passed in between, and stop_claimed tells whether it did.
        std::lock_guard lock(shared->mutex);
        if (stop_claimed) {
            // The stop answered it while the note was written: the stop's settling removes both.
            if (dir >= 0) shared->claimed_notes.push_back(name);
            for (auto& p : paths) shared->claimed_leftovers.push_back(std::move(p));
            return;
        }
        leftovers = std::move(paths);
        if (dir >= 0) note_name = name;
    }

    // Not flushed to stable storage: the note is for a daemon that ended outright, and a machine that lost its power
    // has ended every process the order ran.
    static bool write_note(int dir, const std::string& name, const std::string& text) {
        // Written under a temporary name and then renamed, so a reader finds a whole note or none,
        // never the first part of one.
        const std::string temp = name + std::string(kNoteTempSuffix);
        fs_util::UniqueFd fd(
            ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd || !fs_util::write_all(fd.get(), text).ok() || ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
            (void)::unlinkat(dir, temp.c_str(), 0);
            return false;
        }
        return true;
    }

    std::shared_ptr<Shared> shared;
    const uint64_t id;
    const Interrupted interrupted;
    std::atomic<bool> claimed{false};
    // Kept apart from `claimed`, which the work's own claim sets as well: this one says that the
    // note and leftovers now belong to the stop's lists.
    bool stop_claimed = false;                     // lock held
    std::string note_name;                        // lock held
    // The destructor removes the note but not these; they are removed by settle_after_stop after a
    // stop's claim, or by a later run's recover.
    std::vector<std::filesystem::path> leftovers;  // lock held
};

RunningOrders::RunningOrders(std::optional<std::filesystem::path> notes)
    : shared_(std::make_shared<Shared>(std::move(notes))) {
    // Set here because the weak pointer can be made only once a shared_ptr owns the object.
    shared_->self = shared_;
}

RunningOrders::~RunningOrders() = default;

owed::SharedAnswer RunningOrders::open(Interrupted interrupted) {
    std::lock_guard lock(shared_->mutex);
    // Numbers only grow, so walking the map by key gives the orders in the order they came.
    const uint64_t id = shared_->next_id++;
    auto entry = std::make_shared<Shared::Entry>(shared_, id, std::move(interrupted));
    shared_->open.emplace(id, entry.get());
    return entry;
}

std::vector<AgentMessage> RunningOrders::claim_all(std::string_view reason) {
    std::vector<AgentMessage> answers;
    std::lock_guard lock(shared_->mutex);
    for (auto& [id, entry] : shared_->open) {
        // Orders owed nothing, and those whose work claimed first, are passed over; their notes go
        // with their entries as usual.
        if (!entry->interrupted || !entry->claim()) continue;
        entry->stop_claimed = true;
        // This runs with the lock held, so the function given to open must not call back into this
        // RunningOrders, or it would deadlock.
        for (auto& a : entry->interrupted(reason)) answers.push_back(std::move(a));
        if (!entry->note_name.empty()) shared_->claimed_notes.push_back(std::move(entry->note_name));
        // Left empty so that the entry's destructor does not queue a second removal of a note the
        // stop has taken over.
        entry->note_name.clear();
        for (auto& p : entry->leftovers) shared_->claimed_leftovers.push_back(p);
    }
    return answers;
}

void RunningOrders::settle_after_stop() {
    std::vector<std::string> notes;
    std::vector<std::filesystem::path> leftovers;
    int dir = -1;
    {
        std::lock_guard lock(shared_->mutex);
        notes.swap(shared_->claimed_notes);
        leftovers.swap(shared_->claimed_leftovers);
        // Removals still waiting on the pool are taken over here. A task that runs later finds its
        // name gone from the list and does nothing.
        notes.insert(notes.end(), shared_->pending_unlinks.begin(), shared_->pending_unlinks.end());
        shared_->pending_unlinks.clear();
        dir = shared_->notes_fd;
    }
    // Leftovers go before the notes: if the process ends between the two loops, the notes still
    // name what is left.
    for (const auto& p : leftovers) (void)remove_leftover(p);
    // No folder was ever opened, so there are no notes to remove, but the leftovers above may
    // exist all the same.
    if (dir < 0) return;
    for (const auto& n : notes) (void)::unlinkat(dir, n.c_str(), 0);
}

RunningOrders::Recovered RunningOrders::recover() {
    Recovered out;
    int dir = -1;
    {
        std::lock_guard lock(shared_->mutex);
        dir = shared_->notes_locked();
    }
    if (dir < 0) return out;
    fs_util::UniqueFd listing(::dup(dir));
    DIR* entries = listing ? ::fdopendir(listing.release()) : nullptr;
    if (entries == nullptr) return out;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(entries)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(entries);
    // Every name is taken to be an earlier run's and, unless its leftovers are still in use,
    // removed. A note of the current run would be answered and deleted here while its order still
    // ran.
    for (const auto& name : names) {
        if (std::string_view(name).ends_with(kNoteSuffix)) {
            OrderNote note;
            auto text = read_note_file(dir, name);
            auto answers = text ? answers_of(*text, note) : Result<std::vector<AgentMessage>>(Error("unreadable"));
            if (answers.ok()) {
                const bool held = std::string_view(name).starts_with(kHeldPrefix);
                // Orders are counted, not answers: a note with two answers adds 1, and a note with
                // leftovers alone adds 0. A held note adds nothing, as its order was answered by
                // the run that held it.
                if (!held && !answers->empty()) ++out.orders;
                for (auto& a : *answers)
                    if (!held) out.answers.push_back(std::move(a));
                if (still_in_use(note)) {
                    // Answered now, its leftovers wait for their process: kept for a later run, with no answer.
                    if (!held) {
                        OrderNote kept = std::move(note);
                        kept.answers.clear();
                        std::string rewritten;
                        wire::write_record(rewritten, kept);
                        (void)Shared::Entry::write_note(dir, std::string(kHeldPrefix) + name, rewritten);
                        (void)::unlinkat(dir, name.c_str(), 0);
                    }
                    // Skips the removal at the end of the loop, so a note that was already held
                    // stays as it is until its process has ended.
                    continue;
                }
                // Counts what was really removed: of three paths, one already gone, it adds 2.
                for (const auto& p : note.leftovers) out.leftovers += remove_leftover(p) ? 1 : 0;
            } else {
                ++out.unreadable;
                TARQ_WARN(kTarget, "removing a running order's note that cannot be read", {"note", name},
                          {"error", answers.error().chain_text()});
            }
        }
        (void)::unlinkat(dir, name.c_str(), 0);
    }
    return out;
}

owed::SharedAnswer open_order(const SessionContext& ctx,
                              std::function<std::vector<AgentMessage>(std::string_view reason)> interrupted) {
    // Without a RunningOrders in the context the order is not tracked, and the caller gets a null
    // answer to deal with.
    if (!ctx.orders) return nullptr;
    return ctx.orders->open(std::move(interrupted));
}

size_t RunningOrders::owed() const {
    std::lock_guard lock(shared_->mutex);
    size_t n = 0;
    // With three orders open, one owed nothing and one already claimed, the count is 1.
    for (const auto& [id, entry] : shared_->open) n += entry->interrupted && !entry->claimed.load() ? 1 : 0;
    return n;
}

}  // namespace tarq::run
