// A journal view for tests: keeps the text with a colour per character and records every insertion.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "JournalView.h"
#include "RichText.h"

/// Implements the view's basic operations over plain memory; saves through the RTF writer.
/// Can be told to fail an insertion or a save.
class RecordingView : public IJournalView {
public:
    /// One SetSelText as the view received it.
    struct Insert {
        TColor Color;
        std::u16string Text;
    };

    std::int32_t GetTextLen() override;
    void SetSelStart(std::int32_t position) override;
    void SetSelColor(TColor color) override;
    void SetSelText(const MString& text) override;
    std::int32_t LineCount() override;
    void SaveToFile(const MString& path) override;
    void Clear() override;

    /// The content as runs, one per change of colour.
    std::vector<RtfRun> Runs() const;
    /// Puts n lines "line <i>" CR LF into the view without recording them.
    void Fill(int n);

    std::u16string Text;
    std::vector<TColor> Colors;  // one per character of Text
    std::int32_t Caret = 0;
    TColor InsertColor = 0;

    std::vector<Insert> Inserts;  // every SetSelText, in order
    int Changes = 0;              // calls that move the caret or change the content or colour
    int Saves = 0;
    int Clears = 0;
    std::vector<std::u16string> SavedPaths;

    int FailAtInsert = -1;  // the insertion with this index in Inserts raises instead
    bool FailSave = false;
    std::function<void()> OnInsert;  // runs at each insertion, before it takes place
};

/// Splits a view's text into its lines (CR LF ends a line).
std::vector<std::u16string> SplitLines(const std::u16string& text);
