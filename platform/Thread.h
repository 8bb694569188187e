// Worker threads: small-stack pthreads whose every blocking wait can be cancelled.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <pthread.h>

#include "Locks.h"
#include "WakeEvent.h"

struct pollfd;

namespace platform {

/// Thrown by a blocking platform operation on a thread that is being ended by force. It is not an
/// Exception on purpose: nothing but the thread's own start routine catches it.
struct ThreadCancelled {};

/// The cancel state of one thread: a flag and an event that wakes its blocking waits. Final once set.
/// The event is the token's own, or one its owner lends (so that one descriptor serves both).
class CancelToken {
public:
    explicit CancelToken(WakeEvent* shared = nullptr);
    CancelToken(const CancelToken&) = delete;
    CancelToken& operator=(const CancelToken&) = delete;
    /// Marks the thread cancelled and wakes its current wait. Any thread.
    void Cancel();
    /// Whether Cancel has been called.
    bool IsCancelled() const { return Flag.load(std::memory_order_acquire); }
    /// The event's descriptor, readable from the moment of Cancel on.
    int Fd() const { return Event->Fd(); }
    /// The event itself.
    WakeEvent& Wake() const { return *Event; }

private:
    std::atomic<bool> Flag{false};
    std::unique_ptr<WakeEvent> Own;  // null when the event is lent
    WakeEvent* Event;
};

/// The calling thread's cancel token; null on threads not started by OsThread (the main thread).
CancelToken* CurrentCancelToken();
/// Raises ThreadCancelled when the calling thread is being ended.
void ThrowIfCancelled();

/// poll() that also watches the calling thread's cancel token and retries on EINTR. Returns the
/// number of ready descriptors, 0 on time-out (timeoutMs -1: no limit). Raises ThreadCancelled.
int PollCancellable(pollfd* fds, int count, int timeoutMs);
/// Waits until event is signalled or timeoutMs passes, and drains it; true when signalled.
/// Raises ThreadCancelled.
bool WaitForWake(WakeEvent& event, int timeoutMs);
/// Sleeps for ms milliseconds; only cancellation ends it early (raising ThreadCancelled).
void SleepMs(int ms);

/// One operating-system thread running a routine with one untyped argument. The routine's result is
/// the exit code; a routine that unwinds with ThreadCancelled exits with the code given to Terminate.
class OsThread {
public:
    using Routine = int (*)(void*);

    /// Starts a thread (a small stack); a suspended one waits for Resume before it runs routine.
    /// Null when the thread could not be created. With wake, the thread's cancel token uses that event
    /// (which must outlive the thread) instead of a descriptor of its own.
    static OsThread* Start(Routine routine, void* argument, bool suspended, WakeEvent* wake = nullptr);
    /// Joins the thread; callers end it first (WaitFor or Terminate), so this does not wait long.
    ~OsThread();
    OsThread(const OsThread&) = delete;
    OsThread& operator=(const OsThread&) = delete;

    /// Lets a thread started suspended run its routine.
    void Resume();
    /// Waits at most timeoutMs for the thread's end; true when it has ended. Any thread but itself.
    bool WaitFor(int timeoutMs);
    /// Cancels every blocking wait of the thread so that it unwinds; its exit code becomes exitCode
    /// unless the routine returns first. Does not wait.
    void Cancel(int exitCode);
    /// Cancel, then waits for the thread's end.
    void Terminate(int exitCode);
    /// The exit code; meaningful once the thread has ended.
    int ExitCode() const;
    /// A process-unique number given at creation.
    std::uint32_t Id() const { return IdValue; }

private:
    OsThread(Routine routine, void* argument, bool suspended, WakeEvent* wake);
    static void* Trampoline(void* self);
    void Join();

    Routine RoutineValue;
    void* Argument;
    std::uint32_t IdValue;
    pthread_t Handle{};
    CancelToken Token;
    mutable MMutex StateLock;  // a leaf
    MCondition StateChanged;
    bool Resumed GUARDED_BY(StateLock);
    int ForcedCode GUARDED_BY(StateLock) = 0;  // the exit code of a thread ended by force
    bool Ended GUARDED_BY(StateLock) = false;
    bool Joined = false;  // the owner's alone
    int Code GUARDED_BY(StateLock) = 0;
};

}  // namespace platform
