// Recursive process-local locks and their scoped holders.
//
// Lock order of the whole program (outermost first):
//   endpoint link guard (shared) -> one endpoint BufferLock -> one endpoint IO guard -> ReLog.Lock
// The registry's CCritSection is never held together with an endpoint lock, and nothing is
// taken while ReLog.Lock is held: the journal lock is the innermost one.
#pragma once

#include <mutex>

/// A recursive lock; serves the endpoints, the journal and the thread registry.
class MCriticalSection {
public:
    void Enter() { Mutex.lock(); }
    void Leave() { Mutex.unlock(); }
    bool TryEnter() { return Mutex.try_lock(); }

private:
    std::recursive_mutex Mutex;
};

/// Holds an MCriticalSection for its own lifetime. Always give it a name.
class [[nodiscard]] MAutoLock {
public:
    explicit MAutoLock(MCriticalSection& cs) : Cs(cs) { Cs.Enter(); }
    ~MAutoLock() { Cs.Leave(); }
    MAutoLock(const MAutoLock&) = delete;
    MAutoLock& operator=(const MAutoLock&) = delete;

private:
    MCriticalSection& Cs;
};

/// The rule registry's recursive lock.
class CCritSection {
public:
    void Enter() { Mutex.lock(); }
    void Leave() { Mutex.unlock(); }

private:
    std::recursive_mutex Mutex;
};

/// Holds a CCritSection for its own lifetime. Always give it a name.
class [[nodiscard]] CAutoLock {
public:
    explicit CAutoLock(CCritSection& cs) : Cs(cs) { Cs.Enter(); }
    ~CAutoLock() { Cs.Leave(); }
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;

private:
    CCritSection& Cs;
};
