// Lock annotations for clang's -Wthread-safety analysis: which lock guards a
// member, which lock a function needs held or takes, and which types are locks.
// Under a compiler without the analysis they expand to nothing, so they cost
// nothing and change nothing; they only let clang check the rules they state.
//
//   SV_CAPABILITY(name)           the class is a lock ("mutex")
//   SV_SCOPED_CAPABILITY          the class holds a lock for its lifetime
//   SV_GUARDED_BY(lock)           the member is read and written only under lock
//   SV_PT_GUARDED_BY(lock)        what the member points to is guarded by lock
//   SV_ACQUIRED_BEFORE(...)       lock order: this lock is taken before those
//   SV_ACQUIRED_AFTER(...)        lock order: this lock is taken after those
//   SV_REQUIRES(...)              the caller holds these locks
//   SV_REQUIRES_SHARED(...)       the caller holds these locks at least shared
//   SV_EXCLUDES(...)              the caller does not hold these locks
//   SV_ACQUIRE(...), SV_RELEASE(...)
//                                 the function takes or lets go of these locks
//                                 (of the object itself when empty)
//   SV_TRY_ACQUIRE(result, ...)   takes them when it returns result
//   SV_ASSERT_CAPABILITY(lock)    returns only when the caller holds lock
//   SV_RETURN_CAPABILITY(lock)    the function returns a reference to lock
//   SV_NO_THREAD_SAFETY_ANALYSIS  the function is left out of the analysis;
//                                 every use says why next to it
#pragma once

#if defined(__clang__)
#define SV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define SV_THREAD_ANNOTATION(x)
#endif

#define SV_CAPABILITY(name) SV_THREAD_ANNOTATION(capability(name))
#define SV_SCOPED_CAPABILITY SV_THREAD_ANNOTATION(scoped_lockable)
#define SV_GUARDED_BY(lock) SV_THREAD_ANNOTATION(guarded_by(lock))
#define SV_PT_GUARDED_BY(lock) SV_THREAD_ANNOTATION(pt_guarded_by(lock))
#define SV_ACQUIRED_BEFORE(...) SV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define SV_ACQUIRED_AFTER(...) SV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define SV_REQUIRES(...) SV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define SV_REQUIRES_SHARED(...) SV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define SV_EXCLUDES(...) SV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define SV_ACQUIRE(...) SV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define SV_RELEASE(...) SV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define SV_TRY_ACQUIRE(...) SV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define SV_ASSERT_CAPABILITY(lock) SV_THREAD_ANNOTATION(assert_capability(lock))
#define SV_RETURN_CAPABILITY(lock) SV_THREAD_ANNOTATION(lock_returned(lock))
#define SV_NO_THREAD_SAFETY_ANALYSIS SV_THREAD_ANNOTATION(no_thread_safety_analysis)
