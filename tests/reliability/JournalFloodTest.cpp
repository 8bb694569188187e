// A journal flood: a rule relaying at 100 MB/s in hexadecimal while the journal is flushed every tick.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "EngineHarness.h"
#include "Peers.h"
#include "Richlogclass.h"
#include "Scale.h"

namespace rel {
namespace {

const std::u16string LeftOut = u"Журнал переполнен: пропущено ";

TEST_F(EngineCase, JournalFloodStaysBoundedAndSaysWhatItLeftOut) {
    const int seconds = Scaled(8, 3);
    constexpr std::uint64_t rate = 100'000'000;
    const std::uint64_t total = rate * static_cast<std::uint64_t>(seconds);
    const std::vector<std::uint16_t> ports = FreePorts(2);
    AddRule(ports[0], ports[1], MString(), MString(), true, 0x008000);
    const int leftOut = Sink.Watch(LeftOut);
    ASSERT_TRUE(WaitListening(ports));
    PeerSocket a = PeerSocket::Connect(ports[0]), b = PeerSocket::Connect(ports[1]);
    ASSERT_TRUE(a.Valid() && b.Valid());
    TickFor(1100);
    const std::int64_t base = MemoryInUse();

    // Small writes, as a device sends them, make many chunks and so many lines.
    TransferPlan send{total, 11, 0, 120000, 30000};
    send.BytesPerSecond = rate;
    send.WriteSize = 16 * 1024;
    TransferResult sent, got;
    std::atomic<int> left{2};
    std::jthread sender([&] {
        sent = RunTransfer(a, send);
        left.fetch_sub(1);
    });
    std::jthread receiver([&] {
        got = RunTransfer(b, TransferPlan{0, 0, total, 120000, 30000});
        left.fetch_sub(1);
    });
    std::int64_t peak = base;
    TickUntil(
        [&] {
            peak = std::max(peak, MemoryInUse());
            return left.load() == 0;
        },
        150000);
    sender.join();
    receiver.join();
    TickFor(1100);
    peak = std::max(peak, MemoryInUse());

    EXPECT_EQ(got.Error, "");
    EXPECT_EQ(got.ReceivedSha, sent.SentSha);
    EXPECT_LE(peak - base, static_cast<std::int64_t>(64 * MiBytes));
    // The view is paged by its text as well as by its lines: long hexadecimal lines never pile up
    // to more than a few megabytes of text.
    EXPECT_LE(static_cast<std::int64_t>(Sink.LongestText) * 2, static_cast<std::int64_t>(16 * MiBytes));
    EXPECT_GE(Sink.Clears, 1);
    // The flood is more than the journal keeps: it says so after a flush, with how much it left out.
    EXPECT_GE(Sink.Seen(leftOut), 1);
    // "… пропущено N строк (M байт)"
    const std::u16string line = Sink.LastWith(LeftOut);
    auto numberAfter = [&line](std::size_t from) {
        unsigned long long value = 0;
        for (std::size_t i = from; i < line.size() && line[i] >= u'0' && line[i] <= u'9'; ++i)
            value = value * 10 + (line[i] - u'0');
        return value;
    };
    const std::size_t at = line.find(LeftOut);
    ASSERT_NE(at, std::u16string::npos);
    const unsigned long long lines = numberAfter(at + LeftOut.size());
    const unsigned long long bytes = numberAfter(line.find(u'(', at) + 1);
    EXPECT_NE(line.find(u" строк ("), std::u16string::npos) << MString(line).ToUtf8();
    EXPECT_NE(line.find(u" байт)"), std::u16string::npos) << MString(line).ToUtf8();
    EXPECT_GT(lines, 0u);
    EXPECT_GT(bytes, 0u);
    Figure("case11", "engine: %d s at %.0f MB/s in hex: %s, journal %lld lines shown on %d pages (at most %.1f MB of "
           "text), %d left-out reports (last: %llu lines, %llu bytes), %s memory +%.1f MiB at most (limit +64)",
           seconds, static_cast<double>(rate) / 1e6, got.ReceivedSha == sent.SentSha ? "sha256 equal" : "SHA256 DIFFERS",
           static_cast<long long>(Sink.TotalLines), Sink.Clears + 1, Sink.LongestText * 2 / 1e6, Sink.Seen(leftOut),
           lines, bytes, MemoryMeasure(), MiB(peak - base));
}

}  // namespace
}  // namespace rel
