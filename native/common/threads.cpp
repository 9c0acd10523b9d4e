/*
 * Decides how many threads the native loops may use from two sources. One is the process's CPU
 * affinity, queried with a set sized at run time that grows until the kernel accepts it, with
 * hardware_concurrency as the fallback. The other is a thread count read strictly from the
 * environment, where a value that fails to parse reads as 0, the same as unset.
 */
#include "common/threads.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace tidewell {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// The set is sized at run time: the fixed cpu_set_t stops at 1024 CPUs and
// the kernel refuses a set smaller than its own (EINVAL), so the set doubles
// until it fits.
unsigned usable_cpus() {
#if defined(__linux__) && defined(CPU_ALLOC) && defined(CPU_COUNT_S)
    // Tries sets for 1024 up to 2^24 CPUs, doubling each time, so at most 15 attempts.
    for (std::size_t n = 1024; n <= (std::size_t{1} << 24); n *= 2) {
        cpu_set_t* set = CPU_ALLOC(n);
        if (set == nullptr) break;
        const std::size_t size = CPU_ALLOC_SIZE(n);
        const int got = sched_getaffinity(0, size, set);
        const int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
        // errno is saved before CPU_FREE, which could overwrite it.
        const int err = errno;
        CPU_FREE(set);
        if (count > 0) return static_cast<unsigned>(count);
        // Only EINVAL, meaning the set is smaller than the kernel's, justifies a larger try; any
        // other failure goes to the fallback.
        if (got == 0 || err != EINVAL) break;
    }
#endif
    const unsigned hw = std::thread::hardware_concurrency();
    return hw != 0 ? hw : 1;
}

bool parse_thread_count(const char* raw, unsigned& n) {
    n = 0;
    if (raw == nullptr) return true;
    std::size_t first = 0;
    std::size_t end = std::strlen(raw);
    while (first < end && is_blank(raw[first])) ++first;
    while (end > first && is_blank(raw[end - 1])) --end;
    unsigned long long value = 0;
    for (std::size_t i = first; i < end; ++i) {
        const char c = raw[i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > std::numeric_limits<unsigned>::max()) return false;
    }
    // Text that is empty after trimming stays 0 and is accepted; "0" or "00" is refused.
    if (first < end && value == 0) return false;
    n = static_cast<unsigned>(value);
    return true;
}

unsigned thread_setting_from_environment() {
    unsigned n = 0;
    return parse_thread_count(std::getenv(kThreadsVariable), n) ? n : 0;
}

}  // namespace tidewell
