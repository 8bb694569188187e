// The relay's I/O loops over epoll, with a task queue woken through an eventfd.
#include "IoLoop.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <semaphore>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

#include "Exception.h"
#include "Thread.h"

namespace platform {

namespace {

std::uint32_t EpollEvents(unsigned events) {
    return (events & IoLoop::Readable ? EPOLLIN | EPOLLRDHUP : 0u) | (events & IoLoop::Writable ? EPOLLOUT : 0u);
}

constexpr std::uint64_t WakeMark = ~std::uint64_t{0};

// The loop whose tasks or watchers the calling thread runs, if any.
thread_local const IoLoop* RunningLoop = nullptr;

// Marks the calling thread as running a loop's work for its own lifetime.
struct InLoop {
    const IoLoop* Saved;
    explicit InLoop(const IoLoop* loop) : Saved(RunningLoop) { RunningLoop = loop; }
    ~InLoop() { RunningLoop = Saved; }
    InLoop(const InLoop&) = delete;
    InLoop& operator=(const InLoop&) = delete;
};

}  // namespace

// The process's loops: as many as half the cores (at least one, at most eight), made once. The
// objects are never freed, so that a pair stopped late in the process's end may still remove its
// sockets; a loop's thread and descriptors exist only while it watches a socket, and are ended at the
// process's exit.
struct LoopSet {
    static const std::vector<IoLoop*>& Loops() {
        // Never freed: StopAll, run at exit, still reads it.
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
            std::lock_guard<std::mutex> state(loop->StateLock);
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

IoLoop::IoLoop() = default;

bool IoLoop::IsInLoopThread() const { return RunningLoop == this; }

void IoLoop::AssertInLoopThread() const {
    if (IsInLoopThread()) return;
    std::fputs("IoLoop: a loop's own state was touched from another thread\n", stderr);
    std::abort();
}

// Called with StateLock held.
void IoLoop::Start() {
    EpollFd = ::epoll_create1(EPOLL_CLOEXEC);
    WakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = WakeMark;
    Quit = false;
    // The thread's start needs a descriptor of its own and raises when none is left: whatever way the
    // start fails, the descriptors made so far are closed, or every failed start would leak two.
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
}

// Called with StateLock held: the thread runs what is queued, ends, and is joined.
void IoLoop::Stop() {
    if (!Thread) return;
    QueueInLoop([this] { Quit = true; });
    Thread->WaitFor(-1);
    delete Thread;
    Thread = nullptr;
    CloseDescriptors();
    Watchers.clear();  // the thread has ended: nothing else touches them now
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

void IoLoop::Loop() {
    InLoop mark(this);
    epoll_event events[64];
    while (!Quit) {
        int n = ::epoll_wait(EpollFd, events, 64, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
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
            // An event fetched before its socket was removed (and the number perhaps reused) is
            // dropped: removal runs on this thread, between calls.
            auto it = Watchers.find(fd);
            if (it == Watchers.end() || it->second.Tag != tag) continue;
            unsigned ready = 0;
            if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) ready |= Readable;
            if (events[i].events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) ready |= Writable;
            it->second.Watcher->OnReady(ready);
        }
        RunTasks();
    }
    RunTasks();  // a task queued together with the end still runs
}

void IoLoop::RunTasks() {
    std::vector<Task> batch;
    {
        std::lock_guard<std::mutex> lock(QueueLock);
        batch.swap(Tasks);
    }
    for (Task& task : batch) task();
}

void IoLoop::QueueInLoop(Task task) {
    bool first;
    {
        std::lock_guard<std::mutex> lock(QueueLock);
        first = Tasks.empty();
        Tasks.push_back(std::move(task));
    }
    // One wake-up per batch: the loop empties the whole queue when it wakes.
    if (first) Wake();
}

void IoLoop::RunInLoop(Task task) {
    if (IsInLoopThread()) {
        task();
        return;
    }
    QueueInLoop(std::move(task));
}

void IoLoop::RunAndWait(const Task& task) {
    if (IsInLoopThread()) {
        task();
        return;
    }
    std::binary_semaphore done(0);
    std::exception_ptr failure;
    {
        std::lock_guard<std::mutex> state(StateLock);
        if (!Thread) {
            // Nothing of the loop runs, and nothing starts it while the lock is held.
            InLoop mark(this);
            task();
            return;
        }
        // Queued before the lock is let go: a stop that follows queues its end behind this task, so
        // the thread runs it before it ends.
        QueueInLoop([&] {
            try {
                task();
            } catch (...) {
                failure = std::current_exception();
            }
            done.release();
        });
    }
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
        if (::epoll_ctl(EpollFd, EPOLL_CTL_ADD, fd, &ev) != 0) throw Exception("Could not watch a socket");
        entry.InSet = true;
    }
    Watchers[fd] = entry;
}

void IoLoop::ChangeHere(int fd, unsigned events) {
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
    ::epoll_ctl(EpollFd, entry.InSet ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
    entry.InSet = true;
}

void IoLoop::Unwatch(int fd) {
    AssertInLoopThread();
    auto it = Watchers.find(fd);
    if (it == Watchers.end()) return;
    if (it->second.InSet) ::epoll_ctl(EpollFd, EPOLL_CTL_DEL, fd, nullptr);
    Watchers.erase(it);
}

void IoLoop::Hold() {
    std::lock_guard<std::mutex> state(StateLock);
    if (!Thread) Start();
    ++Holders;
}

void IoLoop::Release() {
    std::lock_guard<std::mutex> state(StateLock);
    // A loop that nobody holds ends its thread, so that an idle relay keeps none.
    if (Holders > 0 && --Holders == 0) Stop();
}

void IoLoop::Add(int fd, IoWatcher* watcher, unsigned events) {
    Hold();  // from here on the thread stays until this socket's Remove
    try {
        RunAndWait([&] { Watch(fd, watcher, events); });
    } catch (...) {
        Release();
        throw;
    }
}

void IoLoop::Change(int fd, unsigned events) {
    RunAndWait([&] { ChangeHere(fd, events); });  // at once on the loop's own thread
}

void IoLoop::Remove(int fd) {
    bool watched = false;
    // A call for fd under way ends before the task runs: both run on the loop's thread.
    RunAndWait([&] {
        watched = Watchers.count(fd) > 0;
        Unwatch(fd);
    });
    if (watched) Release();
}

}  // namespace platform
