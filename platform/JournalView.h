// What the journal needs of the control that shows it; the window implements it, tests record it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "MString.h"
#include "SysTypes.h"

/// A piece of text the journal inserts in one colour.
struct TJournalRun {
    TColor Color = 0;
    MString Text;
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
