// The last journal lines kept in memory for the control socket's journal followers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace control {

/// What kind of line a journal line is, in the journal's own numbering (the platform's TLineKind).
enum class LineKind : std::uint8_t { Info, Chunk, Connection, Error, Alarm };
/// The name of a kind in the control protocol: "info", "chunk", "connection", "error", "alarm".
const char* LineKindName(LineKind kind);
/// The kind a name gives; false for a name of no kind.
bool LineKindFromName(std::string_view name, LineKind& kind);
/// The syslog priority of a kind: 3 (err) for errors, 4 (warning) for alarms, 6 (info) for the rest.
int SyslogPriority(LineKind kind);

/// What a journal line is about beyond its text.
struct LineAbout {
    std::uint32_t RuleId = 0;  // the rule's Id, stable while the process runs; 0: no rule's line
    std::uint8_t Socket = 0;   // 1 or 2; 0: the rule as a whole
    LineKind Kind = LineKind::Info;
};

/// The rule a line is about, as it stands when the line is shown or sent.
struct RuleRef {
    std::int32_t Number = 0;  // from 1; 0: no rule has the Id any more (deleted since)
    std::string Name;         // UTF-8; empty: the rule has none
};

/// One journal line as the journal showed it.
struct JournalEntry {
    std::uint64_t Seq = 0;   // 1, 2, ... in the order the lines were flushed; never reused while the process lives
    std::string Time;        // "dd.MM.yyyy H:mm:ss"
    std::int64_t At = 0;     // the same moment in seconds since 1970
    std::uint32_t Color = 0; // 0x00BBGGRR
    std::string Text;        // UTF-8, without line break
    LineAbout About;
};

/// A ring of the newest lines, bounded by count and by text size, whichever is reached first. Main thread.
class JournalRing {
public:
    explicit JournalRing(std::size_t maxLines = 10000, std::size_t maxBytes = 32u << 20);

    /// Appends a line, numbering it, and drops the oldest past the bounds. Returns the stored entry.
    const JournalEntry& Add(std::string time, std::uint32_t color, std::string text, LineAbout about = {},
                            std::int64_t at = 0);
    /// The newest count lines with a Seq above after, oldest first.
    std::vector<const JournalEntry*> Last(std::size_t count, std::uint64_t after = 0) const;
    /// The line numbered seq, or null when the ring does not hold it (dropped already, or not yet added).
    /// The ring's lines are numbered without gaps, from FirstSeq to LastSeq.
    const JournalEntry* BySeq(std::uint64_t seq) const;

    std::size_t Size() const { return Lines.size(); }
    std::size_t Bytes() const { return TextBytes; }
    std::uint64_t LastSeq() const { return NextSeq - 1; }
    /// The oldest line's seq; LastSeq() + 1 while the ring is empty.
    std::uint64_t FirstSeq() const { return NextSeq - Lines.size(); }

private:
    std::deque<JournalEntry> Lines;
    std::size_t MaxLines;
    std::size_t MaxBytes;
    std::size_t TextBytes = 0;
    std::uint64_t NextSeq = 1;
};

}  // namespace control
