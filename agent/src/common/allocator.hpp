// How the daemon's allocator gives memory back. glibc raises its mapping threshold each time a large block is freed
// (up to 32 MiB), so the next large messages are carved from the heaps instead, and one heap per thread keeps what
// they freed; a daemon that moved a few 20 MiB files holds hundreds of MiB while idle. A fixed threshold keeps large
// blocks mapped on their own (returned when freed), and the trim after large work hands back the rest. A burst of
// small work (thousands of scripts at once) leaves its freed blocks in pages that a few live ones pin: the blocking
// pool trims once it has been quiet after work (runtime.cpp).
//
//   allocator::tune_for_daemon();          // once, before the runtime's threads start
//   allocator::release_after_large_work(); // a large transfer ended: a trim is queued on the blocking pool
#pragma once

#include <cstddef>

namespace tarq::allocator {

// Blocks of at least this size are mapped on their own and unmapped when freed.
inline constexpr size_t kMapThresholdBytes = 256 * 1024;
// Free room at the top of a heap that it keeps rather than hands back at each free: a link that moves one chunk
// message after another frees a block of 64 KiB or more each time, and handing back the room each time (a page
// table change that interrupts every processor the daemon ran on) cost a busy link's transfers a third of their
// speed. What is kept goes back with the trim after large work.
inline constexpr size_t kKeptTopBytes = 4u << 20;
// Heaps the threads share: enough that the workers rarely contend, few enough that freed memory is found again.
inline constexpr int kMaxHeaps = 4;
// Work that moved at least this much asks for a trim when it ends.
inline constexpr size_t kTrimAfterBytes = 1024 * 1024;

// Sets the thresholds and the heap count; without effect on an allocator that has no such settings.
void tune_for_daemon();
// Returns the free pages the allocator holds to the system. Takes a few milliseconds on a large heap: never on an
// I/O thread.
void release_free_memory();
// Queues release_free_memory() on the blocking pool; calls while one is queued and not yet started add nothing.
void release_after_large_work();

}  // namespace tarq::allocator
