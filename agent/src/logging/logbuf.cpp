#include "logging/logbuf.hpp"

#include <algorithm>

#include "logging/log_format.hpp"
#include "tarq/utf8.hpp"

namespace tarq::logbuf {

void LogRing::write(std::string_view bytes) {
    write(bytes, std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

void LogRing::write(std::string_view bytes, Timestamp now) {
    if (bytes.empty()) return;
    std::string decoded = utf8::decode_lossy(bytes);
    std::string_view rest = decoded;
    while (!rest.empty()) {
        auto lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) continue;
        std::string_view kept = line.substr(0, utf8::char_boundary(line, kMaxRingLineBytes));
        std::string cut;
        if (kept.size() < line.size()) {
            cut = std::string(kept) + logging::cut_note("line ", kept.size(), line.size());
            kept = cut;
        }
        std::lock_guard lock(mutex_);
        while (count_ > 0 && (count_ >= kRingCapacity || bytes_ + bytes_of(kept.size()) > kRingByteCapacity))
            drop_oldest();
        append(kept, now);
    }
}

void LogRing::drop_oldest() {
    const Slot& oldest = slot(0);
    text_start_ = (text_start_ + oldest.size) % text_.size();
    text_used_ -= oldest.size;
    bytes_ -= bytes_of(oldest.size);
    first_ = (first_ + 1) % slots_.size();
    --count_;
}

namespace {

// `buffer` as a circular buffer of `used` elements from `start`, grown to `capacity` and laid out from 0 again.
template <class T>
void grow(std::vector<T>& buffer, size_t& start, size_t used, size_t capacity) {
    std::vector<T> grown(capacity);
    for (size_t i = 0; i < used; ++i) grown[i] = buffer[(start + i) % buffer.size()];
    buffer = std::move(grown);
    start = 0;
}

// Room to grow from, and doubled up to the ring's bound: a few reallocations over a process's life.
constexpr size_t kFirstSlots = 64;
constexpr size_t kFirstTextBytes = 16 * 1024;

}  // namespace

void LogRing::append(std::string_view line, Timestamp stored) {
    if (count_ == slots_.size())
        grow(slots_, first_, count_, std::min(kRingCapacity, std::max(kFirstSlots, 2 * slots_.size())));
    if (text_used_ + line.size() > text_.size())
        grow(text_, text_start_, text_used_,
             std::min(kRingByteCapacity, std::max({kFirstTextBytes, 2 * text_.size(), text_used_ + line.size()})));
    const size_t at = (text_start_ + text_used_) % text_.size();
    const size_t before_end = std::min(line.size(), text_.size() - at);
    std::copy_n(line.data(), before_end, text_.begin() + static_cast<std::ptrdiff_t>(at));
    std::copy_n(line.data() + before_end, line.size() - before_end, text_.begin());
    text_used_ += line.size();
    slots_[(first_ + count_) % slots_.size()] = Slot{at, line.size(), stored};
    ++count_;
    bytes_ += bytes_of(line.size());
}

std::string LogRing::line_of(const Slot& s) const {
    std::string line(s.size, '\0');
    const size_t before_end = std::min(s.size, text_.size() - s.at);
    std::copy_n(text_.begin() + static_cast<std::ptrdiff_t>(s.at), before_end, line.begin());
    std::copy_n(text_.begin(), s.size - before_end, line.begin() + static_cast<std::ptrdiff_t>(before_end));
    return line;
}

size_t LogRing::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

std::vector<std::string> LogRing::snapshot(std::optional<Timestamp> since) const {
    std::vector<std::string> out;
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < count_; ++i) {
        const Slot& s = slot(i);
        if (!since || s.stored > *since) out.push_back(logging::format_time_offset(s.stored) + " " + line_of(s));
    }
    return out;
}

std::vector<LogRing::Entry> LogRing::entries() const {
    std::vector<Entry> out;
    std::lock_guard lock(mutex_);
    out.reserve(count_);
    for (size_t i = 0; i < count_; ++i) out.push_back(Entry{line_of(slot(i)), slot(i).stored});
    return out;
}

LogRing& log_ring() {
    static LogRing ring;
    return ring;
}

}  // namespace tarq::logbuf
