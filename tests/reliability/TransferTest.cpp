// Bulk data through running rules: every kind of pair at once, a slow reader beside a fast rule, a
// client that sends and leaves at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "EngineHarness.h"
#include "Peers.h"
#include "Rules.h"
#include "Scale.h"
#include "Sha256.h"

namespace rel {
namespace {

const MString Loop = u"127.0.0.1";

// Runs a transfer plan for each socket, each on its own thread, while the test thread ticks.
class Transfers {
public:
    void Add(PeerSocket& socket, const TransferPlan& plan) { Jobs.push_back(Job{&socket, plan, {}}); }
    void Start() {
        Left.store(static_cast<int>(Jobs.size()));
        for (Job& job : Jobs)
            Threads.emplace_back([this, &job] {
                job.Result = RunTransfer(*job.Socket, job.Plan);
                Left.fetch_sub(1);
            });
    }
    bool Done() const { return Left.load() == 0; }
    void Join() {
        for (std::jthread& t : Threads) t.join();
        Threads.clear();
    }
    const TransferResult& Result(std::size_t i) const { return Jobs[i].Result; }
    ~Transfers() { Join(); }

private:
    struct Job {
        PeerSocket* Socket;
        TransferPlan Plan;
        TransferResult Result;
    };
    std::deque<Job> Jobs;
    std::vector<std::jthread> Threads;
    std::atomic<int> Left{0};
};

// ---------------------------------------------------------------------------------------------------
// Case 1: the same amount each way at once through a listening–listening, a listening–connecting and a
// connecting–connecting rule. The counters start just below 2^32, so that they wrap on the way.

TEST_F(EngineCase, EveryKindOfPairCarriesBothDirectionsWhole) {
    const std::uint64_t n = Scaled<std::uint64_t>(1024 * MiBytes, 64 * MiBytes);
    const std::vector<std::uint16_t> ports = FreePorts(3);
    PeerListener far1, far2, far3;
    ASSERT_TRUE(far1.Valid() && far2.Valid() && far3.Valid());

    RuleData* rules[3] = {AddRule(ports[0], ports[1]), AddRule(ports[2], far1.Port(), u"", Loop),
                          AddRule(far2.Port(), far3.Port(), Loop, Loop)};
    const char* kinds[3] = {"listening-listening", "listening-connecting", "connecting-connecting"};
    std::uint32_t start1[3], start2[3];
    for (int r = 0; r < 3; ++r) {
        start1[r] = static_cast<std::uint32_t>(0x100000000ULL - n / 2 - 1000 * static_cast<unsigned>(r));
        start2[r] = static_cast<std::uint32_t>(0x100000000ULL - n / 3 - 7);
        rules[r]->RxBytes1.store(start1[r]);
        rules[r]->RxBytes2.store(start2[r]);
    }
    ASSERT_TRUE(WaitListening({ports[0], ports[1], ports[2]}));

    // Socket 1's peer and socket 2's peer of each rule.
    PeerSocket a[3], b[3];
    a[0] = PeerSocket::Connect(ports[0]);
    b[0] = PeerSocket::Connect(ports[1]);
    a[1] = PeerSocket::Connect(ports[2]);
    b[1] = far1.Accept();
    a[2] = far2.Accept();
    b[2] = far3.Accept();
    for (int r = 0; r < 3; ++r) ASSERT_TRUE(a[r].Valid() && b[r].Valid()) << kinds[r];

    Transfers transfers;
    for (int r = 0; r < 3; ++r) {
        TransferPlan fromA{n, 100u + static_cast<unsigned>(r), n, Scaled(300000, 600000), 30000};
        TransferPlan fromB{n, 200u + static_cast<unsigned>(r), n, Scaled(300000, 600000), 30000};
        transfers.Add(a[r], fromA);
        transfers.Add(b[r], fromB);
    }
    const auto began = SteadyClock::now();
    transfers.Start();
    ASSERT_TRUE(TickUntil([&] { return transfers.Done(); }, Scaled(330000, 630000)));
    transfers.Join();
    const double seconds = MsSince(began) / 1000.0;

    // The counter is added right after the send, so the receiver may be a moment ahead of it.
    TickUntil(
        [&] {
            for (int r = 0; r < 3; ++r)
                if (rules[r]->RxBytes1.load() != static_cast<std::uint32_t>(start1[r] + n) ||
                    rules[r]->RxBytes2.load() != static_cast<std::uint32_t>(start2[r] + n))
                    return false;
            return true;
        },
        3000, 100);

    for (int r = 0; r < 3; ++r) {
        SCOPED_TRACE(kinds[r]);
        const TransferResult& ra = transfers.Result(2 * static_cast<std::size_t>(r));
        const TransferResult& rb = transfers.Result(2 * static_cast<std::size_t>(r) + 1);
        EXPECT_EQ(ra.Error, "");
        EXPECT_EQ(rb.Error, "");
        EXPECT_EQ(ra.Sent, n);
        EXPECT_EQ(rb.Received, n);
        EXPECT_EQ(rb.ReceivedSha, ra.SentSha) << "socket 1 -> socket 2";
        EXPECT_EQ(ra.ReceivedSha, rb.SentSha) << "socket 2 -> socket 1";
        // Received on socket 1 and sent on socket 2, and the other way; both wrapped past 2^32.
        EXPECT_EQ(rules[r]->RxBytes1.load(), static_cast<std::uint32_t>(start1[r] + n));
        EXPECT_EQ(rules[r]->RxBytes2.load(), static_cast<std::uint32_t>(start2[r] + n));
        EXPECT_LT(rules[r]->RxBytes1.load(), start1[r]) << "the counter did not wrap";
        Figure("case1", "%s: %.0f MiB each way, sha256 equal both ways: %s, counters %u/%u (wrapped), %.1f s",
               kinds[r], MiB(static_cast<std::int64_t>(n)),
               (rb.ReceivedSha == ra.SentSha && ra.ReceivedSha == rb.SentSha) ? "yes" : "NO",
               rules[r]->RxBytes1.load(), rules[r]->RxBytes2.load(), std::max(ra.Seconds, rb.Seconds));
    }
    Figure("case1", "all three rules together: %.0f MiB relayed in %.1f s (%.0f MiB/s)",
           MiB(static_cast<std::int64_t>(6 * n)), seconds, MiB(static_cast<std::int64_t>(6 * n)) / seconds);
}

// ---------------------------------------------------------------------------------------------------
// Case 3: a reader that takes 4 KiB every 100 ms on one rule must not slow down another rule.

// Reads 4 KiB every 100 ms until want bytes came, the stream ended or the deadline passed.
TransferResult ReadSlowly(PeerSocket& socket, std::uint64_t want, int timeoutMs) {
    TransferResult result;
    Sha256 sha;
    const auto deadline = AfterMs(timeoutMs);
    std::vector<std::uint8_t> chunk(4096);
    while (result.Received < want && MsLeft(deadline) > 0) {
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), want - result.Received));
        std::ptrdiff_t r = socket.RecvSome(chunk.data(), take);
        if (r == 0) {
            result.EndSeen = true;
            break;
        }
        if (r > 0) {
            sha.Update(chunk.data(), static_cast<std::size_t>(r));
            result.Received += static_cast<std::uint64_t>(r);
        }
        SleepMs(100);
    }
    if (result.Received == want) result.ReceivedSha = sha.FinalHex();
    else result.Error = "received " + std::to_string(result.Received) + " of " + std::to_string(want);
    return result;
}

TEST_F(EngineCase, SlowReaderDoesNotHoldBackAnotherRule) {
    const std::uint64_t fastBytes = Scaled<std::uint64_t>(192 * MiBytes, 16 * MiBytes);
    const std::uint64_t slowBytes = 480 * KiB;  // 12 s at 4 KiB every 100 ms
    const std::vector<std::uint16_t> ports = FreePorts(4);
    AddRule(ports[0], ports[1]);  // the fast rule
    AddRule(ports[2], ports[3]);  // the slow rule
    ASSERT_TRUE(WaitListening(ports));

    PeerSocket fastA = PeerSocket::Connect(ports[0]), fastB = PeerSocket::Connect(ports[1]);
    ASSERT_TRUE(fastA.Valid() && fastB.Valid());
    std::uint64_t seed = 1;
    // One run of the fast rule: fastBytes from socket 1 to socket 2, checked against the stream as it
    // comes (no hashing, so that the time is the relay's); its time in seconds.
    auto fastRun = [&]() -> double {
        Transfers t;
        ++seed;
        TransferPlan send{fastBytes, seed, 0, 120000, 30000};
        send.Hash = false;
        TransferPlan take{0, 0, fastBytes, 120000, 30000};
        take.Hash = false;
        take.ExpectSeed = seed;
        t.Add(fastA, send);
        t.Add(fastB, take);
        const auto began = SteadyClock::now();
        t.Start();
        EXPECT_TRUE(TickUntil([&] { return t.Done(); }, 130000));
        t.Join();
        const double seconds = MsSince(began) / 1000.0;
        EXPECT_EQ(t.Result(1).Error, "") << "fast rule";
        EXPECT_TRUE(t.Result(1).Matched) << "fast rule";
        return seconds;
    };

    // The best of several runs each way: a busy machine only ever adds time.
    std::vector<double> alone, beside;
    for (int i = 0; i < 3; ++i) alone.push_back(fastRun());

    // The slow rule: a sender that goes as fast as TCP lets it, a reader with a small receive window.
    PeerSocket slowA = PeerSocket::Connect(ports[2]), slowB = PeerSocket::Connect(ports[3], 5000, 4096);
    ASSERT_TRUE(slowA.Valid() && slowB.Valid());
    TransferResult slowSent, slowGot;
    std::atomic<bool> slowDone{false};
    std::jthread sender([&] { slowSent = RunTransfer(slowA, TransferPlan{slowBytes, 77, 0, 60000, 60000}); });
    std::jthread reader([&] {
        slowGot = ReadSlowly(slowB, slowBytes, 60000);
        slowDone.store(true);
    });
    TickFor(500);  // the slow rule's buffers fill up
    for (int i = 0; i < 5 && !slowDone.load(); ++i) beside.push_back(fastRun());
    const bool slowStillRunning = !slowDone.load();
    TickUntil([&] { return slowDone.load(); }, 70000);
    sender.join();
    reader.join();
    for (int i = 0; i < 3; ++i) alone.push_back(fastRun());

    const double bestAlone = *std::min_element(alone.begin(), alone.end());
    const double bestBeside = *std::min_element(beside.begin(), beside.end());
    const double ratio = bestBeside / bestAlone;
    EXPECT_TRUE(slowStillRunning) << "the slow reader finished before the fast rule was measured beside it";
    // A relay that lets the slow reader hold its loop stalls the fast rule for whole seconds (the slow
    // reader takes 12 s), which no busy machine explains; the bound leaves room for the machine's own
    // noise (1.30 was seen beside other builds). Under a sanitizer the timing says more about the
    // instrumentation than about the relay: reported only.
    if (!Sanitized) {
        EXPECT_LE(ratio, 2.0) << "alone " << bestAlone << " s, beside the slow rule " << bestBeside << " s";
    }
    EXPECT_EQ(slowGot.Error, "");
    EXPECT_EQ(slowGot.ReceivedSha, slowSent.SentSha) << "slow rule";
    auto list = [](const std::vector<double>& runs) {
        std::string text;
        for (double r : runs) text += (text.empty() ? "" : " ") + std::to_string(r).substr(0, 4);
        return text;
    };
    Figure("case3", "fast rule %.0f MiB: alone %.2f s (runs %s), beside the slow reader %.2f s (runs %s), ratio %.2f "
           "(limit 2.0); slow rule %llu KiB whole: %s",
           MiB(static_cast<std::int64_t>(fastBytes)), bestAlone, list(alone).c_str(), bestBeside, list(beside).c_str(), ratio,
           static_cast<unsigned long long>(slowBytes / KiB), slowGot.ReceivedSha == slowSent.SentSha ? "yes" : "NO");
}

// ---------------------------------------------------------------------------------------------------
// Case 5: a client that sends 1 MiB and closes at once; the connected other side gets exactly that.

struct SendAndLeave {
    const char* Name;
    bool FarSideConnects;  // socket 2 connects out to the test's listener instead of listening
    int ReaderDelayMs;     // pause after every 64 KiB the other side reads; 0: full speed
};

class SendAndLeaveCase : public EngineCase, public ::testing::WithParamInterface<SendAndLeave> {};

TEST_P(SendAndLeaveCase, OtherSideGetsExactlyWhatWasSent) {
    const SendAndLeave& c = GetParam();
    constexpr std::size_t size = 1 << 20;
    const int rounds = Scaled(5, 2);
    const std::uint16_t port1 = FreePort();
    // A paced reader also has a small receive window, so that the relay really holds bytes back.
    const int window = c.ReaderDelayMs > 0 ? 16384 : 0;
    PeerListener far(0, 16, window);
    const std::uint16_t port2 = c.FarSideConnects ? far.Port() : FreePort();
    AddRule(port1, port2, u"", c.FarSideConnects ? Loop : MString());
    ASSERT_TRUE(WaitListening(c.FarSideConnects ? std::vector<std::uint16_t>{port1}
                                                : std::vector<std::uint16_t>{port1, port2}));

    std::vector<std::uint8_t> data(size);
    int whole = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The pair of the previous round is rebuilt first; the other side connects anew.
        PeerSocket other = c.FarSideConnects ? far.Accept(5000) : PeerSocket::Connect(port2, 5000, window);
        ASSERT_TRUE(other.Valid());
        StreamSource(500u + static_cast<unsigned>(round)).Fill(data.data(), size);
        Sha256 sentSha;
        sentSha.Update(data.data(), size);
        const std::string expected = sentSha.FinalHex();

        std::atomic<bool> readerDone{false};
        std::uint64_t got = 0;
        std::string gotSha;
        std::jthread reader([&] {
            Sha256 sha;
            std::vector<std::uint8_t> chunk(64 * 1024);
            const auto deadline = AfterMs(20000);
            while (MsLeft(deadline) > 0) {
                std::ptrdiff_t r = other.RecvSome(chunk.data(), chunk.size());
                if (r == 0) break;  // the rebuilt pair closes this side's connection
                if (r < 0) {
                    other.Wait(true, false, 50);
                    continue;
                }
                sha.Update(chunk.data(), static_cast<std::size_t>(r));
                got += static_cast<std::uint64_t>(r);
                if (c.ReaderDelayMs > 0) SleepMs(c.ReaderDelayMs);
            }
            gotSha = sha.FinalHex();
            readerDone.store(true);
        });
        {
            PeerSocket client = PeerSocket::Connect(port1);
            ASSERT_TRUE(client.Valid());
            ASSERT_TRUE(client.SendAll(data.data(), size));
        }  // closed at once
        // Ticks come at any moment after the close; here as early as they can, then every 20 ms, so that a
        // rebuild of the pair falls while the bytes are still on their way if it ever can.
        TickUntil([&] { return readerDone.load(); }, 25000, 20);
        reader.join();
        EXPECT_EQ(got, size);
        EXPECT_EQ(gotSha, expected);
        if (got == size && gotSha == expected) ++whole;
    }
    Figure("case5", "%s: %d of %d rounds delivered exactly 1 MiB", c.Name, whole, rounds);
}

INSTANTIATE_TEST_SUITE_P(Reliability, SendAndLeaveCase,
                         ::testing::Values(SendAndLeave{"listening, fast reader", false, 0},
                                           SendAndLeave{"listening, paced reader", false, 10},
                                           SendAndLeave{"connecting, fast reader", true, 0},
                                           SendAndLeave{"connecting, paced reader", true, 10}),
                         [](const auto& test) {
                             std::string name = test.param.Name;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

}  // namespace
}  // namespace rel
