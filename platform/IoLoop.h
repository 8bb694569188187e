// The relay's I/O loops: threads that wait on many sockets at once and call their owners when ready.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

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

// Ownership: a loop owns its epoll set, its wake event, its task queue and its thread, which exist
// only while the loop is held (a socket added, or Hold); it owns none of the sockets or watchers.
// Whatever a loop serves is touched on the loop's thread only: its watchers are called there, and
// other threads hand work to it as tasks (RunInLoop, QueueInLoop, RunAndWait), so the loop's own state
// and the state its watchers keep need no lock of their own. Whoever adds a socket keeps it open until
// Remove has returned.
// A start that fails (out of descriptors, no thread) leaves nothing behind, and the next Add retries.
//
// Locks of a loop (outermost first): StateLock (starting and stopping the thread, which is joined
// with it held; the loop's thread never takes it) -> QueueLock (the task queue only; nothing is
// called with it held). A caller waiting for its task holds neither.

/// One thread over one epoll set: all sockets of one loop are served in turn by its one thread, so a
/// busy loop serves many ready sockets per wake-up. The thread runs only while the loop is held.
class IoLoop {
public:
    static constexpr unsigned Readable = 1, Writable = 2;
    using Task = std::function<void()>;

    /// One of the process's loops, chosen by key (the same key, the same loop); started on first use,
    /// told to stop and joined when the process exits.
    static IoLoop& For(std::uintptr_t key);

    IoLoop(const IoLoop&) = delete;
    IoLoop& operator=(const IoLoop&) = delete;

    /// Watches fd for the given events on behalf of watcher (not owned), starting the loop's thread
    /// when it is the first socket. Any thread but the loop's own; raises Exception when the loop
    /// cannot start or the socket cannot be watched.
    void Add(int fd, IoWatcher* watcher, unsigned events);
    /// Changes the events watched on fd; with none, the socket leaves the epoll set for the time, so
    /// that its hang-up does not report again and again. Nothing happens for a socket not added. Any
    /// thread (from another, it runs as a task and waits for it).
    void Change(int fd, unsigned events);
    /// Stops watching fd. Once it returns, no call for fd is under way and none will follow, so the
    /// watcher and the socket may go; the last socket's removal ends the loop's thread. Any thread but
    /// the loop's own.
    void Remove(int fd);

    /// Keeps the loop's thread (starting it when there is none) until the matching Release: for a
    /// caller that watches its socket from the loop's own thread (Watch, Unwatch). Any thread but the
    /// loop's own; raises Exception when the loop cannot start.
    void Hold();
    /// Ends a Hold; the last one ends the loop's thread. Any thread but the loop's own.
    void Release();
    /// Add and Remove as the loop's thread does them, for a holder of the loop: no waiting. Watch
    /// raises Exception when the socket cannot be watched. The loop's thread only.
    void Watch(int fd, IoWatcher* watcher, unsigned events);
    void Unwatch(int fd);

    /// Runs task on the loop's thread: at once when called there, otherwise queued.
    void RunInLoop(Task task);
    /// Queues task for the loop's thread, which runs it after the watchers of its current wake-up.
    /// Only while the loop is held: a loop nobody holds has no thread to run it.
    void QueueInLoop(Task task);
    /// Runs task on the loop's thread and returns once it has run, raising what it raised. A loop
    /// without a thread runs it on the caller's thread instead, with nothing else of the loop under
    /// way. Any thread; from the loop's own it runs at once.
    void RunAndWait(const Task& task);
    /// Whether the calling thread is the loop's (or runs a task for a loop without a thread).
    bool IsInLoopThread() const;
    /// Ends the process with a message when the calling thread is not the loop's: for what only the
    /// loop's thread may touch.
    void AssertInLoopThread() const;

private:
    IoLoop();
    ~IoLoop() = default;  // the loops live as long as the process
    static int Run(void* self);
    void Loop();
    void Start();
    void Stop();
    void CloseDescriptors();
    void Wake();
    void RunTasks();
    void ChangeHere(int fd, unsigned events);
    friend struct LoopSet;

    std::mutex StateLock;    // guards Thread, Holders and the descriptors' creation and closing
    OsThread* Thread = nullptr;
    std::size_t Holders = 0;  // sockets added and not yet removed, and other holds
    int EpollFd = -1;
    int WakeFd = -1;

    std::mutex QueueLock;  // guards Tasks
    std::vector<Task> Tasks;

    // The loop's thread's own: the watched sockets, told apart from earlier ones on the same number.
    struct Entry {
        IoWatcher* Watcher;
        std::uint32_t Tag;  // tells an event for this entry from one for an earlier socket on the same fd
        bool InSet;         // false while no event is wanted
    };
    std::unordered_map<int, Entry> Watchers;
    std::uint32_t NextTag = 1;
    bool Quit = false;
};

}  // namespace platform
