#include "common/allocator.hpp"

#include <atomic>

#include "common/runtime.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#elif defined(__APPLE__)
#include <malloc/malloc.h>
#endif

namespace tarq::allocator {

void tune_for_daemon() {
#if defined(__GLIBC__)
    // A fixed value also ends the threshold's growth after each large free.
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMapThresholdBytes));
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptTopBytes));
    ::mallopt(M_ARENA_MAX, kMaxHeaps);
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#elif defined(__APPLE__)
    ::malloc_zone_pressure_relief(nullptr, 0);
#endif
}

void release_after_large_work() {
    static std::atomic<bool> queued{false};
    if (queued.exchange(true)) return;
    runtime::detail::submit_blocking({
        .run =
            [] {
                // Cleared first: work that ends while this trim runs queues the next one.
                queued.store(false);
                release_free_memory();
            },
        .refuse = [](const Error&) { queued.store(false); },  // the next large work asks again
    });
}

}  // namespace tarq::allocator
