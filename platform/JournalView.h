// What the journal needs of the control that shows it; the window implements it, tests record it.
#pragma once

#include <cstdint>

#include "MString.h"
#include "SysTypes.h"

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
};
