// The record of one thread started through a ThreadManager.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "Thread.h"

namespace platform {
class IoLoop;
}

/// One started thread, or one worker that runs on an I/O loop instead of a thread of its own. Created
/// and owned by the registry's list; Finished is written by the thread (or the loop).
struct MThread {
    std::unique_ptr<platform::OsThread> Handle;  // null when creation failed, and for a loop's worker
    platform::IoLoop* Loop = nullptr;            // the loop a worker without a thread runs on
    void* Owner = nullptr;                       // the argument handed to Entry
    std::uint32_t ThreadId = 0;
    int (*Entry)(void*) = nullptr;  // the thread's work; its result is the exit code
    bool StartSuspended = false;
    std::atomic<bool> Finished{false};  // set by the thread once Entry has returned
    int ExitCode = 0;                   // filled in when the thread has been waited for (a loop's worker: when it ended)
    bool Forced = false;                // a loop's worker was ended in the middle of its work
};
