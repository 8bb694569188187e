// Worker threads: exit codes, suspended start, and forced ends that cancel blocking waits.
#include "Thread.h"

#include <atomic>
#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "WakeEvent.h"

namespace {

using platform::OsThread;
using SteadyClock = std::chrono::steady_clock;

// Whole milliseconds, rounded down. The steady clock keeps a change of the system time from
// disturbing the measurement.
long long MsSince(SteadyClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

int ReturnSeven(void* arg) {
    // The counter tells a routine that never ran from one that ran, which the exit code alone
    // would not show.
    static_cast<std::atomic<int>*>(arg)->fetch_add(1);
    return 7;
}

int SleepForever(void*) {
    // One sleep lasts far longer than the 2000 ms the test allows, so a quick end means the sleep
    // was cut short and did not simply run out.
    for (;;) platform::SleepMs(60000);
}

int WaitOnEvent(void* arg) {
    auto* event = static_cast<platform::WakeEvent*>(arg);
    // The test that uses this routine never signals the event, so nothing but the forced end
    // leaves the loop.
    for (;;) platform::WaitForWake(*event, -1);
}

}  // namespace

TEST(OsThreadTest, RoutineResultIsTheExitCode) {
    std::atomic<int> runs{0};
    std::unique_ptr<OsThread> t(OsThread::Start(&ReturnSeven, &runs, false));
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->WaitFor(5000));
    EXPECT_EQ(t->ExitCode(), 7);
    EXPECT_EQ(runs.load(), 1);
}

TEST(OsThreadTest, SuspendedThreadRunsOnlyAfterResume) {
    std::atomic<int> runs{0};
    std::unique_ptr<OsThread> t(OsThread::Start(&ReturnSeven, &runs, true));
    ASSERT_TRUE(t);
    // A wait that runs out while the counter is still 0 shows that the thread exists but has not
    // entered its routine.
    EXPECT_FALSE(t->WaitFor(100));
    EXPECT_EQ(runs.load(), 0);
    t->Resume();
    ASSERT_TRUE(t->WaitFor(5000));
    EXPECT_EQ(runs.load(), 1);
}

TEST(OsThreadTest, SuspendedThreadTerminatedNeverRuns) {
    std::atomic<int> runs{0};
    std::unique_ptr<OsThread> t(OsThread::Start(&ReturnSeven, &runs, true));
    ASSERT_TRUE(t);
    t->Terminate(222);
    // Read with no WaitFor in between: the exit code has to be settled by the time Terminate
    // returns.
    EXPECT_EQ(t->ExitCode(), 222);
    EXPECT_EQ(runs.load(), 0);
}

// Every kind of blocking wait a worker may be in ends at once when the thread is ended by force.
TEST(OsThreadTest, TerminateCancelsBlockingWaits) {
    // Declared outside the loop so that it outlives the workers waiting on it.
    platform::WakeEvent event;
    struct Case {
        const char* name;
        OsThread::Routine routine;
        void* arg;
    } cases[] = {{"sleep", &SleepForever, nullptr}, {"wake event", &WaitOnEvent, &event}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<OsThread> t(OsThread::Start(c.routine, c.arg, false));
        ASSERT_TRUE(t);
        // Does two jobs: it shows that the worker has not returned by itself, and gives it 50 ms
        // to get into its wait before it is ended.
        EXPECT_FALSE(t->WaitFor(50));
        auto start = SteadyClock::now();
        t->Terminate(222);
        EXPECT_LT(MsSince(start), 2000);
        EXPECT_EQ(t->ExitCode(), 222);
    }
}

TEST(OsThreadTest, WaitsOffWorkerThreadsAreNotCancellable) {
    // The thread running the tests was not made by OsThread::Start and has no token; the waits
    // below have to work without one.
    EXPECT_EQ(platform::CurrentCancelToken(), nullptr);
    platform::WakeEvent event;
    event.Signal();
    EXPECT_TRUE(platform::WaitForWake(event, 0));
    // The wait before this one used up the signal, so a second wait with limit 0 finds nothing.
    EXPECT_FALSE(platform::WaitForWake(event, 0));
}
