// How many threads the native loops may use: the CPUs this process may run
// on, or the number the user set in TIDEWELL_NUM_THREADS.
#pragma once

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

}  // namespace tidewell
