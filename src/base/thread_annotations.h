// Clang thread-safety annotations. They compile to nothing elsewhere; the
// clang build of the suite checks them with -Wthread-safety.
#pragma once

#if defined(__clang__)
#define NERIO_TSA(x) __attribute__((x))
#else
#define NERIO_TSA(x)
#endif

#define CAPABILITY(x) NERIO_TSA(capability(x))
#define SCOPED_CAPABILITY NERIO_TSA(scoped_lockable)
#define GUARDED_BY(x) NERIO_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) NERIO_TSA(pt_guarded_by(x))
#define REQUIRES(...) NERIO_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) NERIO_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) NERIO_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) NERIO_TSA(acquired_after(__VA_ARGS__))
#define ACQUIRE(...) NERIO_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) NERIO_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) NERIO_TSA(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS NERIO_TSA(no_thread_safety_analysis)
