// The worker thread registry: start order, reaping, and stopping threads that do or don't return.
#include "ThreadManager.h"

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "Thread.h"
#include "WakeEvent.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

long long MsSince(SteadyClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

// Runs until its gate is signalled, then returns 3.
int WaitForGate(void* owner) {
    platform::WaitForWake(*static_cast<platform::WakeEvent*>(owner), -1);
    return 3;
}

// Ignores every request to stop, which leaves force as the only way to end it.
int NeverReturns(void*) {
    for (;;) platform::SleepMs(60000);
}

// The result differs from WaitForGate's 3, so LastExitCode tells which of the two threads was
// collected last.
int ReturnsAtOnce(void*) { return 4; }

// The record must stay in the registry while this polls it, so no other thread may be started or
// stopped meanwhile.
bool WaitFinished(MThread* record, int ms = 5000) {
    auto deadline = SteadyClock::now() + std::chrono::milliseconds(ms);
    while (!record->Finished.load()) {
        if (SteadyClock::now() > deadline) return false;
        platform::SleepMs(1);
    }
    return true;
}

}  // namespace

TEST(ThreadManagerTest, RecordsKeepStartOrder) {
    // Declared before the registry and so destroyed after it: no thread can be left waiting on a
    // gate that is gone.
    platform::WakeEvent gate1, gate2;
    ThreadManager m;
    ASSERT_NE(m.StartThread(&gate1, &WaitForGate, false), nullptr);
    // The first thread is still held at its gate, so this start has no finished record to remove
    // and the count reaches two.
    ASSERT_NE(m.StartThread(&gate2, &WaitForGate, false), nullptr);
    ASSERT_EQ(m.Records.Count(), 2);
    EXPECT_EQ(m.Records.At(0)->Owner, &gate1);
    EXPECT_EQ(m.Records.At(1)->Owner, &gate2);
    EXPECT_NE(m.Records.At(0)->ThreadId, m.Records.At(1)->ThreadId);
    EXPECT_FALSE(m.Records.At(0)->Finished.load());
    // Both gates are opened before StopAll, so the threads return by themselves and no end is
    // forced.
    gate1.Signal();
    gate2.Signal();
    m.StopAll();
    EXPECT_EQ(m.Records.Count(), 0);
    EXPECT_EQ(m.ForcedEnds, 0u);
}

TEST(ThreadManagerTest, FinishedRecordStaysUntilTheNextStart) {
    platform::WakeEvent gate;
    ThreadManager m;
    m.StartThread(nullptr, &ReturnsAtOnce, false);
    ASSERT_TRUE(WaitFinished(m.Records.At(0)));
    EXPECT_EQ(m.Records.Count(), 1) << "a finished record went before the next start";
    // Starting a thread first removes the finished record and takes over its exit code. The count
    // stays at one, but the record is now the new thread's.
    m.StartThread(&gate, &WaitForGate, false);
    ASSERT_EQ(m.Records.Count(), 1);
    EXPECT_EQ(m.Records.At(0)->Owner, &gate);
    EXPECT_EQ(m.LastExitCode, 4);
    gate.Signal();
    m.StopAll();
    EXPECT_EQ(m.LastExitCode, 3);
}

TEST(ThreadManagerTest, StopAllEndsThreadsThatNeverReturnByForce) {
    ThreadManager m;
    for (int i = 0; i < 3; ++i) ASSERT_NE(m.StartThread(nullptr, &NeverReturns, false), nullptr);
    auto start = SteadyClock::now();
    m.StopAll();
    long long ms = MsSince(start);
    // The waits follow one another, so three threads take three times StopWaitMs. The 10 ms allow
    // for timer rounding.
    EXPECT_GE(ms, 3 * StopWaitMs - 10);  // each thread had its wait
    EXPECT_LT(ms, 3 * StopWaitMs + 2000);
    EXPECT_EQ(m.Records.Count(), 0);
    EXPECT_EQ(m.ForcedEnds, 3u);
    EXPECT_EQ(m.LastExitCode, ForcedExitCode);
}

// Registries told to stop at the same moment share one wait: each waits only until the common deadline.
TEST(ThreadManagerTest, StopAllByASharedDeadlineWaitsOnceForAll) {
    ThreadManager managers[3];
    for (ThreadManager& m : managers)
        for (int i = 0; i < 2; ++i) ASSERT_NE(m.StartThread(nullptr, &NeverReturns, false), nullptr);
    auto start = SteadyClock::now();
    // One fixed point in time for all six threads. Once it has passed, the registries that follow
    // have no waiting time left and go straight to force.
    const auto deadline = start + std::chrono::milliseconds(StopWaitMs);
    for (ThreadManager& m : managers) m.StopAllBy(deadline);
    long long ms = MsSince(start);
    EXPECT_GE(ms, StopWaitMs - 10);
    // Six separate waits would take about 6 * StopWaitMs, which this limit is meant to tell from a
    // single shared one.
    EXPECT_LT(ms, 2 * StopWaitMs + 1000) << "each thread had a wait of its own";
    for (ThreadManager& m : managers) {
        EXPECT_EQ(m.Records.Count(), 0);
        EXPECT_EQ(m.ForcedEnds, 2u);
        EXPECT_EQ(m.LastExitCode, ForcedExitCode);
    }
}

TEST(ThreadManagerTest, StopAllOnAFinishedThreadDoesNotForce) {
    ThreadManager m;
    m.StartThread(nullptr, &ReturnsAtOnce, false);
    ASSERT_TRUE(WaitFinished(m.Records.At(0)));
    auto start = SteadyClock::now();
    m.StopAll();
    // Staying under one StopWaitMs shows that a finished thread is not waited for, and its own
    // exit code 4 is kept.
    EXPECT_LT(MsSince(start), StopWaitMs);
    EXPECT_EQ(m.ForcedEnds, 0u);
    EXPECT_EQ(m.LastExitCode, 4);
    EXPECT_EQ(m.Records.Count(), 0);
}

TEST(ThreadManagerTest, EmptyStopAllReturnsAtOnceAndStartMayFollow) {
    platform::WakeEvent gate;  // outlives the registry, which joins the thread that waits on it
    ThreadManager m;
    auto start = SteadyClock::now();
    m.StopAll();
    // A second call on an empty registry must be as harmless as the first.
    m.StopAll();
    EXPECT_LT(MsSince(start), 20);
    ASSERT_NE(m.StartThread(&gate, &WaitForGate, false), nullptr);
    gate.Signal();
    m.StopAll();
    EXPECT_EQ(m.ForcedEnds, 0u);
}

TEST(ThreadManagerTest, SuspendedThreadWaitsAndIsEndedByForce) {
    // Outlives the registry, because the thread holds a pointer to it.
    std::atomic<int> runs{0};
    ThreadManager m;
    platform::OsThread* handle = m.StartThread(&runs, [](void* r) {
        static_cast<std::atomic<int>*>(r)->fetch_add(1);
        return 0;
    }, true);
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(m.Records.At(0)->StartSuspended);
    m.StopAll();
    // Zero runs show that stopping ended the thread without first letting it into its function.
    EXPECT_EQ(runs.load(), 0);
    EXPECT_EQ(m.LastExitCode, ForcedExitCode);
}

TEST(ThreadManagerTest, DestructionEndsWhatIsLeft) {
    auto start = SteadyClock::now();
    {
        ThreadManager m;
        m.StartThread(nullptr, &NeverReturns, false);
    }
    EXPECT_LT(MsSince(start), StopWaitMs + 2000);
}
