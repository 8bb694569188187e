// The service's journal view: each flushed line goes to standard output (or the system journal), to the ring
// and to the followers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>

#include "JournalRing.h"
#include "JournalView.h"
#include "Locks.h"
#include "RuleOptions.h"

namespace control {

/// How the service's journal leaves the process.
enum class JournalOutput : std::uint8_t {
    Plain,     // "time > text" lines on the descriptor: a terminal, a pipe, a file
    Prefixed,  // the same lines, each after its syslog priority as "<N>", which journald's stream reads
    Native,    // one datagram a line to journald's socket, with the priority and the rule's fields; the
               // descriptor (prefixed) when the socket takes none
};

/// The socket journald reads native messages on.
inline constexpr const char* JournalSocketPath = "/run/systemd/journal/socket";

/// Whether the descriptor is the stream systemd connected to the journal: journalStream is the value of
/// JOURNAL_STREAM ("device:inode", decimal), which must name the descriptor's own file (a child that
/// inherited the variable but writes elsewhere is not connected).
bool ConnectedToJournal(const char* journalStream, int fd);

/// One line for the writer: its text as shown and what the system journal gets beside it.
struct OutLine {
    std::string Text;       // "time > text", UTF-8, without line break
    int Priority = 6;       // syslog: 3 err, 4 warning, 6 info
    LineKind Kind = LineKind::Info;
    std::int32_t Rule = 0;  // the rule's number now; 0: no rule's line (or the rule is gone)
    std::string RuleName;   // empty: none
    int Socket = 0;         // 1 or 2; 0: none
};

/// The native journal message of a line: MESSAGE, PRIORITY, SYSLOG_IDENTIFIER=pairlane, PAIRLANE_KIND and,
/// for a rule's line, PAIRLANE_RULE, PAIRLANE_RULE_NAME and PAIRLANE_SOCKET (those that it has), each
/// "KEY=value\n" (or journald's length-prefixed form for a value holding a line break).
std::string NativeJournalMessage(const OutLine& line);

/// Writes lines on a thread of its own, so that a slow reader (a full pipe, a busy journald) never holds up
/// the caller: past its bound, lines are left out and counted in one line of their own.
class LineWriter {
public:
    /// Lines go to fd as output says; Native sends to socketPath (JournalSocketPath but in tests) and falls
    /// back to fd, prefixed, for any line the socket does not take.
    explicit LineWriter(int fd, JournalOutput output = JournalOutput::Plain, std::size_t maxBytes = 8u << 20,
                        std::string socketPath = JournalSocketPath);
    /// Writes what is queued, for at most about a second, then ends the thread.
    ~LineWriter();
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    /// Queues one line. Never blocks on the descriptor or the socket.
    void Append(OutLine line) EXCLUDES(Lock);
    /// Lines left out so far.
    std::uint64_t LeftOut() const EXCLUDES(Lock);
    /// How the lines go out: Native only while the journal's socket could be reached at the start.
    JournalOutput Output() const { return Mode; }

private:
    void Run() EXCLUDES(Lock);
    bool WriteAll(const std::string& text) EXCLUDES(Lock);
    bool SendNative(const OutLine& line) EXCLUDES(Lock);
    std::string StreamText(const OutLine& line) const;
    bool Stopped() EXCLUDES(Lock);

    const int Fd;
    JournalOutput Mode;  // fixed once the constructor has run
    const std::size_t MaxBytes;
    int Socket = -1;  // Native: connected to the journal's socket
    std::string SocketPath;
    mutable MMutex Lock;  // a leaf: nothing is taken or written while it is held
    MCondition Wake;
    std::string Pending GUARDED_BY(Lock);           // Plain and Prefixed: the text to write
    std::deque<OutLine> Messages GUARDED_BY(Lock);  // Native: the lines to send
    std::size_t PendingBytes GUARDED_BY(Lock) = 0;
    std::uint64_t Dropped GUARDED_BY(Lock) = 0;
    std::uint64_t DroppedBytes GUARDED_BY(Lock) = 0;
    std::uint64_t DroppedTotal GUARDED_BY(Lock) = 0;
    bool Stopping GUARDED_BY(Lock) = false;
    bool Broken GUARDED_BY(Lock) = false;  // the descriptor failed for good (closed pipe): lines are dropped quietly
    // The writer thread's own: when a writer that is stopping gives up on a reader that takes nothing.
    std::chrono::steady_clock::time_point GiveUpAt = std::chrono::steady_clock::time_point::max();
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
    /// Lines this sink left out past MaxPendingBytes since it was made. Main thread.
    std::uint64_t LinesLeftOut() const { return LeftOutTotal; }
    /// Lines the sink holds at most (past it they are counted as left out, in one line of their own).
    static constexpr std::size_t MaxPendingBytes = 32u << 20;

    /// Called with every line after it is in the ring (the control server's Publish).
    std::function<void(const JournalEntry&)> OnLine;
    /// The rule with an Id as it stands when its line goes to the writer; by default from Rules.
    std::function<RuleRef(std::uint32_t id)> Describe;
    /// What the writer gets: the lines this level keeps (the ring and the followers get every line).
    JournalLevel WriterLevel = JournalLevel::Chunks;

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
        std::int64_t At;  // the stamp in seconds since 1970
        TColor Color;
        MString Text;
        TLineTag Tag;
    };
    // A stamp is held for the run after it; any other run is queued with the stamp held.
    void Take(TColor color, const MString& text, const TLineTag& tag);
    void Queue(const MString& stamp, TColor color, const MString& text, const TLineTag& tag);
    void Line(const MString& stamp, std::int64_t at, TColor color, const MString& text, const TLineTag& tag);

    JournalRing& Ring;
    LineWriter* Writer;  // not owned
    TColor Color = 0;
    MString PendingStamp;
    MString LastStamp;            // the stamp read last, and its seconds: a flush stamps its lines alike
    std::int64_t LastStampAt = 0;
    std::vector<Queued> Pending;
    std::size_t Next = 0;  // the first line of Pending not handed on yet
    std::size_t PendingBytes = 0;
    std::uint64_t LeftOutLines = 0, LeftOutBytes = 0;
    std::uint64_t LeftOutTotal = 0;  // never reset, unlike LeftOutLines
};

/// The rule with an Id as Rules holds it now: its number and name (RuleIndexOf). Main thread.
RuleRef DescribeRuleNow(std::uint32_t id);

/// Seconds since 1970 of a journal stamp ("dd.MM.yyyy H:mm:ss", in local time, with or without the " > "
/// after it); 0 when the text is not one.
std::int64_t StampSeconds(const MString& stamp);

/// A journal text made fit for one output line: the line break at its end removed and every character a
/// terminal would act on shown as VisibleText shows it (a control as its picture, "\r" as ␍), so that
/// relayed bytes can neither forge lines nor steer a terminal.
std::string OneLine(const MString& text);

}  // namespace control
