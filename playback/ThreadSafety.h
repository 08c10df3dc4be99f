#pragma once

#include <pthread.h>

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

// The render lock is taken by the real-time audio thread, so it lends that
// thread's priority to whoever holds it.
class CAPABILITY("mutex") PriorityInheritingMutex {
public:
    PriorityInheritingMutex()
    {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
        pthread_mutex_init(&mutex_, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    ~PriorityInheritingMutex() { pthread_mutex_destroy(&mutex_); }
    PriorityInheritingMutex(const PriorityInheritingMutex&) = delete;
    PriorityInheritingMutex& operator=(const PriorityInheritingMutex&) = delete;

    void lock() ACQUIRE() { pthread_mutex_lock(&mutex_); }
    void unlock() RELEASE() { pthread_mutex_unlock(&mutex_); }
    bool try_lock() TRY_ACQUIRE(true) { return pthread_mutex_trylock(&mutex_) == 0; }

private:
    pthread_mutex_t mutex_;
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
