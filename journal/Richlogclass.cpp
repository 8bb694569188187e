// The journal: the bounded queue, the flush into the view, and the pages with their archive files.
#include "Richlogclass.h"

#include <cmath>
#include <utility>

#include "Clock.h"
#include "Folders.h"
#include "Formats.h"
#include "Memory.h"

RELog ReLog __attribute__((init_priority(200)));

namespace {

constexpr std::uint32_t ArchivePeriod = 90;     // seconds between periodic saves of the page
constexpr std::size_t RunsPerLine = 2;          // the black stamp run and the message run
constexpr std::size_t TrimAfterBytes = 1u << 20;  // flushed text after which freed memory is handed back

MString LeftOutText(std::uint64_t lines, std::uint64_t bytes) {
    return MString(u"Журнал переполнен: пропущено ") + MString(static_cast<std::int64_t>(lines)) +
           u" строк (" + MString(static_cast<std::int64_t>(bytes)) + u" байт)\r\n";
}

}  // namespace

RELog::RELog() = default;
RELog::~RELog() = default;

void RELog::SetQueueLimit(std::size_t bytes) {
    MAutoLock lock(Lock);
    QueueLimit = bytes;
}

void RELog::CountLeftOut(std::size_t textBytes) {
    LeftOutTotal.fetch_add(1, std::memory_order_relaxed);
    MAutoLock lock(Lock);
    ++LeftOutLines;
    LeftOutBytes += textBytes;
    Dirty = true;
}

void RELog::AddLine(const TColor& color, const MString& text) { AddLine(color, MString(text)); }

void RELog::AddLine(const TColor& color, MString&& text) {
    AddStampedLine(color, MString(), std::move(text), TagOfColor(color));
}

void RELog::AddLine(const TColor& color, MString&& text, const TLineTag& tag) {
    AddStampedLine(color, MString(), std::move(text), tag);
}

void RELog::AddStampedLine(const TColor& color, MString&& stamp, MString&& text, const TLineTag& tag) {
    std::size_t bytes = static_cast<std::size_t>(text.Length() + stamp.Length()) * sizeof(char16_t);
    MAutoLock lock(Lock);
    if (QueueBytes + bytes > QueueLimit && !Queue.empty()) {
        LeftOutTotal.fetch_add(1, std::memory_order_relaxed);
        ++LeftOutLines;
        LeftOutBytes += bytes;
        Full.store(true, std::memory_order_relaxed);
        Dirty = true;
        return;
    }
    Queue.push_back(TLogLine{color, std::move(text), std::move(stamp), tag});
    QueueBytes += bytes;
    Dirty = true;
}

void RELog::SetView(IJournalView* view) {
    View = view;
    PageStart = Now();
}

void RELog::Flush() {
    IJournalView* view = View;
    // Only the main thread touches the view, so it is asked outside the lock: producers never wait
    // for the view, only for the swap of the queue.
    const std::int32_t viewLines = view ? view->LineCount() : 0;
    const bool clearing = view && (viewLines > PageLines || view->GetTextLen() > PageChars);
    bool archive = false;
    std::vector<TLogLine> lines;
    std::uint64_t leftLines = 0, leftBytes = 0;
    {
        MAutoLock lock(Lock);
        if (clearing) {
            archive = TakeDirty();
        } else {
            std::uint32_t now = time32();
            if (now > static_cast<std::uint32_t>(LastArchiveTime + ArchivePeriod)) {
                archive = TakeDirty();
                LastArchiveTime = now;
            }
        }
        if (view) {
            lines.swap(Queue);
            // Producers append to storage that is already there: growing the queue under the lock
            // would hold up every relay thread that has a line meanwhile.
            Queue.swap(Spare);
            FlushedBytes += QueueBytes;
            QueueBytes = 0;
            leftLines = std::exchange(LeftOutLines, 0);
            leftBytes = std::exchange(LeftOutBytes, 0);
            Full.store(false, std::memory_order_relaxed);
        }
    }
    if (archive && view && viewLines > 0) ArchivePage(*view, clearing);
    if (view && (!lines.empty() || leftLines != 0)) AppendLines(*view, lines, leftLines, leftBytes);
    // The next tick's queue gets this one's storage, unless it was far larger than needed.
    if (lines.size() * 4 >= lines.capacity()) {
        lines.clear();
        Spare.swap(lines);
    }
    // The lines' texts are freed by now, many of them on relay threads' heaps, and a cleared page has
    // freed the view's; without handing those pages back, a flood of lines that has passed would
    // stay in the program's memory for good.
    if (FlushedBytes >= TrimAfterBytes) {
        FlushedBytes = 0;
        platform::ReturnFreeMemory();
    }
}

// Called with Lock held. True when lines came since the last archive step; that step is now.
bool RELog::TakeDirty() {
    return std::exchange(Dirty, false);
}

void RELog::ArchivePage(IJournalView& view, bool clearing) {
    try {
        if (ArchiveEnabled) {
            MString folder = ArchiveFolder + DateToStr(PageStart);
            // A folder that cannot be made shows up as the save's failure, which is dropped below.
            if (!DirectoryExists(folder)) ForceDirectories(folder);
            MString name = DateTimeToStr(PageStart);
            for (char16_t& c : name.Str())
                if (c == u':') c = u'_';
            view.SaveToFile(folder + u"/" + name + u".rtf");
        }
        if (clearing) {
            view.Clear();
            PageStart = Now();
            FlushedBytes += TrimAfterBytes;
        }
    } catch (...) {
        // The archive is a convenience: its failures are dropped, and a page that was not saved is
        // not cleared either.
    }
}

void RELog::AppendLines(IJournalView& view, std::vector<TLogLine>& lines, std::uint64_t leftLines,
                        std::uint64_t leftBytes) {
    std::vector<TJournalRun> runs;
    runs.reserve(RunsPerLine * (lines.size() + 1));
    for (TLogLine& line : lines) {
        runs.push_back(TJournalRun{clBlack, line.Stamp.IsEmpty() ? Stamp() : std::move(line.Stamp)});
        line.Text += u"\r\n";
        runs.push_back(TJournalRun{line.Color, std::move(line.Text), line.Tag});
    }
    if (leftLines != 0) {
        runs.push_back(TJournalRun{clBlack, Stamp()});
        runs.push_back(TJournalRun{clRed, LeftOutText(leftLines, leftBytes), TagOfColor(clRed)});
    }
    std::size_t inserted = 0;
    try {
        view.AppendRuns(runs, inserted);
    } catch (...) {
        PutBack(runs, inserted, lines.size(), leftLines, leftBytes);
        throw;
    }
}

// Returns what a failed insertion left out to the front of the queue, ahead of lines added
// meanwhile, so the next flush shows everything in its order. A line whose message run did not get
// in is shown again in full.
void RELog::PutBack(std::vector<TJournalRun>& runs, std::size_t inserted, std::size_t lineCount,
                    std::uint64_t leftLines, std::uint64_t leftBytes) {
    std::size_t first = inserted / RunsPerLine;
    std::vector<TLogLine> back;
    std::size_t bytes = 0;
    if (first < lineCount) {
        back.reserve(lineCount - first);
        for (std::size_t i = first; i < lineCount; ++i) {
            TJournalRun& run = runs[RunsPerLine * i + 1];
            std::u16string& text = run.Text.Str();
            text.resize(text.size() - 2);  // the line break added above
            bytes += text.size() * sizeof(char16_t);
            // A stamp of its own (a line that came stamped from elsewhere) is kept; the others are stamped anew.
            MString& stamp = runs[RunsPerLine * i].Text;
            back.push_back(TLogLine{run.Color, std::move(run.Text), stamp == StampText ? MString() : std::move(stamp), run.Tag});
        }
    }
    const bool reportShown = inserted == runs.size();
    MAutoLock lock(Lock);
    if (!back.empty()) {
        back.reserve(back.size() + Queue.size());
        for (TLogLine& line : Queue) back.push_back(std::move(line));
        Queue.swap(back);
        QueueBytes += bytes;
        if (QueueBytes >= QueueLimit) Full.store(true, std::memory_order_relaxed);
    }
    if (leftLines != 0 && !reportShown) {
        LeftOutLines += leftLines;
        LeftOutBytes += leftBytes;
    }
}

// The stamp is rebuilt only when the second changes; the rounding is the one DateTimeToStr uses.
const MString& RELog::Stamp() {
    TDateTime now = Now();
    double whole = std::floor(now);
    std::int64_t second = static_cast<std::int64_t>(whole) * 86400 +
                          static_cast<std::int64_t>(std::llround((now - whole) * 86400000.0)) / 1000;
    if (second != StampSecond) {
        StampSecond = second;
        StampText = DateTimeToStr(now) + u" > ";
    }
    return StampText;
}
