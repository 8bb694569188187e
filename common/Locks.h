// Recursive process-local locks and their scoped holders.
//
// Lock order of the whole program, complete (outermost first; a thread holding one lock takes only
// locks further down the list):
//   1. the rule registry's CCritSection (the supervisor's pass, the editor, the service's reload)
//   2. a relay endpoint's ThreadManager lock (held by the thread that drives the pair while it joins
//      the endpoint's threads; those threads never take it)
//   3. an I/O loop's StateLock (held while the loop's thread starts or is joined, and while a task
//      runs on the caller's thread for a loop that has no thread; the loop's thread never takes it,
//      and nobody holds it while waiting for a task)
//   4. one endpoint's BufferLock (on the pair's loop thread, or a reader outside it; never two at once)
//   5. ReLog.Lock, the journal's: nothing is taken while it is held
// Leaf locks, under which nothing else is taken: an I/O loop's QueueLock, a rule's StatusLock, an
// OS thread's StateLock, the clock's list of waiters, the name look-up's list of abandoned look-ups.
// A relayed chunk takes only 4 and 5: everything else it touches belongs to its pair's loop thread.
// Clang checks the data each lock guards (-Wthread-safety, the clang-tsa preset).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "ThreadSafety.h"

/// A plain lock for short critical sections that call nothing while held (queues, status records,
/// registries). Not recursive. Works with std::condition_variable_any.
class CAPABILITY("mutex") MMutex {
public:
    void lock() ACQUIRE() { Mutex.lock(); }
    void unlock() RELEASE() { Mutex.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return Mutex.try_lock(); }

private:
    std::mutex Mutex;
};

/// Holds an MMutex for its own lifetime. Always give it a name.
class [[nodiscard]] SCOPED_CAPABILITY MMutexLock {
public:
    explicit MMutexLock(MMutex& m) ACQUIRE(m) : M(m) { M.lock(); }
    ~MMutexLock() RELEASE() { M.unlock(); }
    MMutexLock(const MMutexLock&) = delete;
    MMutexLock& operator=(const MMutexLock&) = delete;

private:
    MMutex& M;
};

/// Waits on a condition with an MMutex held by the caller (the wait lets it go meanwhile).
class MCondition {
public:
    /// Waits until ready() holds; m is held on entry and on return.
    template <class Ready>
    void Wait(MMutex& m, Ready ready) REQUIRES(m) {
        while (!ready()) Cv.wait(m);
    }
    /// As Wait, but gives up after ms milliseconds; returns ready()'s last value.
    template <class Ready>
    bool WaitFor(MMutex& m, long ms, Ready ready) REQUIRES(m) {
        return Cv.wait_for(m, std::chrono::milliseconds(ms), ready);
    }
    void NotifyAll() { Cv.notify_all(); }
    void NotifyOne() { Cv.notify_one(); }

private:
    std::condition_variable_any Cv;
};

/// A recursive lock; serves the endpoints, the journal and the thread registry. The annotations
/// treat it as a plain lock: code that would take it again while holding it is written as a
/// ...Locked variant that REQUIRES it instead, so that the checked order stays simple.
class CAPABILITY("mutex") MCriticalSection {
public:
    void Enter() ACQUIRE() { Mutex.lock(); }
    void Leave() RELEASE() { Mutex.unlock(); }
    bool TryEnter() TRY_ACQUIRE(true) { return Mutex.try_lock(); }

private:
    std::recursive_mutex Mutex;
};

/// Holds an MCriticalSection for its own lifetime. Always give it a name.
class [[nodiscard]] SCOPED_CAPABILITY MAutoLock {
public:
    explicit MAutoLock(MCriticalSection& cs) ACQUIRE(cs) : Cs(cs) { Cs.Enter(); }
    ~MAutoLock() RELEASE() { Cs.Leave(); }
    MAutoLock(const MAutoLock&) = delete;
    MAutoLock& operator=(const MAutoLock&) = delete;

private:
    MCriticalSection& Cs;
};

/// The rule registry's recursive lock.
class CAPABILITY("mutex") CCritSection {
public:
    void Enter() ACQUIRE() { Mutex.lock(); }
    void Leave() RELEASE() { Mutex.unlock(); }

private:
    std::recursive_mutex Mutex;
};

/// Holds a CCritSection for its own lifetime. Always give it a name.
class [[nodiscard]] SCOPED_CAPABILITY CAutoLock {
public:
    explicit CAutoLock(CCritSection& cs) ACQUIRE(cs) : Cs(cs) { Cs.Enter(); }
    ~CAutoLock() RELEASE() { Cs.Leave(); }
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;

private:
    CCritSection& Cs;
};
