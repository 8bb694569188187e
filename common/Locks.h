// Recursive process-local locks and their scoped holders.
//
// Lock order of the whole program (outermost first):
//   endpoint link guard (shared) -> one endpoint BufferLock -> one endpoint IO guard -> ReLog.Lock
// The registry's CCritSection is never held together with an endpoint lock, and nothing is
// taken while ReLog.Lock is held: the journal lock is the innermost one.
#pragma once

#include <mutex>

#include "ThreadSafety.h"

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
