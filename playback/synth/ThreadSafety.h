#pragma once

#include <mutex>

// Clang's thread-safety annotations, so `-Wthread-safety` can check what each
// lock guards. Other compilers see nothing.
#if defined(__clang__)
#define ONDRAPEL_TSA(x) __attribute__((x))
#else
#define ONDRAPEL_TSA(x)
#endif

#define CAPABILITY(x) ONDRAPEL_TSA(capability(x))
#define SCOPED_CAPABILITY ONDRAPEL_TSA(scoped_lockable)
#define GUARDED_BY(x) ONDRAPEL_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) ONDRAPEL_TSA(pt_guarded_by(x))
#define REQUIRES(...) ONDRAPEL_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) ONDRAPEL_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) ONDRAPEL_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ONDRAPEL_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ONDRAPEL_TSA(try_acquire_capability(__VA_ARGS__))

// A mutex the analysis can see. The render lock is one: the real-time audio
// thread only ever try-locks it and leaves its block silent when another
// thread holds it, so it never waits, and priority inheritance (which boosts
// a holder only while a higher-priority thread waits) would lend nothing.
class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    std::mutex mutex_;
};

// std::lock_guard, visible to the analysis.
template <typename Mutex>
class SCOPED_CAPABILITY ScopedLock {
public:
    explicit ScopedLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~ScopedLock() RELEASE() { mutex_.unlock(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    Mutex& mutex_;
};
