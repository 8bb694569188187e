// Faults around running rules: resets mid-stream, connect/close storms, connects that are never
// answered, ports taken by another program.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "Clock.h"
#include "EngineHarness.h"
#include "Peers.h"
#include "Proxysrvunit.h"
#include "Richlogclass.h"
#include "Rules.h"
#include "Scale.h"

namespace rel {
namespace {

// Breaks the connections around running rules and checks that the engine recovers and gives back
// what it used. The cases share one pattern: take a sample of descriptors and threads, cause the
// fault, keep ticking until the pair is idle again, then compare with the sample. Peers that would
// block run in threads of their own, because rebuilds happen only while the test thread ticks.
// Recovery is read from journal lines through Sink's watches or from the listening ports, and each
// case ends by reporting its measurements with Figure.
const MString Loop = u"127.0.0.1";
const std::u16string Activated = u"Активирован прокси между ";

std::string Counts(const ProcessSample& s) {
    return std::to_string(s.Fds) + " descriptors, " + std::to_string(s.Threads) + " threads";
}

// ---------------------------------------------------------------------------------------------------
// Case 4: a reset after 10 MiB of a 100 MiB stream, on the sending or on the receiving side.

struct ResetSide {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores.
    const char* Name;
    bool SenderResets;
};

class ResetCase : public EngineCase, public ::testing::WithParamInterface<ResetSide> {};

TEST_P(ResetCase, PairIsRebuiltAndServesAgain) {
    const bool senderResets = GetParam().SenderResets;
    constexpr std::uint64_t streamBytes = 100 * MiBytes, resetAfter = 10 * MiBytes;
    const std::vector<std::uint16_t> ports = FreePorts(2);
    RuleData* rule = AddRule(ports[0], ports[1]);
    const int activations = Sink.Watch(Activated);
    ASSERT_TRUE(WaitListening(ports));
    // Longer than the 1000 ms period, so at least one more supervisor pass runs before the idle
    // sample is taken.
    TickFor(1100);
    const ProcessSample idle = SampleProcess();

    PeerSocket a = PeerSocket::Connect(ports[0]), b = PeerSocket::Connect(ports[1]);
    ASSERT_TRUE(a.Valid() && b.Valid());
    // The receiver raises resetWanted to ask the sender for the reset. Each socket is used only by
    // its own thread until both threads are joined.
    std::atomic<bool> resetWanted{false}, resetDone{false}, stop{false};
    // Not atomic: it is written before resetDone is stored and read only after resetDone was seen,
    // which orders the two accesses.
    SteadyClock::time_point resetAt;
    std::atomic<std::uint64_t> sent{0}, received{0};
    std::jthread sender([&] {
        StreamSource source(4);
        std::vector<std::uint8_t> chunk(64 * 1024);
        const auto deadline = AfterMs(60000);
        while (sent.load() < streamBytes && MsLeft(deadline) > 0 && !stop.load()) {
            if (resetWanted.load()) {
                a.Reset();
                resetAt = SteadyClock::now();
                resetDone.store(true);
                return;
            }
            source.Fill(chunk.data(), chunk.size());
            std::size_t at = 0;
            // One chunk can take several sends. The flags are tested between them, so a requested
            // reset does not wait for the rest of the chunk.
            while (at < chunk.size() && !resetWanted.load() && !stop.load() && MsLeft(deadline) > 0) {
                std::ptrdiff_t r = a.SendSome(chunk.data() + at, chunk.size() - at);
                if (r < 0) return;  // the rebuilt pair dropped this connection
                // 0 means nothing could be sent now. The wait is at most 50 ms so the flags are
                // soon looked at again, and adding the 0 below changes nothing.
                if (r == 0) a.Wait(false, true, 50);
                at += static_cast<std::size_t>(r);
                sent.fetch_add(static_cast<std::uint64_t>(r));
            }
        }
    });
    std::jthread receiver([&] {
        std::vector<std::uint8_t> chunk(256 * 1024);
        const auto deadline = AfterMs(60000);
        while (MsLeft(deadline) > 0 && !stop.load()) {
            // The receiver measures the 10 MiB for both variants, since bytes sent may still sit
            // in buffers. When the sender is to reset, this side goes on reading and just sets the
            // flag again.
            if (received.load() >= resetAfter) {
                if (!senderResets) {
                    b.Reset();
                    resetAt = SteadyClock::now();
                    resetDone.store(true);
                    return;
                }
                resetWanted.store(true);
            }
            std::ptrdiff_t r = b.RecvSome(chunk.data(), chunk.size());
            // The meaning differs from SendSome: here 0 is the end of the connection, and a
            // negative result leads to another wait.
            if (r == 0) return;  // the rebuilt pair closed this side
            if (r < 0) b.Wait(true, false, 50);
            else received.fetch_add(static_cast<std::uint64_t>(r));
        }
    });
    // Whatever ends the case, the peers stop before they are joined.
    struct StopPeers {
        std::atomic<bool>& Flag;
        // Declared after the two threads, so it is destroyed before them. Without it, a failed
        // ASSERT would leave their joins waiting for the 60 s deadlines.
        ~StopPeers() { Flag.store(true); }
    } stopPeers{stop};

    // Taken before the wait for the reset, so an activation journalled during that wait still
    // counts as the rebuild.
    const int activationsBefore = Sink.Seen(activations);
    ASSERT_TRUE(TickUntil([&] { return resetDone.load(); }, 60000));
    const bool rebuilt = TickUntil([&] { return Sink.Seen(activations) > activationsBefore; }, 10000);
    // Runs from the reset until the journal line is seen, so it includes the wait for the next
    // tick, which can take up to a second of the 2000 ms limit.
    const double rebuildMs = MsSince(resetAt);
    if (!rebuilt) {
        std::string recent;
        // Starts at the third line from the end: 5 lines give index 2, while 2 lines give 0
        // because the unsigned subtraction would wrap.
        for (std::size_t i = Sink.Recent().size() > 3 ? Sink.Recent().size() - 3 : 0; i < Sink.Recent().size(); ++i)
            recent += "\n  " + MString(Sink.Recent()[i].substr(0, 60)).ToUtf8();
        const std::string what = "the pair was not rebuilt within 10 s of the reset (LastActivity " +
                                 std::to_string(rule->LastActivity.load()) + "); last journal lines:" + recent;
        Figure("case4", "reset by the %s after %.0f MiB: pair NOT rebuilt within 10 s", senderResets ? "sender" : "receiver",
               MiB(static_cast<std::int64_t>(received.load())));
        FAIL() << what;
    }
    // Both threads are joined before the sockets are closed, since they may still be using them.
    stop.store(true);
    sender.join();
    receiver.join();
    a.Close();
    b.Close();
    EXPECT_LE(rebuildMs, TimeLimitMs(2000));

    // A new transfer over the rebuilt pair, both ways.
    PeerSocket a2 = PeerSocket::Connect(ports[0]), b2 = PeerSocket::Connect(ports[1]);
    ASSERT_TRUE(a2.Valid() && b2.Valid());
    TransferResult ra, rb;
    {
        constexpr std::uint64_t n = 8 * MiBytes;
        std::atomic<int> left{2};
        std::jthread ta([&] { ra = RunTransfer(a2, TransferPlan{n, 31, n, 60000, 20000}); left.fetch_sub(1); });
        std::jthread tb([&] { rb = RunTransfer(b2, TransferPlan{n, 32, n, 60000, 20000}); left.fetch_sub(1); });
        // The transfers run in threads while this one keeps ticking. The wait is longer than the
        // 60000 given to each transfer.
        TickUntil([&] { return left.load() == 0; }, 70000);
        ta.join();
        tb.join();
    }
    EXPECT_EQ(ra.Error, "");
    EXPECT_EQ(rb.Error, "");
    // Each side's received digest must equal the other side's sent one, which proves that both
    // directions arrived whole and in order.
    EXPECT_EQ(rb.ReceivedSha, ra.SentSha);
    EXPECT_EQ(ra.ReceivedSha, rb.SentSha);
    // Read before the clients close, so the rebuild their closing causes shows as a higher count.
    const int beforeLast = Sink.Seen(activations);
    a2.Close();
    b2.Close();
    // Once the pair has been rebuilt after these clients too, it holds what it held idle.
    EXPECT_TRUE(TickUntil([&] { return Sink.Seen(activations) > beforeLast; }, 5000));
    ProcessSample after;
    // The lambda overwrites after at each check, so if the counts never match, the checks below
    // show the last values seen.
    TickUntil(
        [&] {
            after = SampleProcess();
            return after.Fds == idle.Fds && after.Threads == idle.Threads;
        },
        3000, 1000);
    EXPECT_EQ(after.Fds, idle.Fds);
    EXPECT_EQ(after.Threads, idle.Threads);
    Rules.Clear();
    // Compared with Before from SetUp, not with idle: without rules, even the listening sockets
    // and the pair's threads must be gone.
    const ProcessSample cleared = SampleProcess();
    EXPECT_EQ(cleared.Fds, Before.Fds);
    EXPECT_EQ(cleared.Threads, Before.Threads);
    Figure("case4", "reset by the %s after %.0f MiB: pair rebuilt in %.0f ms (limit %.0f), new transfer whole: %s, "
           "idle pair %s -> %s, no rules %s -> %s",
           senderResets ? "sender" : "receiver", MiB(static_cast<std::int64_t>(received.load())), rebuildMs,
           TimeLimitMs(2000), rb.ReceivedSha == ra.SentSha && ra.ReceivedSha == rb.SentSha ? "yes" : "NO", Counts(idle).c_str(),
           Counts(after).c_str(), Counts(Before).c_str(), Counts(cleared).c_str());
}

INSTANTIATE_TEST_SUITE_P(Reliability, ResetCase,
                         ::testing::Values(ResetSide{"SenderResets", true}, ResetSide{"ReceiverResets", false}),
                         [](const auto& test) { return std::string(test.param.Name); });

// ---------------------------------------------------------------------------------------------------
// Case 6: connect/close storms and a thousand failed connect attempts leave nothing behind.

class CycleCase : public EngineCase, public ::testing::WithParamInterface<int> {};

TEST_P(CycleCase, ConnectCloseCyclesLeaveNothingBehind) {
    const int concurrency = GetParam();
    const int cycles = Scaled(1000, 100);
    const std::vector<std::uint16_t> ports = FreePorts(2);
    AddRule(ports[0], ports[1]);
    ASSERT_TRUE(WaitListening(ports));

    // A first round grows what grows once (the journal's queue, the allocator's pools).
    std::atomic<bool> done{false};
    CycleStats warm;
    // The cycles run in a thread of their own because this one has to tick: a pair used by a
    // closed client is rebuilt only by a supervisor pass.
    std::jthread driver([&] {
        warm = RunConnectCycles(ports, 50, concurrency, 30000);
        done.store(true);
    });
    TickUntil([&] { return done.load(); }, 35000);
    driver.join();
    // Long enough for two more passes, so that the pair left by the last warm-up clients is
    // rebuilt before the base is taken.
    TickFor(2200);
    const ProcessSample base = SampleProcess();
    const std::int64_t baseMemory = MemoryInUse();

    // Still true from the first round; left so, the next wait would end at once.
    done.store(false);
    CycleStats stats;
    driver = std::jthread([&] {
        stats = RunConnectCycles(ports, cycles, concurrency, 120000);
        done.store(true);
    });
    // 10 s more than the cycles' own limit, so a slow run ends by that limit and its counts can
    // still be checked.
    ASSERT_TRUE(TickUntil([&] { return done.load(); }, 130000));
    driver.join();
    ProcessSample after;
    // The last clients' pair is rebuilt at the next ticks; then it is idle again.
    TickUntil(
        [&] {
            after = SampleProcess();
            return after.Fds == base.Fds && after.Threads == base.Threads;
        },
        5000, 1000);
    const std::int64_t grown = MemoryInUse() - baseMemory;
    // Each cycle has exactly one of three outcomes, so a sum below cycles means that the round was
    // cut short.
    EXPECT_EQ(stats.Connected + stats.Refused + stats.Unanswered, cycles);
    // Refusals during rebuilds are allowed, but with 1000 cycles at least 501 must have connected,
    // or the case would have tested little.
    EXPECT_GT(stats.Connected, cycles / 2);
    EXPECT_EQ(after.Fds, base.Fds);
    EXPECT_EQ(after.Threads, base.Threads);
    // Only growth is limited; a negative difference passes.
    EXPECT_LE(grown, static_cast<std::int64_t>(2 * MiBytes));
    Figure("case6", "%d connect/close cycles, %d at a time (%d made, %d refused during rebuilds, %d unanswered): "
           "%s -> %s, %s memory %+.2f MiB (limit +2)",
           cycles, concurrency, stats.Connected, stats.Refused, stats.Unanswered, Counts(base).c_str(),
           Counts(after).c_str(), MemoryMeasure(), MiB(grown));
}

INSTANTIATE_TEST_SUITE_P(Reliability, CycleCase, ::testing::Values(1, 20),
                         [](const auto& test) { return test.param == 1 ? "Sequential" : "TwentyAtATime"; });

TEST_F(EngineCase, FailedConnectAttemptsLeaveNothingBehind) {
    const int attempts = Scaled(1000, 100);
    // Time moves only through Advance, so a thousand waits of 61 s take no real minutes. Whole
    // steps keep the quarter second of the start.
    FakeClock clock(std::floor(static_cast<double>(time32())) + 0.25);
    SetClock(&clock);
    const std::uint16_t listenPort = FreePort();
    const std::uint16_t deadPort = FreePort();  // nothing listens there: every attempt is refused
    // The empty first host listens on listenPort, while the second endpoint connects out to
    // deadPort.
    AddRule(listenPort, deadPort, u"", Loop);
    const int failures = Sink.Watch(u"cTcpClientConnection Exception ");
    Tick();  // the pair starts; its first attempt is at once
    ASSERT_TRUE(FlushUntil([&] { return Sink.Seen(failures) == 1; }, 5000));
    // The supervisor is left out from here on: the clock runs ahead, and the case is about one endpoint.
    for (int i = 0; i < 20; ++i) {
        clock.Advance(61);
        // The first attempt made the count 1, so step i must bring it to 2 + i, ending at 21 for i
        // = 19. An attempt too many would overshoot the equality and fail as well.
        ASSERT_TRUE(FlushUntil([&] { return Sink.Seen(failures) == 2 + i; }, 5000)) << "warm-up attempt " << i;
    }
    const ProcessSample base = SampleProcess();
    const std::int64_t baseMemory = MemoryInUse();
    const auto began = SteadyClock::now();
    int made = 0;
    for (int i = 0; i < attempts; ++i) {
        clock.Advance(61);
        // Continues from the 21 of the warm-up: step 0 expects 22. It breaks instead of asserting
        // so that the rules and the clock are still put back below.
        if (!FlushUntil([&] { return Sink.Seen(failures) == 22 + i; }, 5000)) break;
        ++made;
    }
    const double seconds = MsSince(began) / 1000.0;
    // No attempt between the steps: exactly one per 61 s.
    SleepMs(50);
    // Brings in lines written during the sleep, so an attempt without a clock step would show in
    // the total.
    ReLog.Flush();
    const ProcessSample after = SampleProcess();
    const std::int64_t grown = MemoryInUse() - baseMemory;
    EXPECT_EQ(made, attempts);
    // One first attempt, 20 for the warm-up and one per step: 1021 for 1000 attempts.
    EXPECT_EQ(Sink.Seen(failures), 21 + attempts);
    EXPECT_EQ(after.Fds, base.Fds);
    EXPECT_EQ(after.Threads, base.Threads);
    EXPECT_LE(grown, static_cast<std::int64_t>(2 * MiBytes));
    // The rules end while the fake clock still exists, since a running pair times its attempts by
    // it.
    Rules.Clear();
    SetClock(nullptr);
    const ProcessSample cleared = SampleProcess();
    EXPECT_EQ(cleared.Fds, Before.Fds);
    EXPECT_EQ(cleared.Threads, Before.Threads);
    Figure("case6", "%d failed connect attempts, clock advanced 61 s each (%.1f s): %s -> %s, %s memory %+.2f MiB "
           "(limit +2); no rules %s -> %s",
           made, seconds, Counts(base).c_str(), Counts(after).c_str(), MemoryMeasure(), MiB(grown),
           Counts(Before).c_str(), Counts(cleared).c_str());
}

// ---------------------------------------------------------------------------------------------------
// Case 7: a connect that is never answered; closing the rule or all rules ends the worker at once.

class UnansweredCase : public EngineCase, public ::testing::WithParamInterface<bool> {};

TEST_P(UnansweredCase, ClosingEndsTheBlockedWorkerQuickly) {
    const bool allRules = GetParam();
    DeafListener deaf;
    if (!deaf.Deaf()) GTEST_SKIP() << "this system answers connects beyond a full accept queue";
    // The listener may have unanswered connects of its own, so the case looks for a change in this
    // number, not for zero.
    const int waitingBefore = SocketsToward(deaf.Port(), TcpSynSent);
    // Taken here because Before does not include the sockets that deaf holds.
    const ProcessSample start = SampleProcess();
    const std::uint16_t listenPort = FreePort();
    RuleData* rule = AddRule(listenPort, deaf.Port(), u"", Loop);

    // This pass starts the connect. Timing it shows whether the supervisor waits for the answer,
    // which would hold up all other rules.
    auto began = SteadyClock::now();
    Tick();
    const double passMs = MsSince(began);
    ASSERT_TRUE(TickUntil([&] { return SocketsToward(deaf.Port(), TcpSynSent) > waitingBefore; }, 5000))
        << "the connect attempt never started";
    TickFor(300);  // well inside the attempt

    began = SteadyClock::now();
    // Two ways to the same end: clearing removes the rule itself, while ReleaseProxy ends its pair
    // and leaves the rule in Rules.
    if (allRules)
        Rules.Clear();
    else
        rule->ReleaseProxy();
    const double closeMs = MsSince(began);
    // Sampled with no settling time, so the worker must already have ended when the call returns.
    const ProcessSample after = SampleProcess();
    EXPECT_LE(passMs, TimeLimitMs(200)) << "the supervisor pass waited on the connect";
    EXPECT_LE(closeMs, TimeLimitMs(200));
    // An exact match: the half-open socket has to be closed along with the worker, not left until
    // the system gives up on it.
    EXPECT_EQ(SocketsToward(deaf.Port(), TcpSynSent), waitingBefore) << "the abandoned attempt's socket stays";
    // Without a pair the process holds what it held before the rule existed.
    EXPECT_EQ(after.Threads, start.Threads);
    EXPECT_EQ(after.Fds, start.Fds);
    Figure("case7", "connect never answered, %s: worker ended in %.0f ms (limit %.0f); supervisor pass that started "
           "it took %.0f ms",
           allRules ? "all rules cleared (window closing)" : "rule released", closeMs, TimeLimitMs(200), passMs);
}

INSTANTIATE_TEST_SUITE_P(Reliability, UnansweredCase, ::testing::Values(false, true),
                         [](const auto& test) { return test.param ? "ClearAllRules" : "ReleaseRule"; });

// ---------------------------------------------------------------------------------------------------
// Case 8: a port already taken by another program.

TEST_F(EngineCase, TakenPortIsJournalledEveryPassAndTakenOnceFree) {
    // Two ports for each of three rules; only ports[2], the first port of the middle rule, is held
    // by the other program.
    const std::vector<std::uint16_t> ports = FreePorts(6);
    const std::uint16_t taken = ports[2];
    PortHolder other(taken);
    ASSERT_TRUE(other.Valid());
    AddRule(ports[0], ports[1]);              // before the failing rule
    RuleData* failing = AddRule(taken, ports[3]);
    AddRule(ports[4], ports[5]);              // after it
    const int exceptions = Sink.Watch(u"Exception: ");

    const int passes = 3;
    for (int pass = 1; pass <= passes; ++pass) {
        // Called directly so that exactly one pass runs per round. The count is a running total:
        // 1, 2, then 3.
        Tick();
        EXPECT_EQ(Sink.Seen(exceptions), pass) << "one line per pass";
        if (pass < passes) SleepMs(1000);
    }
    const std::set<std::uint16_t> meanwhile = ListeningPorts();
    EXPECT_TRUE(meanwhile.count(ports[0]) && meanwhile.count(ports[1])) << "the rule before it does not run";
    // Only reported in the figure; the case passes whether or not the later rule ran.
    const bool laterRan = meanwhile.count(ports[4]) > 0;

    // The rule before the failing one relays.
    {
        PeerSocket x = PeerSocket::Connect(ports[0]), y = PeerSocket::Connect(ports[1]);
        ASSERT_TRUE(x.Valid() && y.Valid());
        ASSERT_TRUE(x.SendAll("ping"));
        std::vector<std::uint8_t> got;
        TickUntil(
            [&] {
                // Asks only for what is missing: after "pi" the next read wants 2 bytes. The 10 ms
                // slices let the ticks go on between reads.
                std::vector<std::uint8_t> more = y.Read(4 - got.size(), 10);
                got.insert(got.end(), more.begin(), more.end());
                return got.size() == 4;
            },
            5000);
        EXPECT_EQ(std::string(got.begin(), got.end()), "ping");
    }

    // Once the other program lets go of the port, the rule listens there within 2 s; the ticks keep
    // their rhythm.
    other.Release();
    auto freed = SteadyClock::now();
    // The next tick can be up to a second away, so the 2 s limit leaves room for that pass to find
    // the port free.
    EXPECT_TRUE(TickUntil([&] { return ListeningPorts().count(taken) > 0; }, 5000));
    const double listenMs = MsSince(freed);
    EXPECT_LE(listenMs, TimeLimitMs(2000));

    // A listening port that has just been closed, with a served client's connection behind it, is taken
    // again by the pass that follows at once (as after an edit of the rule).
    {
        PeerSocket x = PeerSocket::Connect(taken), y = PeerSocket::Connect(ports[3]);
        ASSERT_TRUE(x.Valid() && y.Valid());
        ASSERT_TRUE(x.SendAll("pong"));
        EXPECT_EQ(y.Read(4).size(), 4u);
        // Both clients are still open here, which is what makes the engine's side the first to
        // close.
        failing->ReleaseProxy();  // the server side closes first: its connection waits in TIME_WAIT
    }
    const auto closed = SteadyClock::now();
    // Ticks at once, outside the rhythm, and the next tick comes 1000 ms later. If this pass could
    // not take the port, the retake would therefore miss the 1000 ms limit, unless TimeLimitMs
    // allows more.
    Tick();
    EXPECT_TRUE(TickUntil([&] { return ListeningPorts().count(taken) > 0; }, 3000, 1000));
    const double retakeMs = MsSince(closed);
    EXPECT_LE(retakeMs, TimeLimitMs(1000));
    Figure("case8", "port taken: %d exception lines in %d passes, rule before it relays: yes, rule after it ran: %s; "
           "listening %.0f ms after the port was freed (limit %.0f); just-closed port taken again in %.0f ms "
           "(limit %.0f)",
           Sink.Seen(exceptions), passes, laterRan ? "yes" : "no", listenMs, TimeLimitMs(2000), retakeMs,
           TimeLimitMs(1000));
}

}  // namespace
}  // namespace rel
