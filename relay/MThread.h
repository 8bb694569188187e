// The record of one thread started through a ThreadManager.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "Thread.h"

/// One started thread. Created and owned by the registry's list; Finished is written by the thread.
struct MThread {
    std::unique_ptr<platform::OsThread> Handle;  // null when creation failed; reset = handle closed
    void* Owner = nullptr;                       // the argument handed to Entry
    std::uint32_t ThreadId = 0;
    int (*Entry)(void*) = nullptr;  // the thread's work; its result is the exit code
    bool StartSuspended = false;
    std::atomic<bool> Finished{false};  // set by the thread once Entry has returned
    int ExitCode = 0;                   // filled in when the thread has been waited for
};
