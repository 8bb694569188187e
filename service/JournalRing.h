// The last journal lines kept in memory for the control socket's journal followers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace control {

/// One journal line as the journal showed it.
struct JournalEntry {
    std::uint64_t Seq = 0;   // 1, 2, ... in the order the lines were flushed; never reused while the process lives
    std::string Time;        // "dd.MM.yyyy H:mm:ss"
    std::uint32_t Color = 0; // 0x00BBGGRR
    std::string Text;        // UTF-8, without line break
};

/// A ring of the newest lines, bounded by count and by text size, whichever is reached first. Main thread.
class JournalRing {
public:
    explicit JournalRing(std::size_t maxLines = 10000, std::size_t maxBytes = 32u << 20);

    /// Appends a line, numbering it, and drops the oldest past the bounds. Returns the stored entry.
    const JournalEntry& Add(std::string time, std::uint32_t color, std::string text);
    /// The newest count lines with a Seq above after, oldest first.
    std::vector<const JournalEntry*> Last(std::size_t count, std::uint64_t after = 0) const;

    std::size_t Size() const { return Lines.size(); }
    std::size_t Bytes() const { return TextBytes; }
    std::uint64_t LastSeq() const { return NextSeq - 1; }

private:
    std::deque<JournalEntry> Lines;
    std::size_t MaxLines;
    std::size_t MaxBytes;
    std::size_t TextBytes = 0;
    std::uint64_t NextSeq = 1;
};

}  // namespace control
