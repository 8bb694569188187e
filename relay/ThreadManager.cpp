// The worker thread registry.
#include "ThreadManager.h"

#include <algorithm>

#include "IoLoop.h"

ThreadManager::ThreadManager() = default;

ThreadManager::~ThreadManager() {
    while (Records.Count() > 0) {
        MThread* record = Records.At(0);
        EndThread(*record);
        Records.Remove(record);
    }
    Records.Clear();
}

int ThreadManager::ThreadStart(void* argument) {
    auto* record = static_cast<MThread*>(argument);
    int code = record->Entry(record->Owner);
    record->Finished.store(true, std::memory_order_release);
    return code;
}

MThread* ThreadManager::AddRecordLocked(void* owner, int (*entry)(void*)) {
    ReapFinishedLocked();
    const std::int32_t n = Records.Count();
    if (!Records.SetCount(n + 1)) return nullptr;
    MThread* record = Records.At(n);
    record->Owner = owner;
    record->Entry = entry;
    record->Finished.store(false);
    return record;
}

platform::OsThread* ThreadManager::StartThread(void* owner, int (*entry)(void*), bool startSuspended,
                                              platform::WakeEvent* wake) {
    MAutoLock lock(Lock);
    MThread* record = AddRecordLocked(owner, entry);
    if (!record) return nullptr;
    record->StartSuspended = startSuspended;
    try {
        record->Handle.reset(platform::OsThread::Start(&ThreadManager::ThreadStart, record, startSuspended, wake));
    } catch (...) {
        record->Handle.reset();  // no descriptor for the thread's token: creation failed
    }
    if (record->Handle) record->ThreadId = record->Handle->Id();
    return record->Handle.get();
}

MThread* ThreadManager::StartOnLoop(void* owner, int (*entry)(void*), platform::IoLoop& loop) {
    MAutoLock lock(Lock);
    MThread* record = AddRecordLocked(owner, entry);
    if (!record) return nullptr;
    record->Loop = &loop;
    loop.QueueInLoop([owner, entry] { entry(owner); });
    return record;
}

void ThreadManager::EndOnLoop(void* owner, int exitCode, bool forced) {
    MAutoLock lock(Lock);
    for (std::int32_t i = 0; i < Records.Count(); ++i) {
        MThread* record = Records.At(i);
        if (record->Loop == nullptr || record->Owner != owner || record->Finished.load()) continue;
        record->ExitCode = exitCode;
        record->Forced = forced;
        record->Finished.store(true, std::memory_order_release);
    }
}

void ThreadManager::ReapFinished() {
    MAutoLock lock(Lock);
    ReapFinishedLocked();
}

void ThreadManager::ReapFinishedLocked() {
    for (std::int32_t i = 0; i < Records.Count();) {
        MThread* record = Records.At(i);
        if (record->Finished.load(std::memory_order_acquire)) {
            EndThread(*record);  // the thread has left Entry: this join does not wait
            Records.Remove(record);
        } else {
            ++i;
        }
    }
}

void ThreadManager::StopAll() {
    MAutoLock lock(Lock);
    while (Records.Count() > 0) {
        MThread* record = Records.At(0);
        EndThread(*record);
        Records.Remove(record);
    }
}

void ThreadManager::StopAllBy(std::chrono::steady_clock::time_point deadline) {
    MAutoLock lock(Lock);
    while (Records.Count() > 0) {
        MThread* record = Records.At(0);
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        EndThread(*record, static_cast<int>(std::clamp<long long>(left, 0, StopWaitMs)));
        Records.Remove(record);
    }
}

void ThreadManager::EndThread(MThread& record, int waitMs) {
    if (record.Loop) {
        // A loop's worker has been stopped by its owner already; its record tells how it ended.
        if (record.Forced) ++ForcedEnds;
        LastExitCode = record.ExitCode;
        return;
    }
    if (!record.Handle) return;
    // A thread cannot be killed safely; instead every blocking wait of a worker watches its cancel
    // token, so a forced end makes it unwind (releasing its locks, closing its sockets) and leave.
    if (!record.Handle->WaitFor(waitMs)) {
        record.Handle->Terminate(ForcedExitCode);
        ++ForcedEnds;
    }
    record.ExitCode = record.Handle->ExitCode();
    LastExitCode = record.ExitCode;
    record.Handle.reset();
}
