#include "logging/logbuf.hpp"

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
        Entry entry{std::string(line.substr(0, utf8::char_boundary(line, kMaxRingLineBytes))), now};
        if (entry.line.size() < line.size()) entry.line += logging::cut_note("line ", entry.line.size(), line.size());
        std::lock_guard lock(mutex_);
        while (!entries_.empty() &&
               (entries_.size() >= kRingCapacity || bytes_ + bytes_of(entry) > kRingByteCapacity)) {
            bytes_ -= bytes_of(entries_.front());
            entries_.pop_front();
        }
        bytes_ += bytes_of(entry);
        entries_.push_back(std::move(entry));
    }
}

size_t LogRing::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

std::vector<std::string> LogRing::snapshot(std::optional<Timestamp> since) const {
    std::vector<std::string> out;
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_)
        if (!since || e.stored > *since) out.push_back(logging::format_time_offset(e.stored) + " " + e.line);
    return out;
}

std::vector<LogRing::Entry> LogRing::entries() const {
    std::lock_guard lock(mutex_);
    return {entries_.begin(), entries_.end()};
}

LogRing& log_ring() {
    static LogRing ring;
    return ring;
}

}  // namespace tarq::logbuf
