// The worker thread registry: starts an object's threads, reaps finished ones, ends them all.
#pragma once

#include <chrono>
#include <cstdint>

#include "Locks.h"
#include "MThread.h"
#include "ObjectFactoryT.h"

/// The exit code of a thread that StopAll had to end by force.
constexpr int ForcedExitCode = 222;
/// How long StopAll waits for each thread before it ends it by force.
constexpr int StopWaitMs = 100;

/// The threads one object runs for itself. Used by the thread that owns that object; a listed thread
/// never calls StopAll or destroys its own registry.
class ThreadManager {
public:
    ThreadManager();
    /// Ends every listed thread as StopAll does, without taking the lock.
    ~ThreadManager() NO_THREAD_SAFETY_ANALYSIS;  // no other thread uses the registry by then
    ThreadManager(const ThreadManager&) = delete;
    ThreadManager& operator=(const ThreadManager&) = delete;

    /// Reaps finished records, then starts entry(owner) on a new thread (held until resumed when
    /// startSuspended) and lists it. Returns the thread's handle, null when it could not be created.
    /// With wake, the thread's cancel token uses that event (which must outlive the thread).
    platform::OsThread* StartThread(void* owner, int (*entry)(void*), bool startSuspended,
                                    platform::WakeEvent* wake = nullptr);
    /// Lists a worker that runs on loop rather than on a thread of its own, and queues entry(owner) there.
    /// The worker reports its end with EndOnLoop; until then the record stays. Returns the record.
    MThread* StartOnLoop(void* owner, int (*entry)(void*), platform::IoLoop& loop);
    /// A loop's worker of owner has ended: with exitCode, by force (in the middle of its work) or not.
    /// Called on the worker's loop.
    void EndOnLoop(void* owner, int exitCode, bool forced);
    /// Closes the handles of finished threads and drops their records.
    void ReapFinished();
    /// Ends every listed thread: waits up to StopWaitMs for each, then ends it by force (its blocking
    /// waits are cancelled and it is joined; exit code ForcedExitCode), and empties the list. A loop's
    /// worker is stopped by its owner first; its record only gives its exit code here.
    void StopAll();
    /// As StopAll, but every thread is waited for only until deadline (and never longer than
    /// StopWaitMs): owners that were all told to stop at once share one wait instead of one each.
    void StopAllBy(std::chrono::steady_clock::time_point deadline);

    MCriticalSection Lock;
    ObjectFactoryT<MThread, MThread*, MThread**> Records GUARDED_BY(Lock);
    /// Threads StopAll has ended by force so far.
    std::uint32_t ForcedEnds = 0;
    /// Exit code of the thread most recently waited for (-1 before any).
    int LastExitCode = -1;

private:
    void ReapFinishedLocked() REQUIRES(Lock);
    /// Reaps the finished records and appends one for owner and entry; null when the list cannot grow.
    MThread* AddRecordLocked(void* owner, int (*entry)(void*)) REQUIRES(Lock);
    void EndThread(MThread& record, int waitMs = StopWaitMs);
    static int ThreadStart(void* record);
};
