// The relay engine run as the window runs it: rules in Rules, a tick that supervises and flushes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "JournalView.h"
#include "MString.h"
#include "Peers.h"
#include "Probe.h"
#include "RuleData.h"

namespace rel {

/// A journal view that keeps little: the number of lines, the last lines (shortened) and how many
/// lines held each watched text. Cheap enough for floods of data lines.
class JournalSink : public IJournalView {
public:
    std::int32_t GetTextLen() override { return Length; }
    void SetSelStart(std::int32_t) override {}
    void SetSelColor(TColor color) override { Color = color; }
    void SetSelText(const MString& text) override;
    std::int32_t LineCount() override { return Lines; }
    void SaveToFile(const MString&) override { ++Saves; }
    void Clear() override;

    /// Counts from now on the lines that contain text; returns the watch's number for Seen.
    int Watch(const std::u16string& text);
    /// Lines seen so far that contained the watched text.
    int Seen(int watch) const { return Watches.at(static_cast<std::size_t>(watch)).second; }
    /// Every line seen, shortened to its first 400 characters, oldest first (the last 2000 only).
    const std::deque<std::u16string>& Recent() const { return RecentLines; }
    /// The last recent line that contains text, or empty.
    std::u16string LastWith(const std::u16string& text) const;

    std::int64_t TotalLines = 0;
    std::int32_t LongestText = 0;  // the most characters the view held at any moment
    int Clears = 0;
    int Saves = 0;

private:
    void EndLine();

    std::int32_t Length = 0;
    std::int32_t Lines = 0;
    TColor Color = 0;
    std::u16string Current;
    std::deque<std::u16string> RecentLines;
    std::vector<std::pair<std::u16string, int>> Watches;
};

/// Every engine case starts with no rules and the sink as the journal's view, and ends with the rules
/// cleared (their pairs stopped) and the view detached.
class EngineCase : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /// Appends a rule; empty hosts listen.
    RuleData* AddRule(int port1, int port2, const MString& host1 = MString(), const MString& host2 = MString(),
                      bool asHex = false, TColor color = 0);
    /// One tick of the window: the supervisor pass, then the journal flush.
    void Tick();
    /// Ticks every periodMs, keeping the rhythm of the ticks before (the first one at once when none
    /// came for periodMs), until done() holds (checked every few ms) or timeoutMs passes; true when it holds.
    bool TickUntil(const std::function<bool()>& done, int timeoutMs, int periodMs = 1000);
    /// Ticks for ms milliseconds.
    void TickFor(int ms, int periodMs = 1000);
    /// Ticks until every port listens in this process; true when they do within timeoutMs.
    bool WaitListening(const std::vector<std::uint16_t>& ports, int timeoutMs = 5000);
    /// Flushes the journal until done() holds or timeoutMs passes, without a supervisor pass.
    bool FlushUntil(const std::function<bool()>& done, int timeoutMs);

    JournalSink Sink;
    ProcessSample Before;  // taken before the case made anything

private:
    SteadyClock::time_point LastTick{};
};

}  // namespace rel
