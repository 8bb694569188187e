// Clang's thread-safety annotations: which lock guards which data, and which calls hold which lock.
// Clang checks them with -Wthread-safety (the clang-tsa preset builds the core that way with -Werror);
// other compilers see nothing.
#pragma once

#if defined(__clang__)
#define PL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PL_THREAD_ANNOTATION(x)
#endif

/// A type that is a lock.
#define CAPABILITY(x) PL_THREAD_ANNOTATION(capability(x))
/// A type that holds a lock for its own lifetime.
#define SCOPED_CAPABILITY PL_THREAD_ANNOTATION(scoped_lockable)
/// Data read and written only with the lock held.
#define GUARDED_BY(x) PL_THREAD_ANNOTATION(guarded_by(x))
/// Data pointed to, read and written only with the lock held.
#define PT_GUARDED_BY(x) PL_THREAD_ANNOTATION(pt_guarded_by(x))
/// Locks taken in this order: this one before the ones named.
#define ACQUIRED_BEFORE(...) PL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) PL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
/// The caller holds the lock.
#define REQUIRES(...) PL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
/// The call takes the lock and returns holding it.
#define ACQUIRE(...) PL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
/// The call releases a lock the caller held.
#define RELEASE(...) PL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
/// The call takes the lock when it returns true.
#define TRY_ACQUIRE(...) PL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
/// The caller must not hold the lock (the call takes it).
#define EXCLUDES(...) PL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
/// The function returns a reference to the lock.
#define RETURN_CAPABILITY(x) PL_THREAD_ANNOTATION(lock_returned(x))
/// A place the analysis cannot follow; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS PL_THREAD_ANNOTATION(no_thread_safety_analysis)
