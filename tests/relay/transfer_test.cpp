// Bulk transfers through running pairs: nothing lost, each direction on its own, a bounded journal.
#include "Proxysrvunit.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ChunkLine.h"
#include "relay_test_support.h"

namespace {

using loopback::Socket;
using relaytest::Combination;
using relaytest::SideSetup;

constexpr std::size_t StreamBytes = 64u << 20;
constexpr int StreamDeadlineMs = 240000;

struct StreamEnd {
    std::string Digest;
    std::size_t Bytes = 0;
    bool Ok = true;
};

// Sends total bytes of a reproducible stream and hashes them.
void SendStream(Socket& s, std::uint64_t seed, std::size_t total, StreamEnd& out) {
    relaytest::ByteStream stream(seed);
    relaytest::Sha256 sha;
    std::vector<std::uint8_t> block(64 * 1024);
    auto deadline = loopback::After(StreamDeadlineMs);
    while (out.Bytes < total) {
        std::size_t n = std::min(block.size(), total - out.Bytes);
        stream.Fill(block.data(), n);
        sha.Update(block.data(), n);
        if (!s.SendAll(block.data(), n, loopback::MsLeft(deadline))) {
            out.Ok = false;
            break;
        }
        out.Bytes += n;
    }
    out.Digest = sha.HexDigest();
}

// Receives total bytes and hashes them; starts only once gate (if any) is open.
void ReceiveStream(Socket& s, std::size_t total, StreamEnd& out, const std::atomic<bool>* gate = nullptr) {
    auto deadline = loopback::After(StreamDeadlineMs);
    if (gate) {
        while (!gate->load() && loopback::MsLeft(deadline) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    relaytest::Sha256 sha;
    std::vector<std::uint8_t> block(128 * 1024);
    while (out.Bytes < total) {
        std::ptrdiff_t r = platform::RecvSome(s.Descriptor(), block.data(), std::min(block.size(), total - out.Bytes));
        if (r == 0) break;
        if (r > 0) {
            sha.Update(block.data(), static_cast<std::size_t>(r));
            out.Bytes += static_cast<std::size_t>(r);
            continue;
        }
        if (loopback::MsLeft(deadline) == 0) break;
        platform::WaitSocket(s.Descriptor(), true, false, loopback::MsLeft(deadline));
    }
    out.Ok = out.Bytes == total;
    out.Digest = sha.HexDigest();
}

class TransferTest : public relaytest::RuleFixture {
protected:
    void StartAndAttach(bool listens1, bool listens2) {
        S1.Configure(Rule.Port1, Rule.Host1, listens1);
        S2.Configure(Rule.Port2, Rule.Host2, listens2);
        Start();
        S1.Attach();
        S2.Attach();
        ASSERT_TRUE(S1.Far.Valid());
        ASSERT_TRUE(S2.Far.Valid());
    }

    SideSetup S1, S2;
};

class BothWaysTest : public TransferTest, public ::testing::WithParamInterface<Combination> {};

}  // namespace

TEST_P(BothWaysTest, SixtyFourMebibytesEachWayArriveWhole) {
    Rule.AsHex = true;
    StartAndAttach(GetParam().Listens1, GetParam().Listens2);
    StreamEnd sent12, got12, sent21, got21;
    {
        std::jthread a([&] { SendStream(S1.Far, 1, StreamBytes, sent12); });
        std::jthread b([&] { ReceiveStream(S2.Far, StreamBytes, got12); });
        std::jthread c([&] { SendStream(S2.Far, 2, StreamBytes, sent21); });
        std::jthread d([&] { ReceiveStream(S1.Far, StreamBytes, got21); });
    }
    ASSERT_TRUE(sent12.Ok && sent21.Ok);
    EXPECT_EQ(got12.Bytes, StreamBytes);
    EXPECT_EQ(got21.Bytes, StreamBytes);
    EXPECT_EQ(got12.Digest, sent12.Digest);
    EXPECT_EQ(got21.Digest, sent21.Digest);
    EXPECT_EQ(Rule.RxBytes1.load(), StreamBytes);
    EXPECT_EQ(Rule.RxBytes2.load(), StreamBytes);
    Journal.Reset();
}

INSTANTIATE_TEST_SUITE_P(Relay, BothWaysTest, ::testing::ValuesIn(relaytest::Combinations),
                         [](const ::testing::TestParamInfo<Combination>& p) { return std::string(p.param.Name); });

// One receiver reads nothing until the other direction has carried all its bytes: if the directions
// held each other up, that never happens. Then the stalled stream arrives whole.
TEST_F(TransferTest, StalledReceiverDoesNotHoldUpTheOtherDirection) {
    StartAndAttach(true, false);
    std::atomic<bool> otherDone{false};
    StreamEnd sent12, got12, sent21, got21;
    {
        std::jthread a([&] { SendStream(S1.Far, 3, StreamBytes, sent12); });
        std::jthread b([&] { ReceiveStream(S2.Far, StreamBytes, got12, &otherDone); });
        std::jthread c([&] { SendStream(S2.Far, 4, StreamBytes, sent21); });
        std::jthread d([&] {
            ReceiveStream(S1.Far, StreamBytes, got21);
            otherDone.store(true);
        });
    }
    EXPECT_EQ(got21.Bytes, StreamBytes);
    EXPECT_EQ(got21.Digest, sent21.Digest);
    EXPECT_EQ(got12.Bytes, StreamBytes);
    EXPECT_EQ(got12.Digest, sent12.Digest);
    // While stalled, the endpoint stopped reading just past its limit instead of dropping bytes.
    EXPECT_EQ(Rule.RxBytes1.load(), StreamBytes);
    Journal.Reset();
}

TEST_F(TransferTest, JournalFloodStaysWithinItsBound) {
    constexpr std::size_t Limit = 1u << 20;
    ReLog.SetQueueLimit(Limit);
    Rule.AsHex = true;
    StartAndAttach(true, true);
    StreamEnd sent, got;
    {
        std::jthread a([&] { SendStream(S1.Far, 5, 16u << 20, sent); });
        std::jthread b([&] { ReceiveStream(S2.Far, 16u << 20, got); });
    }
    EXPECT_EQ(got.Digest, sent.Digest);
    std::size_t queued = 0, longest = 0, marked = 0;
    {
        MAutoLock lock(ReLog.Lock);
        for (const TLogLine& line : ReLog.Queue) {
            std::size_t bytes = line.Text.Str().size() * sizeof(char16_t);
            queued += bytes;
            longest = std::max(longest, bytes);
            if (line.Text.Str().find(u" \u2026 (ещё ") != std::u16string::npos) ++marked;
        }
    }
    EXPECT_LE(queued, Limit);
    EXPECT_LE(longest, (64 + 2 * ChunkLineShown + 48) * sizeof(char16_t));
    EXPECT_GT(marked, 0u) << "no chunk was longer than a line shows";
    EXPECT_TRUE(ReLog.QueueFull());
    ReLog.SetQueueLimit(16u << 20);
    Journal.Reset();
}
