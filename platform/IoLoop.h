// The relay's I/O loops: threads that wait on many sockets at once, run timers and posted tasks, and
// call the sockets' owners when they are ready.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <queue>
#include <unordered_map>
#include <vector>

#include "Locks.h"

namespace platform {

class OsThread;

/// What a loop calls when a socket it watches is ready. Runs on the loop's thread.
class IoWatcher {
public:
    virtual ~IoWatcher() = default;
    /// events: IoLoop::Readable and/or IoLoop::Writable (a hang-up or error counts as both). Must not
    /// raise.
    virtual void OnReady(unsigned events) = 0;
};

// Ownership: a loop owns its epoll set, its wake event, its timers, its task queue and its thread; the
// thread exists only while the loop is held (Hold .. Release). It owns none of the sockets or watchers.
// Everything a loop serves is touched on the loop's thread only: its watchers and timers are called
// there, and other threads hand it work as tasks (QueueInLoop, RunInLoop, RunAndWait), so the loop's
// own state, and the state its watchers keep, need no lock of their own. Members that only the loop's
// thread may call assert it (the process ends with a message otherwise).
//
// Locks of a loop (outermost first): StateLock (its thread's start and end, the holders' count; the
// thread is joined with it held and never takes it) -> QueueLock (the task queue; nothing is called with
// it held). A caller waiting for its task holds neither.

/// One thread over one epoll set: all sockets of a loop are served in turn by its one thread, so a
/// busy loop serves many ready sockets per wake-up.
class IoLoop {
public:
    static constexpr unsigned Readable = 1, Writable = 2;
    using Task = std::function<void()>;
    /// Names a timer for Cancel; 0 names none.
    using TimerId = std::uint64_t;

    /// One of the process's loops, chosen by key (the same key, the same loop). Their number is fixed
    /// at first use: half the cores, one at least, eight at most.
    static IoLoop& For(std::uintptr_t key);
    /// How many loops the process has.
    static std::size_t Count();

    IoLoop(const IoLoop&) = delete;
    IoLoop& operator=(const IoLoop&) = delete;

    /// Keeps the loop's thread (starting it when there is none) until the matching Release. Any thread
    /// but the loop's own; raises Exception when the loop cannot start.
    void Hold() EXCLUDES(StateLock);
    /// Ends a Hold; the last one ends the loop's thread once its queued tasks have run. Any thread but
    /// the loop's own.
    void Release() EXCLUDES(StateLock);

    /// Watches fd for the given events on behalf of watcher (not owned); with no events the socket is
    /// known but left out of the epoll set. Raises Exception when the socket cannot be watched. The
    /// loop's thread only; whoever watches a socket keeps it open until Unwatch.
    void Watch(int fd, IoWatcher* watcher, unsigned events);
    /// Changes the events watched on fd; with none, the socket leaves the epoll set for the time, so
    /// that its hang-up does not report again and again. Nothing happens for a socket not watched. The
    /// loop's thread only.
    void Change(int fd, unsigned events);
    /// Stops watching fd: no call for it follows, even one already fetched from the kernel. The
    /// loop's thread only.
    void Unwatch(int fd);

    /// Runs task on the loop's thread once ms milliseconds (steady clock) have passed, unless cancelled
    /// first. The loop's thread only.
    TimerId RunAfter(std::int64_t ms, Task task);
    /// Cancels a timer that has not run yet; a timer that ran, or 0, is ignored. The loop's thread only.
    void Cancel(TimerId id);
    /// Timers waiting to run. The loop's thread only.
    std::size_t TimerCount() const;

    /// Queues task for the loop's thread, which runs it after the watchers of its current wake-up. A
    /// task queued while nobody holds the loop runs when the loop is next held. Any thread.
    void QueueInLoop(Task task) EXCLUDES(QueueLock);
    /// Runs task at once when called on the loop's thread, otherwise queues it.
    void RunInLoop(Task task);
    /// Runs task on the loop's thread and returns once it has run, raising what it raised. Any thread
    /// but the loop's own, while the caller holds the loop (a Hold of its own, or a socket it watches).
    void RunAndWait(const Task& task) EXCLUDES(StateLock, QueueLock);
    /// Whether the calling thread is the loop's.
    bool IsInLoopThread() const;
    /// Ends the process with a message when the calling thread is not the loop's: for what only the
    /// loop's thread may touch.
    void AssertInLoopThread() const;
    /// Ends the process with a message when called on the loop's thread: for calls that would wait
    /// for the loop itself.
    void AssertNotInLoopThread() const;

private:
    IoLoop();
    ~IoLoop() = default;  // the loops live as long as the process
    static int Run(void* self);
    void Loop();
    void Start() REQUIRES(StateLock);
    void Stop() REQUIRES(StateLock);
    void CloseDescriptors() REQUIRES(StateLock);
    void Wake();
    void RunTasks() EXCLUDES(QueueLock);
    void RunTimers();
    int NextTimeoutMs() const;
    friend struct LoopSet;

    MMutex StateLock ACQUIRED_BEFORE(QueueLock);
    OsThread* Thread GUARDED_BY(StateLock) = nullptr;
    std::size_t Holders GUARDED_BY(StateLock) = 0;
    int EpollFd = -1;  // written under StateLock while no thread runs; read by the thread
    int WakeFd = -1;

    MMutex QueueLock;
    std::vector<Task> Tasks GUARDED_BY(QueueLock);
    bool Started GUARDED_BY(QueueLock) = false;  // a thread runs that will see what is queued

    // The loop's thread's own from here on: the watched sockets, told apart from earlier ones on the
    // same number, and the timers.
    struct Entry {
        IoWatcher* Watcher;
        std::uint32_t Tag;  // tells an event for this entry from one for an earlier socket on the same fd
        bool InSet;         // false while no event is wanted
    };
    std::unordered_map<int, Entry> Watchers;
    std::uint32_t NextTag = 1;
    struct Due {
        std::int64_t AtMs;
        TimerId Id;
        bool operator>(const Due& other) const { return AtMs != other.AtMs ? AtMs > other.AtMs : Id > other.Id; }
    };
    std::priority_queue<Due, std::vector<Due>, std::greater<Due>> Deadlines;  // may hold cancelled ones
    std::unordered_map<TimerId, Task> Timers;                                // the live ones
    TimerId NextTimer = 1;
    bool Quit = false;
};

}  // namespace platform
