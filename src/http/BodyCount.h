#pragma once

#include <atomic>
#include <cstdint>

// How far one body has got, written by the thread that moves it and read by any
// other (a window that shows the progress) without a lock or a hand-off.
struct TBodyCount {
    std::atomic<std::int64_t> done{0};
    // -1 while the length is not known.
    std::atomic<std::int64_t> total{-1};

    void restart(std::int64_t length) {
        done.store(0, std::memory_order_relaxed);
        total.store(length, std::memory_order_relaxed);
    }
    void add(std::int64_t bytes) { done.fetch_add(bytes, std::memory_order_relaxed); }
};
