// The journal: coloured lines queued from any thread and flushed, time-stamped, into a view.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "JournalView.h"
#include "Locks.h"
#include "MString.h"
#include "SysTypes.h"

/// One queued line: its colour and its text, without time stamp or line break, and what it is about.
struct TLogLine {
    TColor Color = 0;
    MString Text;
    MString Stamp;  // empty: stamped with the time of the flush; else shown as it is (ending in " > ")
    TLineTag Tag;   // the rule, socket and kind; handed to the view with the line's message run
};

/// The journal. AddLine from any thread; SetView and Flush on the main thread only.
class RELog {
public:
    RELog();
    ~RELog();
    RELog(const RELog&) = delete;
    RELog& operator=(const RELog&) = delete;

    /// Queues a copy of the line. Past the queue's bound the line is counted as left out instead. The line
    /// belongs to no rule; a red one is an error (TagOfColor).
    void AddLine(const TColor& color, const MString& text);
    /// Same, taking the text over.
    void AddLine(const TColor& color, MString&& text);
    /// Queues a line with what it is about (its rule, socket and kind), taking the text over.
    void AddLine(const TColor& color, MString&& text, const TLineTag& tag);
    /// Queues a line that carries its own stamp (a line another process journalled, with its time and
    /// " > "), under the same bound. Any thread.
    void AddStampedLine(const TColor& color, MString&& stamp, MString&& text, const TLineTag& tag);
    /// True while the queue is past its bound; a producer may then skip building a line and call
    /// CountLeftOut with its size instead. Lock-free; a hint only.
    bool QueueFull() const { return Full.load(std::memory_order_relaxed); }
    /// Counts one line of textBytes bytes as left out (as AddLine does past the bound).
    void CountLeftOut(std::size_t textBytes);
    /// Lines left out past the bound since the process started, for monitoring. Any thread.
    std::uint64_t LinesLeftOut() const { return LeftOutTotal.load(std::memory_order_relaxed); }

    /// Attaches the view (not owned) and starts a page. Main thread, before the first flush.
    void SetView(IJournalView* view);
    /// Moves every queued line into the view; clears and archives pages. Main thread only.
    void Flush();

    /// Bound of the queue, in bytes of queued text.
    void SetQueueLimit(std::size_t bytes);

    IJournalView* View = nullptr;  // not owned
    MCriticalSection Lock;  // the innermost lock: nothing is taken while it is held
    std::vector<TLogLine> Queue GUARDED_BY(Lock);
    TDateTime PageStart = 0;
    std::uint32_t LastArchiveTime = 0;
    bool Dirty GUARDED_BY(Lock) = false;
    bool ArchiveEnabled = true;
    MString ArchiveFolder;
    /// A view holding more lines or characters than these starts a new page (archived, then cleared);
    /// the character bound keeps 10000 lines of long hexadecimal chunks from holding hundreds of
    /// megabytes. A view that bounds itself below them never starts one.
    std::int32_t PageLines = 10000;
    std::int32_t PageChars = 4 * 1000 * 1000;

private:
    bool TakeDirty() REQUIRES(Lock);
    void ArchivePage(IJournalView& view, bool clearing);
    void AppendLines(IJournalView& view, std::vector<TLogLine>& lines, std::uint64_t leftLines,
                     std::uint64_t leftBytes);
    void PutBack(std::vector<TJournalRun>& runs, std::size_t inserted, std::size_t lineCount,
                 std::uint64_t leftLines, std::uint64_t leftBytes);
    const MString& Stamp();

    std::int64_t StampSecond = -1;  // the second StampText was made for; main thread only
    MString StampText;
    std::size_t QueueBytes GUARDED_BY(Lock) = 0;
    std::size_t QueueLimit GUARDED_BY(Lock) = 4u << 20;
    std::uint64_t LeftOutLines GUARDED_BY(Lock) = 0;
    std::uint64_t LeftOutBytes GUARDED_BY(Lock) = 0;
    std::atomic<bool> Full{false};
    std::atomic<std::uint64_t> LeftOutTotal{0};  // never reset, unlike LeftOutLines
    std::vector<TLogLine> Spare;   // storage for the queue after the next flush; main thread only
    std::size_t FlushedBytes = 0;  // text moved into the view since freed memory was last handed back
};

/// The one journal of the process.
extern RELog ReLog;
