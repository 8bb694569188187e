// The relay's I/O loops over epoll.
#include "IoLoop.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sys/epoll.h>
#include <thread>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

#include "Exception.h"
#include "Thread.h"

namespace platform {

namespace {

std::uint32_t EpollEvents(unsigned events) {
    return (events & IoLoop::Readable ? EPOLLIN | EPOLLRDHUP : 0u) | (events & IoLoop::Writable ? EPOLLOUT : 0u);
}

constexpr std::uint64_t StopMark = ~std::uint64_t{0};

}  // namespace

// The process's loops: as many as half the cores (at least one, at most eight). The objects are never
// freed, so that a pair stopped late in the process's end may still remove its sockets; a loop's
// thread and descriptors exist only while it watches a socket, and are ended at the process's exit.
struct LoopSet {
    std::mutex Lock;
    std::vector<IoLoop*> Loops;

    static LoopSet& Get() {
        static LoopSet* set = new LoopSet;
        return *set;
    }
    static void StopAll() {
        LoopSet& set = Get();
        std::lock_guard<std::mutex> lock(set.Lock);
        for (IoLoop* loop : set.Loops) {
            std::lock_guard<std::mutex> state(loop->StateLock);
            loop->Stop();
        }
    }
};

IoLoop& IoLoop::For(std::uintptr_t key) {
    LoopSet& set = LoopSet::Get();
    std::lock_guard<std::mutex> lock(set.Lock);
    if (set.Loops.empty()) {
        unsigned cores = std::thread::hardware_concurrency();
        std::size_t count = std::clamp<std::size_t>(cores / 2, 1, 8);
        for (std::size_t i = 0; i < count; ++i) set.Loops.push_back(new IoLoop);
        std::atexit(&LoopSet::StopAll);
    }
    // Pointers as keys: their low bits carry no spread.
    std::uintptr_t spread = (key >> 4) * 0x9E3779B97F4A7C15ull;
    return *set.Loops[(spread >> 32) % set.Loops.size()];
}

IoLoop::IoLoop() = default;

// Called with StateLock held.
void IoLoop::Start() {
    EpollFd = ::epoll_create1(EPOLL_CLOEXEC);
    StopFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = StopMark;
    // The thread's start needs a descriptor of its own and raises when none is left: whatever way the
    // start fails, the descriptors made so far are closed, or every failed start would leak two.
    try {
        if (EpollFd >= 0 && StopFd >= 0 && ::epoll_ctl(EpollFd, EPOLL_CTL_ADD, StopFd, &ev) == 0)
            Thread = OsThread::Start(&IoLoop::Run, this, false);
    } catch (...) {
        Thread = nullptr;
    }
    if (!Thread) {
        CloseDescriptors();
        throw Exception("Could not start an I/O loop");
    }
}

// Called with StateLock held, while no socket is watched.
void IoLoop::Stop() {
    if (!Thread) return;
    std::uint64_t one = 1;
    ssize_t r;
    do {
        r = ::write(StopFd, &one, sizeof one);
    } while (r < 0 && errno == EINTR);
    Thread->WaitFor(-1);
    delete Thread;
    Thread = nullptr;
    CloseDescriptors();
}

void IoLoop::CloseDescriptors() {
    std::lock_guard<std::mutex> lock(RegistryLock);
    if (EpollFd >= 0) ::close(EpollFd);
    if (StopFd >= 0) ::close(StopFd);
    EpollFd = StopFd = -1;
}

int IoLoop::Run(void* self) {
    static_cast<IoLoop*>(self)->Loop();
    return 0;
}

void IoLoop::Loop() {
    epoll_event events[64];
    for (;;) {
        int n = ::epoll_wait(EpollFd, events, 64, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        bool stop = false;
        for (int i = 0; i < n; ++i) {
            const std::uint64_t data = events[i].data.u64;
            if (data == StopMark) {
                stop = true;
                continue;
            }
            const int fd = static_cast<int>(data & 0xFFFFFFFFu);
            const auto tag = static_cast<std::uint32_t>(data >> 32);
            unsigned ready = 0;
            if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) ready |= Readable;
            if (events[i].events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) ready |= Writable;
            std::lock_guard<std::mutex> dispatch(DispatchLock);
            IoWatcher* watcher = nullptr;
            {
                std::lock_guard<std::mutex> lock(RegistryLock);
                auto it = Watchers.find(fd);
                // An event fetched before its socket was removed (and the number perhaps reused) is dropped.
                if (it != Watchers.end() && it->second.Tag == tag) watcher = it->second.Watcher;
            }
            if (watcher) watcher->OnReady(ready);
        }
        if (stop) break;
    }
}

void IoLoop::Add(int fd, IoWatcher* watcher, unsigned events) {
    std::lock_guard<std::mutex> state(StateLock);
    if (!Thread) Start();
    std::lock_guard<std::mutex> lock(RegistryLock);
    Entry entry{watcher, NextTag++, false};
    if (events != 0) {
        epoll_event ev{};
        ev.events = EpollEvents(events);
        ev.data.u64 = (static_cast<std::uint64_t>(entry.Tag) << 32) | static_cast<std::uint32_t>(fd);
        if (::epoll_ctl(EpollFd, EPOLL_CTL_ADD, fd, &ev) != 0) throw Exception("Could not watch a socket");
        entry.InSet = true;
    }
    Watchers[fd] = entry;
}

void IoLoop::Change(int fd, unsigned events) {
    std::lock_guard<std::mutex> lock(RegistryLock);
    auto it = Watchers.find(fd);
    if (it == Watchers.end()) return;
    Entry& entry = it->second;
    if (events == 0) {
        if (entry.InSet) ::epoll_ctl(EpollFd, EPOLL_CTL_DEL, fd, nullptr);
        entry.InSet = false;
        return;
    }
    epoll_event ev{};
    ev.events = EpollEvents(events);
    ev.data.u64 = (static_cast<std::uint64_t>(entry.Tag) << 32) | static_cast<std::uint32_t>(fd);
    ::epoll_ctl(EpollFd, entry.InSet ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
    entry.InSet = true;
}

void IoLoop::Remove(int fd) {
    std::lock_guard<std::mutex> state(StateLock);
    {
        std::lock_guard<std::mutex> lock(RegistryLock);
        auto it = Watchers.find(fd);
        if (it == Watchers.end()) return;
        if (it->second.InSet) ::epoll_ctl(EpollFd, EPOLL_CTL_DEL, fd, nullptr);
        Watchers.erase(it);
    }
    {
        // A call for fd that the loop has begun ends before we go on: it holds the dispatch lock.
        std::lock_guard<std::mutex> wait(DispatchLock);
    }
    // A loop without sockets ends its thread, so that an idle relay keeps none.
    if (Watchers.empty()) Stop();
}

}  // namespace platform
