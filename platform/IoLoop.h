// The relay's I/O loops: threads that wait on many sockets at once and call their owners when ready.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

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

// Ownership: a loop owns its epoll set, its stop event and its thread, which exist only while a
// socket is watched; it owns none of the sockets or watchers. Whoever adds a socket keeps it open
// until Remove has returned; from Add to Remove the loop's thread is the one that calls the watcher.
// A start that fails (out of descriptors, no thread) leaves nothing behind, and the next Add retries.

/// One thread over one epoll set. Sockets are added, changed and removed from any thread; calls for
/// one socket never overlap, and all sockets of one loop are served in turn by its one thread, so a
/// busy loop serves many ready sockets per wake-up. The thread runs only while a socket is watched.
/// Lock order: the dispatch lock is taken before any lock a watcher takes.
class IoLoop {
public:
    static constexpr unsigned Readable = 1, Writable = 2;

    /// One of the process's loops, chosen by key (the same key, the same loop); started on first use,
    /// told to stop and joined when the process exits.
    static IoLoop& For(std::uintptr_t key);

    IoLoop(const IoLoop&) = delete;
    IoLoop& operator=(const IoLoop&) = delete;

    /// Watches fd for the given events on behalf of watcher (not owned). Any thread.
    void Add(int fd, IoWatcher* watcher, unsigned events);
    /// Changes the events watched on fd; with none, the socket leaves the epoll set for the time, so
    /// that its hang-up does not report again and again. Any thread; nothing happens for a socket not
    /// added.
    void Change(int fd, unsigned events);
    /// Stops watching fd. Once it returns, no call for fd is under way and none will follow, so the
    /// watcher and the socket may go; the last socket's removal ends the loop's thread. Any thread but
    /// the loop's own.
    void Remove(int fd);

private:
    IoLoop();
    ~IoLoop() = default;  // the loops live as long as the process
    static int Run(void* self);
    void Loop();
    void Start();
    void Stop();
    void CloseDescriptors();
    friend struct LoopSet;

    std::mutex StateLock;  // taken first: guards starting and stopping the thread
    int EpollFd = -1;
    int StopFd = -1;
    std::mutex DispatchLock;  // held while a watcher is called; Remove takes it to wait for one
    std::mutex RegistryLock;  // guards Watchers and NextTag
    struct Entry {
        IoWatcher* Watcher;
        std::uint32_t Tag;  // tells an event for this entry from one for an earlier socket on the same fd
        bool InSet;         // false while no event is wanted
    };
    std::unordered_map<int, Entry> Watchers;
    std::uint32_t NextTag = 1;
    OsThread* Thread = nullptr;
};

}  // namespace platform
