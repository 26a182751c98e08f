// The in-memory ring of the process's most recent log lines, which the daemon serves to the server on request.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarq::logbuf {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

inline constexpr size_t kRingCapacity = 4000;
// The ring's bytes (each entry's line and its bookkeeping) stay within this whatever is logged, the oldest lines going
// first; a line longer than kMaxRingLineBytes is cut, so that a few MiB hold hundreds of the longest lines.
inline constexpr size_t kRingByteCapacity = 4u << 20;
inline constexpr size_t kMaxRingLineBytes = 20 * 1024;

class LogRing {
public:
    struct Entry {
        std::string line;  // without its line terminator
        Timestamp stored;
    };

    // Stores each non-empty line of `bytes` (lossy UTF-8; "\r\n" and "\n" end a line), dropping the oldest
    // entries beyond the capacity in lines or bytes.
    void write(std::string_view bytes);
    void write(std::string_view bytes, Timestamp now);

    // "<stored time> <line>" for each entry stored strictly after `since` (every entry without it), oldest first.
    std::vector<std::string> snapshot(std::optional<Timestamp> since) const;
    std::vector<Entry> entries() const;
    // What the entries hold, in the bytes the capacity counts.
    size_t bytes() const;

private:
    // A line's place in the text, which runs on past the text's end at its start.
    struct Slot {
        size_t at = 0;
        size_t size = 0;
        Timestamp stored;
    };
    static size_t bytes_of(size_t line_size) { return sizeof(Entry) + line_size; }
    // Lock held, for each of these.
    void drop_oldest();
    void append(std::string_view line, Timestamp stored);
    std::string line_of(const Slot& slot) const;
    const Slot& slot(size_t i) const { return slots_[(first_ + i) % slots_.size()]; }

    mutable std::mutex mutex_;
    // The lines' text and places in two circular buffers, each one block that grows to what the ring holds: lines
    // kept one by one would be scattered over the heap among whatever a burst of work allocated and freed with them,
    // and keep its pages from going back to the system.
    std::vector<Slot> slots_;
    size_t first_ = 0, count_ = 0;
    std::vector<char> text_;
    size_t text_start_ = 0, text_used_ = 0;
    size_t bytes_ = 0;
};

// The process-wide ring.
LogRing& log_ring();
inline void log_ring_write(std::string_view bytes) { log_ring().write(bytes); }
inline std::vector<std::string> log_ring_snapshot(std::optional<Timestamp> since) {
    return log_ring().snapshot(since);
}

}  // namespace tarq::logbuf
