// The test view: text with a colour per character, insertion log, injectable failures.
#include "RecordingView.h"

#include "Exception.h"

// Text and Colors form one document with a colour per character, and insertion, filling and
// clearing change both together so that their lengths stay equal. The journal drives it as it
// would a control: place the caret, choose a colour, insert text. Along the way the calls are
// counted and insertions logged, which lets a test check both the result and how it was reached.
std::int32_t RecordingView::GetTextLen() { return static_cast<std::int32_t>(Text.size()); }

void RecordingView::SetSelStart(std::int32_t position) {
    ++Changes;
    // Positions outside the text are pulled to the nearest end, so the insertion index taken from
    // Caret stays within Text.
    if (position < 0) position = 0;
    Caret = std::min(position, GetTextLen());
}

void RecordingView::SetSelColor(TColor color) {
    ++Changes;
    InsertColor = color;
}

void RecordingView::SetSelText(const MString& text) {
    ++Changes;
    // The hook runs before the failure check, so it fires even for an insertion that then fails.
    if (OnInsert) OnInsert();
    // The index counts successful insertions. The failure comes before text or log change, and it
    // disarms itself so that a retry succeeds.
    if (static_cast<int>(Inserts.size()) == FailAtInsert) {
        FailAtInsert = -1;
        throw Exception("insert failed");
    }
    Inserts.push_back(Insert{InsertColor, text.Str()});
    auto at = static_cast<std::size_t>(Caret);
    Text.insert(at, text.Str());
    Colors.insert(Colors.begin() + static_cast<std::ptrdiff_t>(at), text.Str().size(), InsertColor);
    Caret += text.Length();
}

// Counted as the rich-text control does: a last line without text is not a line.
std::int32_t RecordingView::LineCount() {
    std::int32_t n = 0;
    for (std::size_t i = 0; i < Text.size(); ++i) {
        // A CR directly before LF is skipped and the LF counted, so a CR LF pair is one line end.
        if (Text[i] == u'\n' || (Text[i] == u'\r' && (i + 1 == Text.size() || Text[i + 1] != u'\n'))) ++n;
    }
    if (!Text.empty() && Text.back() != u'\n' && Text.back() != u'\r') ++n;
    return n;
}

void RecordingView::SaveToFile(const MString& path) {
    if (FailSave) throw Exception("save failed");
    // Counted only once the file is written; an exception from the writer leaves Saves as it was.
    WriteRtfFile(path, Runs());
    ++Saves;
    SavedPaths.push_back(path.Str());
}

void RecordingView::Clear() {
    ++Changes;
    ++Clears;
    Text.clear();
    Colors.clear();
    Caret = 0;
}

std::vector<RtfRun> RecordingView::Runs() const {
    std::vector<RtfRun> runs;
    for (std::size_t i = 0; i < Text.size(); ++i) {
        if (runs.empty() || runs.back().color != Colors[i]) runs.push_back(RtfRun{Colors[i], MString()});
        runs.back().text += Text[i];
    }
    return runs;
}

// Appends at the end whatever the caret is, and numbers restart at 0 on each call. Caret, Changes
// and Inserts stay untouched.
void RecordingView::Fill(int n) {
    for (int i = 0; i < n; ++i) {
        std::u16string line = u"line " + MString(static_cast<std::int64_t>(i)).Str() + u"\r\n";
        Text += line;
        Colors.insert(Colors.end(), line.size(), TColor{0});
    }
}

// An empty line between two breaks is kept, but a final CR LF adds no extra entry. A lone CR or LF
// does not split here, although LineCount counts it.
std::vector<std::u16string> SplitLines(const std::u16string& text) {
    std::vector<std::u16string> lines;
    std::size_t start = 0;
    for (std::size_t pos; (pos = text.find(u"\r\n", start)) != std::u16string::npos; start = pos + 2)
        lines.push_back(text.substr(start, pos - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}
