// The relay's I/O loops: ready sockets reach their watchers, unwatching waits for a call under way, a
// socket watched for nothing stays quiet, a loop's thread lives only while it is held, work handed to
// a loop runs on its thread in order, timers run in their order unless cancelled, and a loop whose
// wait fails ends the process.
#include "IoLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "Exception.h"
#include "Loopback.h"

namespace {

using namespace std::chrono_literals;
using loopback::Eventually;

std::size_t ThreadCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Counts its calls; drains what is readable, and may dawdle inside a call.
class CountingWatcher : public platform::IoWatcher {
public:
    explicit CountingWatcher(int fd) : Fd(fd) {}
    void OnReady(unsigned events) override {
        Inside.store(true);
        if (events & platform::IoLoop::Readable) {
            std::uint8_t scratch[256];
            while (platform::RecvSome(Fd, scratch, sizeof scratch) > 0) {
            }
        }
        if (Dawdle.load()) std::this_thread::sleep_for(200ms);
        Calls.fetch_add(1);
        Inside.store(false);
    }
    int Fd;
    std::atomic<int> Calls{0};
    std::atomic<bool> Inside{false};
    std::atomic<bool> Dawdle{false};
};

// Watches a socket from outside the loop, as an owner does: a hold for the socket's time, the watch on
// the loop's thread.
void Add(platform::IoLoop& loop, int fd, platform::IoWatcher* watcher, unsigned events) {
    loop.Hold();
    try {
        loop.RunAndWait([&] { loop.Watch(fd, watcher, events); });
    } catch (...) {
        loop.Release();
        throw;
    }
}
void Change(platform::IoLoop& loop, int fd, unsigned events) {
    loop.RunAndWait([&] { loop.Change(fd, events); });
}
void Remove(platform::IoLoop& loop, int fd) {
    loop.RunAndWait([&] { loop.Unwatch(fd); });
    loop.Release();
}

// A connected pair of loopback sockets.
struct Connected {
    loopback::Listener Server;
    loopback::Socket Near = loopback::Socket::Connect(Server.Port());
    loopback::Socket Far = Server.Accept();
};

TEST(IoLoopTest, ReadableSocketReachesItsWatcherAndRemovalWaitsForACallUnderWay) {
    // A first thread, started and joined, lets a sanitizer's runtime start its own helper thread
    // now rather than in the middle of the count.
    std::thread([] {}).join();
    const std::size_t before = ThreadCount();
    Connected c;
    CountingWatcher watcher(c.Far.Descriptor());
    platform::IoLoop& loop = platform::IoLoop::For(reinterpret_cast<std::uintptr_t>(&watcher));
    Add(loop, c.Far.Descriptor(), &watcher, platform::IoLoop::Readable);
    EXPECT_EQ(ThreadCount(), before + 1) << "the loop's thread starts with its first socket";

    ASSERT_TRUE(c.Near.SendAll("x"));
    ASSERT_TRUE(Eventually([&] { return watcher.Calls.load() >= 1; }));

    watcher.Dawdle.store(true);
    ASSERT_TRUE(c.Near.SendAll("y"));
    ASSERT_TRUE(Eventually([&] { return watcher.Inside.load(); }));
    Remove(loop, c.Far.Descriptor());
    EXPECT_FALSE(watcher.Inside.load()) << "Remove returned while the watcher was still being called";
    const int calls = watcher.Calls.load();
    ASSERT_TRUE(c.Near.SendAll("z"));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(watcher.Calls.load(), calls) << "a removed socket was still served";
    EXPECT_TRUE(Eventually([&] { return ThreadCount() == before; })) << "the loop kept its thread without sockets";
}

TEST(IoLoopTest, HungUpSocketWatchedForNothingStaysQuietUntilWatchedAgain) {
    Connected c;
    CountingWatcher watcher(c.Far.Descriptor());
    platform::IoLoop& loop = platform::IoLoop::For(reinterpret_cast<std::uintptr_t>(&watcher));
    Add(loop, c.Far.Descriptor(), &watcher, 0);
    c.Near.Close();  // the far end now reports a hang-up whatever is asked
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(watcher.Calls.load(), 0);

    Change(loop, c.Far.Descriptor(), platform::IoLoop::Writable);
    ASSERT_TRUE(Eventually([&] { return watcher.Calls.load() >= 1; }));
    Change(loop, c.Far.Descriptor(), 0);
    std::this_thread::sleep_for(20ms);
    const int calls = watcher.Calls.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(watcher.Calls.load(), calls) << "a socket watched for nothing kept reporting its hang-up";
    Remove(loop, c.Far.Descriptor());
}

TEST(IoLoopTest, SocketNumberReusedAfterRemovalServesOnlyItsNewWatcher) {
    Connected first;
    CountingWatcher old(first.Far.Descriptor());
    platform::IoLoop& loop = platform::IoLoop::For(0);
    Add(loop, first.Far.Descriptor(), &old, platform::IoLoop::Readable | platform::IoLoop::Writable);
    ASSERT_TRUE(Eventually([&] { return old.Calls.load() >= 1; }));
    const int fd = first.Far.Descriptor();
    Remove(loop, fd);
    first.Far.Close();
    const int oldCalls = old.Calls.load();

    Connected second;  // the lowest free number: most likely the one just closed
    CountingWatcher fresh(second.Far.Descriptor());
    Add(loop, second.Far.Descriptor(), &fresh, platform::IoLoop::Readable);
    ASSERT_TRUE(second.Near.SendAll("hello"));
    ASSERT_TRUE(Eventually([&] { return fresh.Calls.load() >= 1; }));
    EXPECT_EQ(old.Calls.load(), oldCalls);
    Remove(loop, second.Far.Descriptor());
}

std::size_t DescriptorCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Out of descriptors in the middle of starting a loop (its epoll set and stop event are made, its
// thread's cancel event is not): the start fails, and the descriptors made on the way are closed.
TEST(IoLoopTest, StartThatRunsOutOfDescriptorsLeavesNoneBehind) {
    Connected c;
    CountingWatcher watcher(c.Far.Descriptor());
    platform::IoLoop& loop = platform::IoLoop::For(reinterpret_cast<std::uintptr_t>(&watcher) + 4096);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The three lowest free numbers: the limit lets the first two be made and not the third.
    int free3[3];
    for (int& fd : free3) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (int fd : free3) ::close(fd);
    ASSERT_LT(free3[0], free3[1]);
    ASSERT_LT(free3[1], free3[2]);
    // Under UBSan, the first check of an exception's type looks the type up in a way that needs a
    // descriptor: it is made once here, while descriptors are free.
    try {
        throw Exception("warm-up");
    } catch (const Exception&) {
    }
    const std::size_t before = DescriptorCount();
    // The directory listing above needed one descriptor of its own; it is closed again.
    for (int round = 0; round < 3; ++round) {
        rlimit tight = saved;
        tight.rlim_cur = static_cast<rlim_t>(free3[2]);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        bool raised = false;
        try {
            Add(loop, c.Far.Descriptor(), &watcher, platform::IoLoop::Readable);
        } catch (const std::exception&) {
            raised = true;
        }
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
        if (!raised) {
            Remove(loop, c.Far.Descriptor());
            GTEST_SKIP() << "the loop started within the tight limit";
        }
        EXPECT_EQ(DescriptorCount(), before) << "round " << round;
    }
    // With descriptors free again the same loop starts and serves.
    Add(loop, c.Far.Descriptor(), &watcher, platform::IoLoop::Readable);
    ASSERT_TRUE(c.Near.SendAll(std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_TRUE(Eventually([&] { return watcher.Calls.load() > 0; }));
    Remove(loop, c.Far.Descriptor());
}

// Tasks handed to a loop run on its thread, in the order given, and RunAndWait returns only once its
// task has run (raising what it raised); a task queued while nobody holds the loop waits for its thread.
TEST(IoLoopTest, TasksRunOnTheLoopsThreadInOrder) {
    Connected c;
    CountingWatcher watcher(c.Far.Descriptor());
    platform::IoLoop& loop = platform::IoLoop::For(reinterpret_cast<std::uintptr_t>(&watcher) + 8192);
    EXPECT_FALSE(loop.IsInLoopThread());

    std::atomic<bool> early{false};
    loop.QueueInLoop([&] { early.store(loop.IsInLoopThread()); });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(early.load()) << "a task ran without the loop's thread";

    Add(loop, c.Far.Descriptor(), &watcher, platform::IoLoop::Readable);
    EXPECT_TRUE(Eventually([&] { return early.load(); })) << "the task queued before the hold did not run";
    std::vector<int> order;  // the loop's own: only its tasks touch it
    std::thread::id loopThread;
    for (int i = 0; i < 100; ++i) loop.RunInLoop([&, i] { order.push_back(i); });
    loop.RunAndWait([&] {
        loopThread = std::this_thread::get_id();
        // A task queued from the loop's own thread runs after this one, before the next wait.
        loop.QueueInLoop([&] { order.push_back(1000); });
    });
    loop.RunAndWait([] {});
    EXPECT_NE(loopThread, std::this_thread::get_id());
    ASSERT_EQ(order.size(), 101u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    EXPECT_EQ(order.back(), 1000);

    EXPECT_THROW(loop.RunAndWait([] { throw Exception("from the loop"); }), Exception);
    // The loop serves on after a task raised.
    ASSERT_TRUE(c.Near.SendAll("x"));
    EXPECT_TRUE(Eventually([&] { return watcher.Calls.load() >= 1; }));
    Remove(loop, c.Far.Descriptor());
}

// Timers run on the loop's thread in the order of their times, a cancelled one never; a task queued
// meanwhile is not held back by a timer far ahead.
TEST(IoLoopTest, TimersRunInTheOrderOfTheirTimesUnlessCancelled) {
    platform::IoLoop& loop = platform::IoLoop::For(12345);
    loop.Hold();
    std::vector<int> fired;  // the loop's own
    std::atomic<int> count{0};
    loop.RunAndWait([&] {
        auto note = [&](int n) {
            return [&, n] {
                loop.AssertInLoopThread();
                fired.push_back(n);
                count.fetch_add(1);
            };
        };
        loop.RunAfter(60, note(3));
        loop.RunAfter(20, note(1));
        const platform::IoLoop::TimerId gone = loop.RunAfter(30, note(99));
        loop.RunAfter(40, note(2));
        loop.RunAfter(3600 * 1000, note(100));
        loop.Cancel(gone);
        loop.Cancel(0);
    });
    const auto start = std::chrono::steady_clock::now();
    loop.RunAndWait([] {});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20ms) << "a task waited for a timer";
    ASSERT_TRUE(Eventually([&] { return count.load() == 3; }));
    std::this_thread::sleep_for(50ms);
    std::size_t left = 0;
    loop.RunAndWait([&] {
        EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
        left = loop.TimerCount();
    });
    EXPECT_EQ(left, 1u);
    loop.Release();  // the far timer dies with the loop's thread
}

TEST(IoLoopDeathTest, LoopStateTouchedFromAnotherThreadEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    platform::IoLoop& loop = platform::IoLoop::For(0);
    EXPECT_DEATH(loop.AssertInLoopThread(), "touched from another thread");
    loop.Hold();
    loop.RunAndWait([&] { loop.AssertInLoopThread(); });
    EXPECT_DEATH(loop.RunAndWait([&] { loop.RunAndWait([] {}); }), "waited for itself");
    loop.Release();
}

// A wait that fails for good (here: its epoll set closed behind its back) ends the process with the
// reason, instead of leaving every waiter for ever.
TEST(IoLoopDeathTest, FailedWaitEndsTheProcessWithItsReason) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            platform::IoLoop& loop = platform::IoLoop::For(0);
            loop.Hold();
            // Closed by a task of the loop itself, between its waits.
            loop.QueueInLoop([] {
                for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
                    std::error_code error;
                    const auto target = std::filesystem::read_symlink(entry.path(), error);
                    if (!error && target.string() == "anon_inode:[eventpoll]")
                        ::close(std::stoi(entry.path().filename().string()));
                }
            });
            std::this_thread::sleep_for(5s);
        },
        "epoll_wait failed");
}

}  // namespace
