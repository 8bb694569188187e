// The service's journal view: each flushed line goes to standard output, to the ring and to the followers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "JournalRing.h"
#include "Locks.h"
#include "JournalView.h"

namespace control {

/// Writes lines to a descriptor on a thread of its own, so that a slow reader (a full pipe, a busy journald)
/// never holds up the caller: past its bound, lines are left out and counted in one line of their own.
class LineWriter {
public:
    explicit LineWriter(int fd, std::size_t maxBytes = 8u << 20);
    /// Writes what is queued, for at most about a second, then ends the thread.
    ~LineWriter();
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    /// Queues one line (with its line break). Never blocks on the descriptor.
    void Append(const std::string& line) EXCLUDES(Lock);
    /// Lines left out so far.
    std::uint64_t LeftOut() const EXCLUDES(Lock);

private:
    void Run() EXCLUDES(Lock);
    bool WriteAll(const std::string& text) EXCLUDES(Lock);

    const int Fd;
    const std::size_t MaxBytes;
    mutable MMutex Lock;  // a leaf: nothing is taken or written while it is held
    MCondition Wake;
    std::string Pending GUARDED_BY(Lock);
    std::uint64_t Dropped GUARDED_BY(Lock) = 0;
    std::uint64_t DroppedBytes GUARDED_BY(Lock) = 0;
    std::uint64_t DroppedTotal GUARDED_BY(Lock) = 0;
    bool Stopping GUARDED_BY(Lock) = false;
    bool Broken GUARDED_BY(Lock) = false;  // the descriptor failed for good (closed pipe): lines are dropped quietly
    std::thread Thread;
};

/// The journal view of the service. Main thread (ReLog.Flush). A flush only queues its lines here; Drain
/// hands them on in slices, so that a flood of journal lines never keeps the main loop from its clients.
class JournalSink : public IJournalView {
public:
    /// writer may be null (no standard output wanted).
    JournalSink(JournalRing& ring, LineWriter* writer);

    /// Hands queued lines to the writer, the ring and OnLine until about maxBytes of text went. Main thread.
    void Drain(std::size_t maxBytes);
    bool HasPending() const { return Next < Pending.size() || LeftOutLines != 0; }
    /// Lines the sink holds at most (past it they are counted as left out, in one line of their own).
    static constexpr std::size_t MaxPendingBytes = 32u << 20;

    /// Called with every line after it is in the ring (the control server's Publish).
    std::function<void(const JournalEntry&)> OnLine;

    std::int32_t GetTextLen() override { return 0; }
    void SetSelStart(std::int32_t) override {}
    void SetSelColor(TColor color) override { Color = color; }
    void SetSelText(const MString& text) override;
    std::int32_t LineCount() override { return 0; }
    void SaveToFile(const MString& path) override;
    void Clear() override {}
    void AppendRuns(const std::vector<TJournalRun>& runs, std::size_t& inserted) override;

private:
    struct Queued {
        MString Stamp;
        TColor Color;
        MString Text;
    };
    void Queue(const MString& stamp, TColor color, const MString& text);
    void Line(const MString& stamp, TColor color, const MString& text);

    JournalRing& Ring;
    LineWriter* Writer;  // not owned
    TColor Color = 0;
    MString PendingStamp;
    std::vector<Queued> Pending;
    std::size_t Next = 0;  // the first line of Pending not handed on yet
    std::size_t PendingBytes = 0;
    std::uint64_t LeftOutLines = 0, LeftOutBytes = 0;
};

/// A journal text made fit for one output line: the line break at its end removed and every other control
/// character shown as its Unicode picture (U+2400 + code), so that relayed bytes cannot forge lines.
std::string OneLine(const MString& text);

}  // namespace control
