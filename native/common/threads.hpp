// How many threads the native loops may use: the CPUs this process may run
// on, or the number the user set in TIDEWELL_NUM_THREADS.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace tidewell {

inline constexpr const char* kThreadsVariable = "TIDEWELL_NUM_THREADS";

// The CPUs the calling thread may run on (its affinity mask), else the
// machine's hardware thread count; at least 1.
unsigned usable_cpus();

// Reads a thread count as TIDEWELL_NUM_THREADS holds it: a positive whole
// number, blanks around it allowed. Null, empty or blank gives 0 (unset).
// False where the text is anything else.
bool parse_thread_count(const char* raw, unsigned& n);

// The thread setting from the environment now: 0 where unset or unreadable
// (the module that owns the setting reports a bad value when it loads).
unsigned thread_setting_from_environment();

// Runs fn(k) for k in [0, n) on up to `threads` threads (the caller's one
// included); the first exception is rethrown after all have stopped.
template <typename Fn>
void run_parallel(std::size_t n, unsigned threads, Fn fn) {
    if (n == 0) return;  // (no thread to start: min(threads, n) - 1 would wrap around)
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_lock;
    auto work = [&] {
        try {
            for (std::size_t k; (k = next.fetch_add(1)) < n;) fn(k);
        } catch (...) {
            std::lock_guard<std::mutex> hold(failure_lock);
            if (!failure) failure = std::current_exception();
            next.store(n);
        }
    };
    std::vector<std::thread> pool;
    const std::size_t extra = threads > 1 ? std::min<std::size_t>(threads, n) - 1 : 0;
    for (std::size_t t = 0; t < extra; ++t) {
        try {
            pool.emplace_back(work);
        } catch (...) {
            break;  // fewer threads: the others take the rest
        }
    }
    work();
    for (auto& t : pool) t.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace tidewell
