// The program's locks and their scoped holders.
//
// Lock order of the whole program, complete (outermost first; a thread holding one lock takes only
// locks further down the list). Clang checks what each lock guards, and the order where both locks are
// in one scope (ACQUIRED_BEFORE), with -Wthread-safety(-beta) in the clang-tsa preset:
//   1. the rule registry's CCritSection (held only while a rule is looked up or the list replaced)
//   2. a ThreadManager's lock (the thread that drives a pair lists and stops its endpoints' workers; a
//      loop's worker takes it alone, to report its end)
//   3. an I/O loop's StateLock (its thread's start and end; the loop's thread never takes it)
//   4. the clock's listeners' lock (held while the listeners are told, which queue loop tasks)
//   5. an I/O loop's QueueLock (the task queue; nothing is called with it held)
//   6. one endpoint's BufferLock (on the pair's loop, or a reader outside it; never two at once)
//   7. ReLog.Lock, the journal's: nothing is taken while it is held
// Leaf locks, under which nothing else is taken: a rule's StatusLock, an OS thread's StateLock, the
// resolver's queue lock, the service's journal writer's lock.
// A relayed chunk takes only 6 and 7: everything else it touches belongs to its pair's loop thread, and
// nothing waits for a loop while holding a lock.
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

/// Waits on a condition with an MMutex held by the caller (the wait lets it go meanwhile). ready is
/// called with m held; the analysis cannot tie the caller's lock to m inside, so the body is not
/// checked (the callers are: REQUIRES(m)).
class MCondition {
public:
    /// Waits until ready() holds; m is held on entry and on return.
    template <class Ready>
    void Wait(MMutex& m, Ready ready) REQUIRES(m) NO_THREAD_SAFETY_ANALYSIS {
        while (!ready()) Cv.wait(m);
    }
    /// As Wait, but gives up after ms milliseconds; returns ready()'s last value.
    template <class Ready>
    bool WaitFor(MMutex& m, long ms, Ready ready) REQUIRES(m) NO_THREAD_SAFETY_ANALYSIS {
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
