#pragma once

#include <condition_variable>
#include <mutex>

// What clang's thread-safety analysis checks: which lock guards which field, and which
// functions run with it held. Other compilers see plain code.
#if defined(__clang__)
#define VELMORAN_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define VELMORAN_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) VELMORAN_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY VELMORAN_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) VELMORAN_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) VELMORAN_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) VELMORAN_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VELMORAN_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VELMORAN_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VELMORAN_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))

namespace velmoran {

// A mutex the analysis knows.
class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

// Holds a Mutex while it lives, or until it lets it go; a wait lets it go meanwhile.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() RELEASE() {
        if (held_) mutex_.unlock();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void lock() ACQUIRE() {
        mutex_.lock();
        held_ = true;
    }
    void unlock() RELEASE() {
        mutex_.unlock();
        held_ = false;
    }

private:
    Mutex& mutex_;
    bool held_ = true;
};

// Waited on with the Mutex held, which the wait lets go until it is woken.
using ConditionVariable = std::condition_variable_any;

}  // namespace velmoran
