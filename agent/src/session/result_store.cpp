/*
 * Holds results as JSON text in a deque sorted by age, moves them to a second table while a
 * session sends them, and mirrors both in a file. `keep` puts a result in, `take` hands out the
 * oldest and `sent` forgets it; one that comes back through `keep` is recognised by the hash of
 * its text and regains its party, and its first time if `take` had handed it out. One mutex guards
 * this state, and a writer thread turns raises of a generation counter into file rewrites. `load`
 * belongs before the first `keep`, and `expect_from_helper` before the helper's answer.
 */
#include "session/result_store.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <type_traits>
#include <unistd.h>
#include <vector>

#include "common/crashlog.hpp"
#include "common/fs_util.hpp"
#include "common/paths.hpp"
#include "logging/logging.hpp"
#include "session/format.hpp"
#include "session/log_target.hpp"
#include "tarq/utf8.hpp"
#include "tarq/wire/describe.hpp"
#include "tarq/wire/json.hpp"

namespace tarq::run {
namespace {

namespace am = agent_messages;
using WallClock = std::chrono::system_clock;

// The kinds kept, and the id each is known by in the log (empty where the kind has none).
template <class K>
constexpr bool kKept = std::is_same_v<K, am::ScriptResult> || std::is_same_v<K, am::InstallPackageResult> ||
                       std::is_same_v<K, am::UpdateResult> || std::is_same_v<K, am::UninstallAck> ||
                       std::is_same_v<K, am::PowerActionResult> || std::is_same_v<K, am::UserNotificationResult> ||
                       std::is_same_v<K, am::WakeOnLanResult> || std::is_same_v<K, am::PatchInstallResult> ||
                       std::is_same_v<K, am::FileTransferResult> || std::is_same_v<K, am::RemoteFsMkdirResult>;

// The id serves the log lines. A kind with no branch here, such as UninstallAck or
// PowerActionResult, gives an empty string.
std::string result_id(const AgentMessage& message) {
    return std::visit(
        [](const auto& k) -> std::string {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, am::ScriptResult>) return k.step_id;
            if constexpr (std::is_same_v<K, am::InstallPackageResult>) return k.job_id;
            if constexpr (std::is_same_v<K, am::UpdateResult>) return k.build_id;
            if constexpr (std::is_same_v<K, am::UserNotificationResult>) return k.command_id;
            if constexpr (std::is_same_v<K, am::WakeOnLanResult>) return k.target_device_id;
            if constexpr (std::is_same_v<K, am::PatchInstallResult>) return k.attempt_id;
            if constexpr (std::is_same_v<K, am::FileTransferResult>) return k.transfer_id.value_or(k.name);
            if constexpr (std::is_same_v<K, am::RemoteFsMkdirResult>) return k.path;
            return std::string();
        },
        message.kind);
}

// The kept kinds a helper session may send, and the session each names.
struct HelperResult {
    // Points into the message given to `helper_result`, so it is valid only while that message
    // lives.
    const std::string* session_id;
    HelperAnswer kind;
};
// A match does not yet mean that a helper sent the message: the daemon's own transfers have the
// same kinds. `admit_locked` and `sent` decide it by looking the session up in `helpers_`.
std::optional<HelperResult> helper_result(const AgentMessage& message) {
    if (const auto* r = message.get<AgentMessage::FileTransferResult>())
        return HelperResult{&r->session_id, HelperAnswer::file_transfer};
    if (const auto* r = message.get<AgentMessage::RemoteFsMkdirResult>())
        return HelperResult{&r->session_id, HelperAnswer::folder};
    return std::nullopt;
}

// Chooses the wording and the limit that `log_dropped` prints.
enum DropReason : int { kDroppedAge, kDroppedBytes, kDroppedShare };

// The file: each kept result's text, when it was kept (wall clock, so that an age outlives a restart) and its party.
struct KeptRecord {
    std::string message;
    uint64_t kept_at_ms = 0;  // milliseconds since 1970, UTC
    std::string party;
    static constexpr std::string_view wire_name = "KeptRecord";
    static constexpr auto wire_fields() {
        return std::tuple{wire::req("message", &KeptRecord::message), wire::req("kept_at_ms", &KeptRecord::kept_at_ms),
                          wire::def("party", &KeptRecord::party)};
    }
};
struct KeptFile {
    std::vector<KeptRecord> results;
    static constexpr std::string_view wire_name = "KeptFile";
    static constexpr auto wire_fields() { return std::tuple{wire::req("results", &KeptFile::results)}; }
};
// A file of 4 MiB of results holds their texts escaped once more; a larger one is not ours.
constexpr size_t kMaxKeptFileBytes = 6 * kKeptResultBytes;
// How long a flush waits for the writer.
constexpr auto kFlushDeadline = std::chrono::seconds(5);
constexpr std::string_view kDamagedSuffix = ".damaged";

// Has three outcomes: the text; nothing with `why` still empty, when there is no file; nothing
// with `why` filled, when the file is refused or cannot be read. `load` tells the last two apart
// by `why`, so it must be empty on entry.
std::optional<std::string> read_own_file(const std::filesystem::path& path, std::string& why) {
    // With O_NOFOLLOW a symbolic link at the path fails to open, and with O_NONBLOCK a FIFO there
    // opens at once instead of waiting for a writer; the regular-file check then refuses it.
    fs_util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno != ENOENT) why = Error::from_errno(errno).chain_text();
        return std::nullopt;
    }
    // The checks ask the open descriptor, not the path, so they hold for the very file that is
    // read below even if the path is replaced meanwhile.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "not a regular file";
        return std::nullopt;
    }
    // Mode 0600 passes; 0640 is refused, since 0640 & 0077 leaves 0040.
    if (st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0) {
        why = "not this account's private file";
        return std::nullopt;
    }
    // Tested before the read, so that a huge file is not pulled into memory; the bound is 6 times
    // 4 MiB, 24 MiB.
    if (static_cast<size_t>(st.st_size) > kMaxKeptFileBytes) {
        why = "larger than " + std::to_string(kMaxKeptFileBytes) + " bytes";
        return std::nullopt;
    }
    auto text = fs_util::read_all(fd.get());
    if (!text.ok()) {
        why = text.error().chain_text();
        return std::nullopt;
    }
    return std::move(text).value();
}

}  // namespace

std::filesystem::path kept_results_path() { return paths::rooted(paths::kConfigDir) / "kept-results.json"; }

ResultStore::Limits ResultStore::daemon_limits() {
    Limits limits;
    limits.age = clock::shortened_by_env(kKeptResultAgeEnv,
                                         std::chrono::duration_cast<std::chrono::milliseconds>(limits.age));
    return limits;
}

ResultStore::ResultStore(std::shared_ptr<clock::Clock> clock, Limits limits, std::optional<std::filesystem::path> file)
    : clock_(std::move(clock)), limits_(limits), file_(std::move(file)) {
    // Started in the body, when the mutex, the counters and the condition variables the thread
    // uses are already constructed. Without a file there is no thread, and `changed_locked`,
    // `flush` and `load` return at once.
    if (file_) writer_ = std::thread([this] { write_loop(); });
}

// The writer saves a change still pending before it returns, so destruction can last as long as a
// disk write.
ResultStore::~ResultStore() {
    if (!writer_.joinable()) return;
    {
        // Set under the mutex, so that the writer cannot miss it between testing its condition and
        // going to sleep.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    write_wanted_.notify_all();
    writer_.join();
}

bool ResultStore::keeps(const AgentMessage& message) {
    return std::visit([](const auto& k) { return kKept<std::decay_t<decltype(k)>>; }, message.kind);
}

// Needs the lock, and a call after each change to what `entries_` and `handed_` hold together, as
// that is what the file shows. Several calls before the writer wakes cost one rewrite.
void ResultStore::changed_locked() {
    if (!file_) return;
    ++generation_;
    write_wanted_.notify_one();
}

// The size is subtracted before the text is moved out, and both sums change together so that
// `bytes_` stays the total of `party_bytes_`. Erasing from the deque invalidates its iterators, so
// callers search again for the next entry.
void ResultStore::erase_at_locked(const std::deque<Entry>::iterator& at, std::vector<Dropped>& dropped, int reason) {
    bytes_ -= at->text.size();
    if (auto p = party_bytes_.find(at->party); p != party_bytes_.end()) {
        p->second -= at->text.size();
        if (p->second == 0) party_bytes_.erase(p);
    }
    dropped.push_back(Dropped{std::move(at->text), reason});
    entries_.erase(at);
}

// Relies on the deque's order: the first entry young enough ends the search. An age equal to the
// limit is already too old.
void ResultStore::expire_locked(clock::TimePoint now, std::vector<Dropped>& dropped) {
    while (!entries_.empty() && now - entries_.front().kept_at >= limits_.age)
        erase_at_locked(entries_.begin(), dropped, kDroppedAge);
}

// The new entry is counted first and the limits are enforced after, so it can be dropped itself.
// With a share of 256 KiB, a helper's answer of 300 KiB removes that session's older results one
// by one and then goes too.
void ResultStore::insert_locked(Entry entry, std::vector<Dropped>& dropped) {
    const std::string party = entry.party;
    const size_t size = entry.text.size();
    // Kept in order of age, so that the oldest are sent, and expire, first.
    auto at = std::upper_bound(entries_.begin(), entries_.end(), entry.kept_at,
                               [](clock::TimePoint t, const Entry& e) { return t < e.kept_at; });
    // An entry goes behind those with the same time. One that comes back takes its old place: with
    // times 10, 20 and 30 held, a returning 15 lands before 20.
    entries_.insert(at, std::move(entry));
    bytes_ += size;
    party_bytes_[party] += size;
    auto oldest_of = [this](const std::string& p) {
        return std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.party == p; });
    };
    // A helper session within its share, then everyone within the whole: the party that holds most gives way.
    while (!party.empty() && party_bytes_[party] > limits_.helper_session_bytes)
        erase_at_locked(oldest_of(party), dropped, kDroppedShare);
    // The party that gives way need not be the one that just added. With a bound of 4 MiB, the
    // daemon at 3.9 MiB and a helper session adding 0.2 MiB, the daemon's oldest results go. While
    // `bytes_` is above the limit some party holds bytes, so `oldest_of` finds an entry.
    while (bytes_ > limits_.bytes) {
        auto largest = std::max_element(party_bytes_.begin(), party_bytes_.end(),
                                        [](const auto& a, const auto& b) { return a.second < b.second; });
        erase_at_locked(oldest_of(largest->first), dropped, kDroppedBytes);
    }
}

// A lookup counts as use: it renews the session's place in the order by which `helper_session`
// evicts. `helper_clock_` is a plain counter, not a time. The pointer is good only under the lock.
ResultStore::HelperSession* ResultStore::helper_locked(const std::string& session_id) {
    auto it = helpers_.find(session_id);
    if (it == helpers_.end()) return nullptr;
    it->second.touched = ++helper_clock_;
    return &it->second;
}

// The order of the checks matters. A result that comes back is found in `handed_` or `passed_`
// first and returns without touching `owed`, because its request was counted off before; tested
// against `owed` first, it could be refused. From `handed_` it regains its time and party, from
// `passed_` only its party.
std::optional<ResultStore::Entry> ResultStore::admit_locked(const AgentMessage& message, std::string text, size_t fp) {
    const auto now = clock_->now();
    Entry entry{std::move(text), fp, now, {}};
    if (auto it = handed_.find(fp); it != handed_.end()) {
        entry.kept_at = it->second.kept_at;
        entry.party = std::move(it->second.party);
        handed_.erase(it);
        return entry;
    }
    if (auto it = passed_.find(fp); it != passed_.end()) {
        entry.party = std::move(it->second);
        passed_.erase(it);
        return entry;
    }
    const auto from_helper = helper_result(message);
    if (!from_helper) return entry;
    HelperSession* session = helper_locked(*from_helper->session_id);
    if (session == nullptr) return entry;  // no helper hosts its session: the daemon's own
    size_t& owed = session->owed[static_cast<size_t>(from_helper->kind)];
    // After two requests, `owed` goes 2, 1, 0 with the first two answers, and a third is refused;
    // `keep` then logs it.
    if (owed == 0) return std::nullopt;
    --owed;
    entry.party = *from_helper->session_id;
    return entry;
}

void ResultStore::keep(const AgentMessage& message) noexcept {
    // Called where a send fails, a queue's destructor among those places: nothing may escape.
    try {
        if (!keeps(message)) return;
        std::string text;
        (void)message.serialize(text);
        // Identifies the result when it comes back or is reported sent. Two results with equal
        // text share a fingerprint, which is why `handed_` and `passed_` are multimaps and give up
        // one entry at a time.
        const size_t fingerprint = std::hash<std::string>{}(text);
        const std::string kind(message.tag()), id = result_id(message);
        bool kept = false, refused = false;
        std::vector<Dropped> dropped;
        std::function<void()> wake;
        {
            std::lock_guard lock(mutex_);
            std::optional<Entry> entry = admit_locked(message, std::move(text), fingerprint);
            if (!entry) {
                refused = true;
            } else if (clock_->now() - entry->kept_at >= limits_.age || entry->text.size() > limits_.bytes) {
                // A text larger than the whole bound is turned away before insertion; inside, it
                // would first push out its party's other results and then fall itself.
                dropped.push_back(Dropped{std::move(entry->text), clock_->now() - entry->kept_at >= limits_.age
                                                                      ? kDroppedAge
                                                                      : kDroppedBytes});
            } else {
                insert_locked(std::move(*entry), dropped);
                kept = true;
                wake = wake_;
            }
            // A dropped result may just have left `handed_`, and with it the file's contents, so
            // this case needs a rewrite too. A refused one changed nothing.
            if (kept || !dropped.empty()) changed_locked();
        }
        if (kept) TARQ_DEBUG(kTarget, "kept a result for the next session", {"kind", kind}, {"id", id});
        if (refused) {
            const auto* session = helper_result(message)->session_id;
            TARQ_WARN(kTarget, "helper result not kept: it answers no request the daemon handed that helper",
                      {"kind", kind}, {"session_id", logging::display(*session)});
        }
        log_dropped(dropped, limits_);
        // Called on a copy after the lock is released, so that a wake that calls back into the
        // store does not deadlock. The copy can therefore still run just after a `detach`.
        if (wake) wake();
    } catch (...) {
        // `keep` is noexcept: an exception from the log call would end the process.
        try {
            TARQ_ERROR(kTarget, "a result could not be kept",
                       {"error", logging::display(crashlog::panic_payload_message(std::current_exception()))});
        } catch (...) {
            // Logging failed as well: the result is dropped, as a refused send always was.
        }
    }
}

std::optional<AgentMessage> ResultStore::take() {
    std::vector<Dropped> dropped;
    std::optional<AgentMessage> taken;
    {
        std::lock_guard lock(mutex_);
        expire_locked(clock_->now(), dropped);
        // Passes over texts that no longer parse, dropping each, until one can be handed out.
        while (!taken && !entries_.empty()) {
            Entry& front = entries_.front();
            auto message = AgentMessage::deserialize(front.text);
            const size_t size = front.text.size();
            // Results handed out do not count toward the limits; `insert_locked` counts them again
            // if they come back.
            bytes_ -= size;
            if (auto p = party_bytes_.find(front.party); p != party_bytes_.end()) {
                p->second -= size;
                if (p->second == 0) party_bytes_.erase(p);
            }
            if (message.ok()) {
                taken.emplace(std::move(message).value());
                handed_.emplace(front.fingerprint, std::move(front));
            } else {
                dropped.push_back(Dropped{std::move(front.text), kDroppedBytes});
            }
            entries_.pop_front();
        }
        // Handing a result out needs no rewrite, as the file lists `handed_` as well; only a drop
        // changes it.
        if (!dropped.empty()) changed_locked();
    }
    log_dropped(dropped, limits_);
    return taken;
}

void ResultStore::sent(const AgentMessage& message) {
    if (!keeps(message)) return;
    const auto from_helper = helper_result(message);
    {
        // A cheap way out for the common case, before the cost of serializing. The text is then
        // built without the lock, so the state may have changed and is looked up afresh below.
        std::lock_guard lock(mutex_);
        if (handed_.empty() && (!from_helper || !helpers_.contains(*from_helper->session_id))) return;
    }
    std::string text;
    (void)message.serialize(text);
    const size_t fingerprint = std::hash<std::string>{}(text);
    std::lock_guard lock(mutex_);
    if (auto it = handed_.find(fingerprint); it != handed_.end()) {
        handed_.erase(it);
        changed_locked();
        return;
    }
    if (!from_helper) return;
    HelperSession* session = helper_locked(*from_helper->session_id);
    if (session == nullptr) return;
    size_t& owed = session->owed[static_cast<size_t>(from_helper->kind)];
    if (owed == 0) return;
    --owed;
    // This answer went out without passing through the store. Its request is counted off, and its
    // party is remembered so that `keep` accepts it should it come back.
    passed_.emplace(fingerprint, *from_helper->session_id);
}

// Results handed to an earlier session are forgotten here, and the file is rewritten without them.
// Whatever that session failed to deliver must have come back through `keep` before this, or it is
// lost from the file and would return as new.
void ResultStore::attach(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
    if (!handed_.empty()) changed_locked();
    handed_.clear();
    passed_.clear();
}

void ResultStore::detach() {
    std::lock_guard lock(mutex_);
    wake_ = nullptr;
    if (!handed_.empty()) changed_locked();
    handed_.clear();
    passed_.clear();
}

void ResultStore::helper_session(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    if (helper_locked(session_id) != nullptr) return;
    // At the bound, the session unused for longest is forgotten along with what it owes; results
    // that name it later count as the daemon's own.
    if (helpers_.size() >= kMaxHelperSessions) {
        auto oldest = std::min_element(helpers_.begin(), helpers_.end(),
                                       [](const auto& a, const auto& b) { return a.second.touched < b.second.touched; });
        helpers_.erase(oldest);
    }
    helpers_[session_id].touched = ++helper_clock_;
}

void ResultStore::expect_from_helper(const std::string& session_id, HelperAnswer kind) {
    // Takes the mutex itself, so it must come before the lock below. The session could be evicted
    // between the two, hence the null check.
    helper_session(session_id);
    std::lock_guard lock(mutex_);
    if (HelperSession* session = helper_locked(session_id)) {
        size_t& owed = session->owed[static_cast<size_t>(kind)];
        if (owed < kMaxOwedPerHelperSession) ++owed;
    }
}

std::string ResultStore::file_text_locked() const {
    KeptFile file;
    const auto now = clock_->now();
    const auto wall = WallClock::now();
    auto record = [&](const Entry& e) {
        // Entries carry times of the store's clock, which mean nothing to a later run, so each age
        // is taken off the wall clock: at 12:00, a result kept 10 minutes ago is written as 11:50.
        const auto at = wall - std::chrono::duration_cast<WallClock::duration>(now - e.kept_at);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
        file.results.push_back(KeptRecord{e.text, ms > 0 ? static_cast<uint64_t>(ms) : 0, e.party});
    };
    // What is handed out and not yet sent stays: a crash before the session has sent it must not lose it.
    for (const auto& [fp, e] : handed_) record(e);
    for (const auto& e : entries_) record(e);
    // Empty text tells `write_loop` to remove the file.
    if (file.results.empty()) return {};
    std::string text;
    wire::write_record(text, file);
    return text;
}

void ResultStore::write_loop() {
    crashlog::set_thread_name("kept-results");
    std::unique_lock lock(mutex_);
    for (;;) {
        write_wanted_.wait(lock, [this] { return stopping_ || generation_ != written_; });
        if (generation_ == written_) return;  // stopping, and nothing left to write
        // Read under the same lock as the text, so the number describes exactly what is written.
        // If it is 5 and two changes arrive during the write, `written_` becomes 5, `generation_`
        // is 7, and the loop goes round again.
        const uint64_t generation = generation_;
        const std::string text = file_text_locked();
        // Released for the disk work, so that `keep` and `take` do not wait on it.
        lock.unlock();
        Status saved = Ok{};
        if (text.empty()) {
            if (::unlink(file_->c_str()) != 0 && errno != ENOENT) saved = Error::from_errno(errno);
        } else {
            saved = fs_util::replace_file_atomically(*file_, text);
        }
        if (!saved.ok())
            TARQ_WARN(kTarget, "could not write the kept results", {"path", *file_}, {"error", saved.error()});
        lock.lock();
        // Moves on after a failed save too; left behind, it would make the loop try again at once,
        // without a pause.
        written_ = generation;
        written_cv_.notify_all();
    }
}

// Waits for the changes made up to this call, not for later ones. It returns nothing, so the
// caller cannot tell a finished write from the deadline.
void ResultStore::flush() {
    if (!file_) return;
    std::unique_lock lock(mutex_);
    const uint64_t wanted = generation_;
    written_cv_.wait_for(lock, kFlushDeadline, [&] { return written_ >= wanted; });
}

// Results go in through `insert_locked`, so the file's order does not matter and the limits apply
// as to new ones. The count includes results dropped here for their age.
size_t ResultStore::load() {
    if (!file_) return 0;
    std::string why;
    auto text = read_own_file(*file_, why);
    Result<KeptFile> parsed = Error(why);
    if (text) {
        if (auto invalid = utf8::validation_error(*text)) {
            parsed = Error(*invalid);
        } else if (auto tree = wire::parse(*text); tree.ok()) {
            parsed = wire::Codec<KeptFile>::read(*tree);
        } else {
            parsed = std::move(tree).error();
        }
    }
    if (!parsed.ok()) {
        if (why.empty() && !text) return 0;  // no file: nothing was kept
        std::filesystem::path aside = *file_;
        aside += kDamagedSuffix;
        // Frees the path for the writer, and replaces the file set aside by an earlier failure.
        const bool moved = ::rename(file_->c_str(), aside.c_str()) == 0;
        TARQ_WARN(kTarget, "the kept results cannot be read; they are set aside", {"path", *file_},
                  {"error", parsed.error()}, {"moved_to", moved ? aside.string() : std::string("(not moved)")});
        return 0;
    }
    const auto now = clock_->now();
    const auto wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(WallClock::now().time_since_epoch());
    std::vector<Dropped> dropped;
    size_t read = 0;
    {
        std::lock_guard lock(mutex_);
        for (auto& r : parsed->results) {
            auto message = AgentMessage::deserialize(r.message);
            if (!message.ok() || !keeps(*message)) continue;
            // Serialized anew rather than taken as read, so that the text, and so its fingerprint,
            // matches what `keep` and `sent` compute from the message later.
            std::string text_of;
            (void)message->serialize(text_of);
            // A clock set back makes no result younger than when it was kept.
            const auto age = std::max(std::chrono::milliseconds(0),
                                      wall_ms - std::chrono::milliseconds(static_cast<int64_t>(r.kept_at_ms)));
            // The reverse of the step in `file_text_locked`: written as 10:00 and read at 12:00, a
            // result gets a time two hours before the store's present.
            Entry entry{std::move(text_of), 0, now - std::chrono::duration_cast<clock::Duration>(age),
                        std::move(r.party)};
            entry.fingerprint = std::hash<std::string>{}(entry.text);
            ++read;
            if (now - entry.kept_at >= limits_.age) {
                dropped.push_back(Dropped{std::move(entry.text), kDroppedAge});
                continue;
            }
            insert_locked(std::move(entry), dropped);
        }
        // Results that stay are in the file already, so only a drop calls for a rewrite.
        if (!dropped.empty()) changed_locked();
    }
    log_dropped(dropped, limits_);
    return read;
}

// Leaves out what is handed to a session and not yet sent; `bytes` and `bytes_of` do the same.
size_t ResultStore::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

size_t ResultStore::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

size_t ResultStore::bytes_of(const std::string& party) const {
    std::lock_guard lock(mutex_);
    auto it = party_bytes_.find(party);
    return it == party_bytes_.end() ? 0 : it->second;
}

// Parses each text again to find its kind and id, which entries do not store. Callers run it after
// releasing the mutex, so that parsing and logging hold up no other thread.
void ResultStore::log_dropped(const std::vector<Dropped>& dropped, const Limits& limits) {
    for (const auto& d : dropped) {
        auto message = AgentMessage::deserialize(d.text);
        const std::string kind = message.ok() ? std::string(message->tag()) : std::string("(unreadable)");
        const std::string id = message.ok() ? result_id(*message) : std::string();
        if (d.reason == kDroppedAge) {
            TARQ_WARN(kTarget, "kept result dropped: older than the age limit", {"kind", kind}, {"id", id},
                      {"limit", logging::display(duration_debug(limits.age))});
        } else if (d.reason == kDroppedShare) {
            TARQ_WARN(kTarget, "kept result dropped: past its helper session's share", {"kind", kind}, {"id", id},
                      {"limit_bytes", limits.helper_session_bytes});
        } else {
            TARQ_WARN(kTarget, "kept result dropped: past the byte limit", {"kind", kind}, {"id", id},
                      {"limit_bytes", limits.bytes});
        }
    }
}

}  // namespace tarq::run
