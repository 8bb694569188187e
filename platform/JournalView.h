// What the journal needs of the control that shows it; the window implements it, tests record it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "MString.h"
#include "SysTypes.h"

/// What kind of journal line it is: it decides the line's priority (err for errors, warning for alarms,
/// info for the rest) and which journaling levels keep it.
enum class TLineKind : std::uint8_t {
    Info,        // the program's own lines (started, reloaded, attached)
    Chunk,       // a relayed chunk
    Connection,  // a socket connected, disconnected or replaced; a pair activated
    Error,       // a failure: a connect that failed, a port that cannot be used, a refused client
    Alarm,       // a rule's alarm (priority warning)
};

/// What a journal line is about, beside its text and colour: kept with the line, never written into it.
struct TLineTag {
    std::uint32_t Rule = 0;   // the rule's Id (RuleData::Id); 0: the line belongs to no rule
    std::uint8_t Socket = 0;  // 1 or 2: the rule's socket the line is about; 0: the rule as a whole
    TLineKind Kind = TLineKind::Info;
    friend bool operator==(const TLineTag&, const TLineTag&) = default;
};

/// The tag of a line that says no more than its colour: red lines are errors, the rest the program's own.
inline TLineTag TagOfColor(TColor color) {
    return TLineTag{0, 0, color == clRed ? TLineKind::Error : TLineKind::Info};
}

/// A piece of text the journal inserts in one colour; a line's message run carries the line's tag.
struct TJournalRun {
    TJournalRun() = default;
    TJournalRun(TColor color, MString text, TLineTag tag = {}) : Color(color), Text(std::move(text)), Tag(tag) {}
    TColor Color = 0;
    MString Text;
    TLineTag Tag;
};

/// The journal's rich-text view. Main thread only.
class IJournalView {
public:
    virtual ~IJournalView() = default;
    /// Length of the whole text in characters.
    virtual std::int32_t GetTextLen() = 0;
    /// Puts the caret at a character position; the next insertion goes there.
    virtual void SetSelStart(std::int32_t position) = 0;
    /// Colour of the text inserted next.
    virtual void SetSelColor(TColor color) = 0;
    /// Inserts text at the caret; the caret moves behind it.
    virtual void SetSelText(const MString& text) = 0;
    /// Number of lines the view holds.
    virtual std::int32_t LineCount() = 0;
    /// Writes the whole content as rich text (RTF), creating or overwriting the file; raises Exception.
    virtual void SaveToFile(const MString& path) = 0;
    /// Removes all content.
    virtual void Clear() = 0;

    /// Puts the caret at the end and inserts the runs there, each in its colour. `inserted` counts the
    /// runs already in the view, so a caller can tell how far a call that raised got. A view may
    /// override it to insert a whole flush at once; this one uses the operations above.
    virtual void AppendRuns(const std::vector<TJournalRun>& runs, std::size_t& inserted) {
        SetSelStart(GetTextLen());
        for (const TJournalRun& run : runs) {
            SetSelColor(run.Color);
            SetSelText(run.Text);
            ++inserted;
        }
    }
};
