// Live traffic while the rules are edited, removed, added and restarted and the journal is flushed.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "EngineHarness.h"
#include "Peers.h"
#include "Proxysrvunit.h"
#include "Richlogclass.h"
#include "Rules.h"
#include "Scale.h"

namespace rel {
namespace {

struct RuleSpec {
    std::uint16_t Port1, Port2;
};

TEST_F(EngineCase, LiveTrafficBesideEditsStopsAndFlushes) {
    const int seconds = Scaled(8, 4);
    constexpr int ruleCount = 4;
    const std::vector<std::uint16_t> ports = FreePorts(2 * ruleCount);
    std::vector<RuleSpec> specs;
    for (int i = 0; i < ruleCount; ++i) {
        specs.push_back(RuleSpec{ports[2 * static_cast<std::size_t>(i)], ports[2 * static_cast<std::size_t>(i) + 1]});
        AddRule(specs.back().Port1, specs.back().Port2, MString(), MString(), i % 2 == 1, 0x0000A0u * static_cast<unsigned>(i));
    }
    ASSERT_TRUE(WaitListening(ports));

    // Each traffic thread connects both sockets of its rule, moves some bytes both ways, leaves and
    // comes again; whatever the edits do to its pair, it only waits and retries.
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> moved{0};
    std::atomic<int> whole{0}, broken{0}, corrupted{0};
    std::vector<std::jthread> traffic;
    for (int i = 0; i < ruleCount; ++i)
        traffic.emplace_back([&, i] {
            std::mt19937 random(static_cast<unsigned>(i));
            while (!stop.load()) {
                PeerSocket a = PeerSocket::Connect(specs[static_cast<std::size_t>(i)].Port1, 300);
                PeerSocket b = PeerSocket::Connect(specs[static_cast<std::size_t>(i)].Port2, 300);
                if (!a.Valid() || !b.Valid()) continue;
                const std::uint64_t n = 4096 + random() % (512 * 1024);
                const TransferPlan planA{n, random(), n, 3000, 1000}, planB{n, random(), n, 3000, 1000};
                TransferResult ra, rb;
                std::jthread other([&] { rb = RunTransfer(b, planB); });
                ra = RunTransfer(a, planA);
                other.join();
                moved.fetch_add(ra.Received + rb.Received);
                // A cut exchange ends early; one that came through in full must be the bytes sent.
                const bool fullA = ra.Error.empty(), fullB = rb.Error.empty();
                if ((fullA && ra.ReceivedSha != StreamSha(planB.Seed, n)) ||
                    (fullB && rb.ReceivedSha != StreamSha(planA.Seed, n)))
                    corrupted.fetch_add(1);
                else if (fullA && fullB)
                    whole.fetch_add(1);
                else
                    broken.fetch_add(1);
            }
        });

    std::mt19937 random(2024);
    int ticks = 0, edits = 0, moves = 0, releases = 0, flushes = 0;
    const auto deadline = AfterMs(seconds * 1000);
    while (MsLeft(deadline) > 0) {
        const int index = static_cast<int>(random() % static_cast<unsigned>(Rules.Count()));
        switch (random() % 5) {
        case 0:
            Tick();
            ++ticks;
            break;
        case 1: {  // the editor applies a change: pair released, fields replaced, counters zeroed
            RuleData* rule = Rules.At(index);
            rule->ReleaseProxy();
            rule->AsHex = !rule->AsHex;
            rule->Color = random() & 0xFFFFFF;
            rule->RxBytes1.store(0);
            rule->RxBytes2.store(0);
            ++edits;
            break;
        }
        case 2: {  // deleted and added again at the end
            RuleData* rule = Rules.At(index);
            const int p1 = rule->Port1, p2 = rule->Port2;
            const bool hex = rule->AsHex;
            Rules.RemoveAt(index);
            AddRule(p1, p2, MString(), MString(), hex, 0x00FF00);
            ++moves;
            break;
        }
        case 3:
            Rules.At(index)->ReleaseProxy();
            ++releases;
            break;
        default:
            ReLog.Flush();
            ++flushes;
            break;
        }
        SleepMs(static_cast<int>(10 + random() % 40));
    }
    // Everything runs again for a while, then the traffic stops.
    TickFor(1500);
    stop.store(true);
    TickUntil([] { return false; }, 100);
    for (std::jthread& t : traffic) t.join();
    Rules.Clear();
    ReLog.Flush();
    const ProcessSample after = SampleProcess();
    EXPECT_GT(whole.load(), 0) << "no exchange came through whole";
    EXPECT_EQ(corrupted.load(), 0) << "bytes came through changed";
    EXPECT_EQ(after.Fds, Before.Fds);
    EXPECT_EQ(after.Threads, Before.Threads);
    Figure("case14", "%d s of traffic on %d rules beside %d ticks, %d edits, %d delete+add, %d releases, %d flushes: "
           "%d exchanges whole, %d cut by the edits, %d changed, %.0f MiB moved; descriptors %d -> %d, threads %d -> %d",
           seconds, ruleCount, ticks, edits, moves, releases, flushes, whole.load(), broken.load(), corrupted.load(),
           MiB(static_cast<std::int64_t>(moved.load())), Before.Fds, after.Fds, Before.Threads, after.Threads);
}

}  // namespace
}  // namespace rel
