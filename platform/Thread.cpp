// Worker threads over pthreads, and the cancellable waits every worker uses.
#include "Thread.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <vector>

namespace platform {

namespace {

// Runs a routine on a small-stack pthread and lets another thread end it by unwinding: Trampoline
// publishes the thread's token in CurrentToken, the waits here look it up there and throw
// ThreadCancelled once its flag is set, and Trampoline catches that and stores the exit code. A
// thread that has no token gets plain waits. Resumed, ForcedCode, Ended and Code are shared under
// StateLock, with StateChanged announcing changes. An OsThread must be ended before it is
// destroyed, because the destructor joins without cancelling.
thread_local CancelToken* CurrentToken = nullptr;
std::atomic<std::uint32_t> NextThreadId{1};

// Small stacks keep hundreds of pairs cheap; sanitizers need far deeper frames.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t StackSize = 4u << 20;
#else
constexpr std::size_t StackSize = 256u << 10;
#endif

}  // namespace

// Event can be set from Own because the class declares Own before it; members initialise in
// declaration order.
CancelToken::CancelToken(WakeEvent* shared)
    : Own(shared ? nullptr : std::make_unique<WakeEvent>()), Event(shared ? shared : Own.get()) {}

void CancelToken::Cancel() {
    // The flag goes up before the signal: in the other order a waiter could be woken, empty the
    // descriptor, find no flag and go back to sleep.
    Flag.store(true, std::memory_order_release);
    Event->Signal();
}

CancelToken* CurrentCancelToken() { return CurrentToken; }

void ThrowIfCancelled() {
    if (CurrentToken && CurrentToken->IsCancelled()) throw ThreadCancelled{};
}

int PollCancellable(pollfd* fds, int count, int timeoutMs) {
    CancelToken* token = CurrentToken;
    if (!token) {
        int r;
        do {
            r = ::poll(fds, static_cast<nfds_t>(count), timeoutMs);
        } while (r < 0 && errno == EINTR);
        return r < 0 ? 0 : r;
    }
    // The flag is what counts here, since an earlier wait may already have emptied the descriptor
    // of the cancel's signal.
    if (token->IsCancelled()) throw ThreadCancelled{};
    // When the token's event is the caller's own (a lent one), the caller's entry watches it already.
    bool watched = false;
    for (int i = 0; i < count; ++i) watched = watched || fds[i].fd == token->Fd();
    const int total = watched ? count : count + 1;
    // Up to seven caller entries plus the token's fit on the stack; larger sets use the heap.
    pollfd local[8];
    std::vector<pollfd> heap;
    pollfd* all = local;
    if (total > 8) {
        heap.resize(static_cast<std::size_t>(total));
        all = heap.data();
    }
    for (int i = 0; i < count; ++i) all[i] = fds[i];
    if (!watched) all[count] = pollfd{token->Fd(), POLLIN, 0};
    using Clock = std::chrono::steady_clock;
    // One deadline for the whole call, so unrelated wakes cannot stretch it: with 100 ms asked and
    // a wake after 30, the next poll gets at most 70.
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        int wait = timeoutMs;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        int r;
        do {
            r = ::poll(all, static_cast<nfds_t>(total), wait);
        } while (r < 0 && errno == EINTR);
        if (token->IsCancelled()) throw ThreadCancelled{};
        if (r > 0 && !watched && (all[count].revents & POLLIN)) {
            // A wake of the lent event that this wait is not about: kept for the owner's next wait.
            // Reading it may also take a cancel's signal: the flag, set before that signal, says so.
            token->Wake().Quiet();
            if (token->IsCancelled()) throw ThreadCancelled{};
            // The token's entry is not the caller's, so it leaves the count. With r at 1 this
            // makes 0 and the wait goes on, unless wait was 0, in which case the time is up.
            --r;
            if (r == 0 && wait != 0) continue;
        }
        if (r <= 0) {
            for (int i = 0; i < count; ++i) fds[i].revents = 0;
            return 0;
        }
        for (int i = 0; i < count; ++i) fds[i].revents = all[i].revents;
        return r;
    }
}

bool WaitForWake(WakeEvent& event, int timeoutMs) {
    ThrowIfCancelled();
    // A wait on something else may have emptied the descriptor and left only the flag, so polling
    // alone could miss the signal.
    if (event.Pending()) {
        event.Drain();
        return true;
    }
    pollfd p{event.Fd(), POLLIN, 0};
    if (PollCancellable(&p, 1, timeoutMs) > 0 && (p.revents & POLLIN)) {
        event.Drain();
        return true;
    }
    return false;
}

void SleepMs(int ms) {
    using Clock = std::chrono::steady_clock;
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        // Zero or negative ms returns here without looking at the token.
        if (left <= 0) return;
        PollCancellable(nullptr, 0, static_cast<int>(left));
    }
}

OsThread::OsThread(Routine routine, void* argument, bool suspended, WakeEvent* wake)
    : RoutineValue(routine), Argument(argument), IdValue(NextThreadId.fetch_add(1)), Token(wake), Resumed(!suspended) {}

OsThread* OsThread::Start(Routine routine, void* argument, bool suspended, WakeEvent* wake) {
    auto* thread = new OsThread(routine, argument, suspended, wake);
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) {
        delete thread;
        return nullptr;
    }
    ::pthread_attr_setstacksize(&attr, StackSize);
    int r = ::pthread_create(&thread->Handle, &attr, &OsThread::Trampoline, thread);
    ::pthread_attr_destroy(&attr);
    if (r != 0) {
        thread->Joined = true;  // nothing to join
        delete thread;
        return nullptr;
    }
    return thread;
}

void* OsThread::Trampoline(void* self) {
    auto* t = static_cast<OsThread*>(self);
    CurrentToken = &t->Token;
    int code;
    try {
        {
            MMutexLock lock(t->StateLock);
            t->StateChanged.Wait(t->StateLock, [t]() REQUIRES(t->StateLock) { return t->Resumed || t->Token.IsCancelled(); });
        }
        ThrowIfCancelled();
        code = t->RoutineValue(t->Argument);
    } catch (const ThreadCancelled&) {
        MMutexLock lock(t->StateLock);
        code = t->ForcedCode;
    }
    CurrentToken = nullptr;
    {
        MMutexLock lock(t->StateLock);
        t->Code = code;
        t->Ended = true;
    }
    t->StateChanged.NotifyAll();
    return nullptr;
}

OsThread::~OsThread() { Join(); }

void OsThread::Join() {
    if (Joined) return;
    ::pthread_join(Handle, nullptr);
    Joined = true;
}

void OsThread::Resume() {
    {
        MMutexLock lock(StateLock);
        Resumed = true;
    }
    StateChanged.NotifyAll();
}

bool OsThread::WaitFor(int timeoutMs) {
    {
        MMutexLock lock(StateLock);
        if (timeoutMs < 0) {
            StateChanged.Wait(StateLock, [this]() REQUIRES(StateLock) { return Ended; });
        } else if (!StateChanged.WaitFor(StateLock, timeoutMs, [this]() REQUIRES(StateLock) { return Ended; })) {
            return false;
        }
    }
    Join();
    return true;
}

void OsThread::Cancel(int exitCode) {
    {
        // Both under the lock: the thread finds the code once it has unwound, and one still waiting
        // to be resumed either has not looked at the token yet or is already waiting to be notified.
        MMutexLock lock(StateLock);
        ForcedCode = exitCode;
        Token.Cancel();
    }
    StateChanged.NotifyAll();
}

void OsThread::Terminate(int exitCode) {
    Cancel(exitCode);
    WaitFor(-1);
}

int OsThread::ExitCode() const {
    MMutexLock lock(StateLock);
    return Code;
}

}  // namespace platform
