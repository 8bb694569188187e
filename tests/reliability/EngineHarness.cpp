// The relay engine run as the window runs it.
#include "EngineHarness.h"

#include <algorithm>
#include <thread>

#include "Peers.h"
#include "Richlogclass.h"
#include "Rules.h"

namespace rel {

namespace {
// Collects the journal in memory and drives the engine from the test's own thread. Each Tick runs
// a supervisor pass and then flushes the journal, which reaches the sink through SetSelText; there
// it is cut into lines that the watches count. The waiting methods repeat this until a condition
// holds, so rules are supervised only while a test ticks. FlushUntil leaves the supervisor out.
constexpr std::size_t KeptChars = 400;
constexpr std::size_t KeptLines = 2000;
}  // namespace

void JournalSink::SetSelText(const MString& text) {
    // Text may stop in the middle of a line: with "x" in Current, "ab\r\ncd" ends the line "xab"
    // and leaves "cd" for the next call. Length counts the line breaks too.
    std::u16string_view rest = text.View();
    Length += static_cast<std::int32_t>(rest.size());
    LongestText = std::max(LongestText, Length);
    for (;;) {
        std::size_t end = rest.find(u"\r\n");
        std::u16string_view piece = rest.substr(0, end);
        // Characters past the 400th are dropped here, so neither watches nor LastWith can find
        // text beyond them.
        if (Current.size() < KeptChars) Current.append(piece.substr(0, KeptChars - Current.size()));
        if (end == std::u16string_view::npos) break;
        EndLine();
        rest.remove_prefix(end + 2);
    }
}

void JournalSink::EndLine() {
    ++Lines;
    ++TotalLines;
    // A line counts once for a watch, however often the text occurs in it.
    for (auto& watch : Watches)
        if (Current.find(watch.first) != std::u16string::npos) ++watch.second;
    RecentLines.push_back(std::move(Current));
    if (RecentLines.size() > KeptLines) RecentLines.pop_front();
    Current.clear();
}

// Only the view's own size starts again; TotalLines, the recent lines, the watches and an
// unfinished Current carry on.
void JournalSink::Clear() {
    Lines = 0;
    Length = 0;
    ++Clears;
}

int JournalSink::Watch(const std::u16string& text) {
    Watches.emplace_back(text, 0);
    return static_cast<int>(Watches.size() - 1);
}

std::u16string JournalSink::LastWith(const std::u16string& text) const {
    for (auto it = RecentLines.rbegin(); it != RecentLines.rend(); ++it)
        if (it->find(text) != std::u16string::npos) return *it;
    return {};
}

void EngineCase::SetUp() {
    ASSERT_EQ(Rules.Count(), 0);
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer starts a thread of its own with the first thread the process makes; it is made
    // here, so that the counts of threads taken from now on compare the system's threads alone.
    std::thread([] {}).join();
#endif
    ReLog.SetView(&Sink);
    ReLog.ArchiveEnabled = false;
    // Flushed with the sink attached and before the sample, so that entries left waiting do not
    // fall into the case's own measurements.
    ReLog.Flush();
    Before = SampleProcess();
}

void EngineCase::TearDown() {
    // Rules stop first so their last lines can still be flushed, and the view is detached before
    // Sink is destroyed with the case.
    Rules.Clear();
    ReLog.Flush();
    ReLog.SetView(nullptr);
}

RuleData* EngineCase::AddRule(int port1, int port2, const MString& host1, const MString& host2, bool asHex,
                              TColor color) {
    RuleData* rule = Rules.Add();
    rule->Port1 = port1;
    rule->Port2 = port2;
    rule->Host1 = host1;
    rule->Host2 = host2;
    rule->AsHex = asHex;
    rule->Color = color;
    return rule;
}

void EngineCase::Tick() {
    LastTick = SteadyClock::now();
    SuperviseRules();
    ReLog.Flush();
}

bool EngineCase::TickUntil(const std::function<bool()>& done, int timeoutMs, int periodMs) {
    const auto deadline = AfterMs(timeoutMs);
    const auto period = std::chrono::milliseconds(periodMs);
    for (;;) {
        // LastTick outlives the call, so back-to-back waits keep one rhythm, and a direct Tick
        // moves it as well.
        if (SteadyClock::now() >= LastTick + period) Tick();
        // Tested before the deadline, so even a timeout of 0 checks once.
        if (done()) return true;
        if (MsLeft(deadline) == 0) return false;
        SleepMs(2);
    }
}

void EngineCase::TickFor(int ms, int periodMs) {
    TickUntil([] { return false; }, ms, periodMs);
}

bool EngineCase::WaitListening(const std::vector<std::uint16_t>& ports, int timeoutMs) {
    return TickUntil(
        [&] {
            // One snapshot serves all ports, so they must be listening at the same moment.
            std::set<std::uint16_t> listening = ListeningPorts();
            for (std::uint16_t p : ports)
                if (!listening.count(p)) return false;
            return true;
        },
        timeoutMs);
}

bool EngineCase::FlushUntil(const std::function<bool()>& done, int timeoutMs) {
    const auto deadline = AfterMs(timeoutMs);
    for (;;) {
        ReLog.Flush();
        if (done()) return true;
        if (MsLeft(deadline) == 0) return false;
        SleepMs(1);
    }
}

}  // namespace rel
