// Bulk transfers through running pairs: nothing lost, each direction on its own, a bounded journal.
#include "Proxysrvunit.h"

#include <atomic>
#include <cstring>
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
    out.Digest = sha.FinalHex();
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
        if (r == 0 || r == platform::RecvBroken) break;
        if (r > 0) {
            sha.Update(block.data(), static_cast<std::size_t>(r));
            out.Bytes += static_cast<std::size_t>(r);
            continue;
        }
        if (loopback::MsLeft(deadline) == 0) break;
        platform::WaitSocket(s.Descriptor(), true, false, loopback::MsLeft(deadline));
    }
    out.Ok = out.Bytes == total;
    out.Digest = sha.FinalHex();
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
    // The 32-bit counters wrap on the way, as they do; the 64-bit totals beside them count every byte.
    const std::uint32_t start = 0xFFFFFFFFu - 1000u;
    Rule.RxBytes1 = start;
    Rule.RxBytes2 = start;
    const std::uint64_t totalBefore = std::uint64_t{1} << 32;
    Rule.RxTotal2 = totalBefore;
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
    // A chunk is counted right after its send: the receiver may have read it a moment before.
    const auto wrapped = static_cast<std::uint32_t>(start + StreamBytes);
    EXPECT_TRUE(relaytest::Eventually([&] { return Rule.RxBytes1.load() == wrapped; })) << Rule.RxBytes1.load();
    EXPECT_TRUE(relaytest::Eventually([&] { return Rule.RxBytes2.load() == wrapped; })) << Rule.RxBytes2.load();
    EXPECT_EQ(Rule.RxTotal1.load(), StreamBytes);
    EXPECT_EQ(Rule.RxTotal2.load(), totalBefore + StreamBytes);
    EXPECT_NE(Rule.Side(0).Sent, 0) << "the last chunk's time";
    Journal.Reset();
}

// Every data line of one direction, in the journal's order, shows the next bytes of the stream and
// counts the ones it leaves out, so the lines add up to the stream: none lost, doubled or swapped,
// whether a chunk went out from the reading thread at once or waited for the peer's thread. Short
// messages come first and last, one by one; the receiver stalls until every buffer on the way is full,
// so that chunks wait and go out in parts, and then reads in small and in large pieces.
TEST_P(BothWaysTest, DataLinesFollowTheStreamInOrder) {
    constexpr std::size_t Total = 24u << 20;
    // The test takes the lines out of the queue as they come, which does not free the bound's count.
    ReLog.SetQueueLimit(64u << 20);
    StartAndAttach(GetParam().Listens1, GetParam().Listens2);
    std::string stream(Total, ' ');
    {
        std::vector<std::uint8_t> noise(Total);
        relaytest::ByteStream(7).Fill(noise.data(), Total);
        for (std::size_t i = 0; i < Total; ++i) stream[i] = static_cast<char>('a' + noise[i] % 26);
    }
    std::atomic<std::size_t> sentSoFar{0};
    std::atomic<bool> done{false};
    bool sentAll = true;
    std::size_t received = 0;
    {
        std::jthread sender([&] {
            std::size_t at = 0, piece = 1;
            while (at < Total && sentAll) {
                const bool shortOnes = at < 256 * 1024 || at > Total - 2 * 1024 * 1024;
                piece = shortOnes ? piece * 7 % 1501 + 1 : piece * 7 % 70001 + 1;
                const std::size_t n = std::min(piece, Total - at);
                sentAll = S1.Far.SendAll(stream.data() + at, n, 60000);
                at += n;
                sentSoFar.store(at);
                if (shortOnes) std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        });
        std::jthread receiver([&] {
            // Stalled until the sender has made no progress for a while: everything on the way is full.
            auto stallEnd = loopback::After(5000);
            std::size_t seen = 0;
            while (loopback::MsLeft(stallEnd) > 0 && sentSoFar.load() < Total) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (sentSoFar.load() == seen) break;
                seen = sentSoFar.load();
            }
            std::vector<char> block(64 * 1024);
            auto deadline = loopback::After(120000);
            while (received < Total && loopback::MsLeft(deadline) > 0) {
                const bool tail = received > Total - 3 * 1024 * 1024;
                if (tail) std::this_thread::sleep_for(std::chrono::microseconds(30));
                const std::size_t want = received < Total / 2 || tail ? 1000 : block.size();
                std::ptrdiff_t r =
                    platform::RecvSome(S2.Far.Descriptor(), block.data(), std::min(want, Total - received));
                if (r == 0 || r == platform::RecvBroken) break;
                if (r > 0) {
                    if (std::memcmp(block.data(), stream.data() + received, static_cast<std::size_t>(r)) != 0) break;
                    received += static_cast<std::size_t>(r);
                } else {
                    platform::WaitSocket(S2.Far.Descriptor(), true, false, 100);
                }
            }
            done.store(true);
        });
        while (!done.load()) {
            Journal.Collect();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ASSERT_TRUE(sentAll);
    ASSERT_EQ(received, Total) << "the stream arrived changed or cut short";
    ASSERT_TRUE(relaytest::Eventually([&] { return Rule.RxBytes1.load() == Total; }));
    Journal.Collect();

    const std::string head = S1.Name() + "->" + S2.Name() + ": ";
    const std::string marker = " \xE2\x80\xA6 (ещё ";
    std::size_t offset = 0, lines = 0, cut = 0;
    for (const auto& line : Journal.Lines) {
        if (line.Text.rfind(head, 0) != 0) continue;
        ++lines;
        const std::size_t end = line.Text.find(marker, head.size());
        const std::size_t shown = (end == std::string::npos ? line.Text.size() : end) - head.size();
        ASSERT_EQ(line.Text.compare(head.size(), shown, stream, offset, shown), 0)
            << "line " << lines << " does not show the bytes from " << offset << " on";
        std::size_t more = 0;
        if (end != std::string::npos) {
            more = std::stoul(line.Text.substr(end + marker.size()));
            ++cut;
        }
        offset += shown + more;
    }
    EXPECT_EQ(offset, Total) << "over " << lines << " data lines";
    EXPECT_GT(cut, 0u) << "no chunk waited long enough to be longer than a line shows";
    ReLog.SetQueueLimit(4u << 20);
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
