// The relay's I/O loops over epoll, with timers over the wait's time limit and a task queue woken
// through an eventfd.
#include "IoLoop.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <semaphore>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

#include "Clock.h"
#include "Exception.h"
#include "Thread.h"

namespace platform {

namespace {

std::uint32_t EpollEvents(unsigned events) {
    return (events & IoLoop::Readable ? EPOLLIN | EPOLLRDHUP : 0u) | (events & IoLoop::Writable ? EPOLLOUT : 0u);
}

constexpr std::uint64_t WakeMark = ~std::uint64_t{0};
constexpr int EventsPerWait = 256;

// The loop whose thread this is, if any.
thread_local const IoLoop* RunningLoop = nullptr;

[[noreturn]] void Fatal(const char* what) {
    std::fprintf(stderr, "IoLoop: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

}  // namespace

// The process's loops: as many as half the cores (at least one, at most eight), made once. The
// objects are never freed, so that a pair stopped late in the process's end may still reach its loop;
// a loop's thread and descriptors exist only while it is held, and are ended at the process's exit.
struct LoopSet {
    static const std::vector<IoLoop*>& Loops() {
        static const std::vector<IoLoop*>* loops = [] {
            unsigned cores = std::thread::hardware_concurrency();
            std::size_t count = std::clamp<std::size_t>(cores / 2, 1, 8);
            auto* made = new std::vector<IoLoop*>;
            for (std::size_t i = 0; i < count; ++i) made->push_back(new IoLoop);
            std::atexit(&LoopSet::StopAll);
            return made;
        }();
        return *loops;
    }
    static void StopAll() {
        for (IoLoop* loop : Loops()) {
            MMutexLock state(loop->StateLock);
            loop->Stop();
        }
    }
};

IoLoop& IoLoop::For(std::uintptr_t key) {
    const std::vector<IoLoop*>& loops = LoopSet::Loops();
    // Pointers as keys: their low bits carry no spread.
    std::uintptr_t spread = (key >> 4) * 0x9E3779B97F4A7C15ull;
    return *loops[(spread >> 32) % loops.size()];
}

std::size_t IoLoop::Count() { return LoopSet::Loops().size(); }

IoLoop::IoLoop() = default;

bool IoLoop::IsInLoopThread() const { return RunningLoop == this; }

void IoLoop::AssertInLoopThread() const {
    if (!IsInLoopThread()) Fatal("a loop's own state was touched from another thread");
}

void IoLoop::AssertNotInLoopThread() const {
    if (IsInLoopThread()) Fatal("a loop's thread waited for itself");
}

void IoLoop::Start() {
    EpollFd = ::epoll_create1(EPOLL_CLOEXEC);
    WakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = WakeMark;
    Quit = false;
    // Whatever way the start fails (out of descriptors, no thread), the descriptors made so far are
    // closed, or every failed start would leak two.
    try {
        if (EpollFd >= 0 && WakeFd >= 0 && ::epoll_ctl(EpollFd, EPOLL_CTL_ADD, WakeFd, &ev) == 0)
            Thread = OsThread::Start(&IoLoop::Run, this, false);
    } catch (...) {
        Thread = nullptr;
    }
    if (!Thread) {
        CloseDescriptors();
        throw Exception("Could not start an I/O loop");
    }
    MMutexLock queue(QueueLock);
    Started = true;
    if (!Tasks.empty()) Wake();  // queued while nobody held the loop
}

void IoLoop::Stop() {
    if (!Thread) return;
    QueueInLoop([this] { Quit = true; });
    Thread->WaitFor(-1);
    delete Thread;
    Thread = nullptr;
    {
        MMutexLock queue(QueueLock);
        Started = false;  // nobody writes to the wake descriptor from here on
    }
    CloseDescriptors();
    // The thread has ended: nothing else touches these now. Timers die with their loop's thread.
    Watchers.clear();
    Timers.clear();
    Deadlines = {};
}

void IoLoop::CloseDescriptors() {
    if (EpollFd >= 0) ::close(EpollFd);
    if (WakeFd >= 0) ::close(WakeFd);
    EpollFd = WakeFd = -1;
}

void IoLoop::Wake() {
    std::uint64_t one = 1;
    ssize_t r;
    do {
        r = ::write(WakeFd, &one, sizeof one);
    } while (r < 0 && errno == EINTR);
}

int IoLoop::Run(void* self) {
    static_cast<IoLoop*>(self)->Loop();
    return 0;
}

int IoLoop::NextTimeoutMs() const {
    if (Deadlines.empty()) return -1;
    const std::int64_t left = Deadlines.top().AtMs - SteadyMs();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<std::int64_t>(left, 24 * 3600 * 1000));
}

void IoLoop::Loop() {
    RunningLoop = this;
    epoll_event events[EventsPerWait];
    while (!Quit) {
        const int n = ::epoll_wait(EpollFd, events, EventsPerWait, NextTimeoutMs());
        if (n < 0) {
            if (errno == EINTR) continue;
            // Nothing the loop serves could go on, and every caller waiting for a task would wait for
            // ever: the process ends with the reason instead.
            char text[128];
            std::snprintf(text, sizeof text, "epoll_wait failed: %s", std::strerror(errno));
            Fatal(text);
        }
        for (int i = 0; i < n; ++i) {
            const std::uint64_t data = events[i].data.u64;
            if (data == WakeMark) {
                std::uint64_t count;
                while (::read(WakeFd, &count, sizeof count) < 0 && errno == EINTR) {
                }
                continue;
            }
            const int fd = static_cast<int>(data & 0xFFFFFFFFu);
            const auto tag = static_cast<std::uint32_t>(data >> 32);
            // An event fetched before its socket was unwatched (and the number perhaps reused) is
            // dropped: unwatching runs on this thread, between calls.
            auto it = Watchers.find(fd);
            if (it == Watchers.end() || it->second.Tag != tag) continue;
            unsigned ready = 0;
            if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) ready |= Readable;
            if (events[i].events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) ready |= Writable;
            it->second.Watcher->OnReady(ready);
        }
        RunTimers();
        RunTasks();
    }
    RunTasks();  // a task queued together with the end still runs
    RunningLoop = nullptr;
}

void IoLoop::RunTasks() {
    std::vector<Task> batch;
    {
        MMutexLock lock(QueueLock);
        batch.swap(Tasks);
    }
    for (Task& task : batch) task();
}

void IoLoop::RunTimers() {
    const std::int64_t now = SteadyMs();
    while (!Deadlines.empty() && Deadlines.top().AtMs <= now) {
        const TimerId id = Deadlines.top().Id;
        Deadlines.pop();
        auto it = Timers.find(id);
        if (it == Timers.end()) continue;  // cancelled
        Task task = std::move(it->second);
        Timers.erase(it);
        task();
    }
    // Cancelled timers stay in the heap until their time; a heap far larger than the live timers is
    // rebuilt, so that many short-lived timers cost no memory.
    if (Deadlines.size() > 64 && Deadlines.size() > 4 * Timers.size()) {
        std::vector<Due> live;
        live.reserve(Timers.size());
        while (!Deadlines.empty()) {
            if (Timers.count(Deadlines.top().Id)) live.push_back(Deadlines.top());
            Deadlines.pop();
        }
        Deadlines = decltype(Deadlines)(std::greater<Due>(), std::move(live));
    }
}

IoLoop::TimerId IoLoop::RunAfter(std::int64_t ms, Task task) {
    AssertInLoopThread();
    const TimerId id = NextTimer++;
    Timers.emplace(id, std::move(task));
    Deadlines.push(Due{SteadyMs() + std::max<std::int64_t>(ms, 0), id});
    return id;
}

void IoLoop::Cancel(TimerId id) {
    AssertInLoopThread();
    if (id != 0) Timers.erase(id);
}

std::size_t IoLoop::TimerCount() const {
    AssertInLoopThread();
    return Timers.size();
}

void IoLoop::QueueInLoop(Task task) {
    MMutexLock lock(QueueLock);
    const bool first = Tasks.empty();
    Tasks.push_back(std::move(task));
    // One wake-up per batch: the loop empties the whole queue when it wakes. Under the lock, so that
    // the wake descriptor is not closed meanwhile by a stop.
    if (first && Started) Wake();
}

void IoLoop::RunInLoop(Task task) {
    if (IsInLoopThread()) {
        task();
        return;
    }
    QueueInLoop(std::move(task));
}

void IoLoop::RunAndWait(const Task& task) {
    AssertNotInLoopThread();
    std::binary_semaphore done(0);
    std::exception_ptr failure;
    QueueInLoop([&] {
        try {
            task();
        } catch (...) {
            failure = std::current_exception();
        }
        done.release();
    });
    done.acquire();
    if (failure) std::rethrow_exception(failure);
}

void IoLoop::Watch(int fd, IoWatcher* watcher, unsigned events) {
    AssertInLoopThread();
    Entry entry{watcher, NextTag++, false};
    if (events != 0) {
        epoll_event ev{};
        ev.events = EpollEvents(events);
        ev.data.u64 = (static_cast<std::uint64_t>(entry.Tag) << 32) | static_cast<std::uint32_t>(fd);
        if (::epoll_ctl(EpollFd, EPOLL_CTL_ADD, fd, &ev) != 0)
            throw Exception("Could not watch a socket: " + std::string(std::strerror(errno)));
        entry.InSet = true;
    }
    Watchers[fd] = entry;
}

void IoLoop::Change(int fd, unsigned events) {
    AssertInLoopThread();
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
    if (::epoll_ctl(EpollFd, entry.InSet ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) == 0) entry.InSet = true;
}

void IoLoop::Unwatch(int fd) {
    AssertInLoopThread();
    auto it = Watchers.find(fd);
    if (it == Watchers.end()) return;
    if (it->second.InSet) ::epoll_ctl(EpollFd, EPOLL_CTL_DEL, fd, nullptr);
    Watchers.erase(it);
}

void IoLoop::Hold() {
    AssertNotInLoopThread();
    MMutexLock state(StateLock);
    if (!Thread) Start();
    ++Holders;
}

void IoLoop::Release() {
    AssertNotInLoopThread();
    MMutexLock state(StateLock);
    // A loop that nobody holds ends its thread, so that an idle relay keeps none.
    if (Holders > 0 && --Holders == 0) Stop();
}

}  // namespace platform
