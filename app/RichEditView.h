// The journal's view over a read-only text edit: coloured runs appended at the end, RTF archive.
#pragma once

#include <QTextCharFormat>
#include <QTextCursor>

#include "JournalView.h"

class QPlainTextEdit;
class QScrollBar;
class QTextDocument;
class QTextEdit;

/// Shows the journal in a QPlainTextEdit, which lays out only what is shown and so takes a flood of
/// lines quickly, or in a QTextEdit (either not owned). Main thread only.
class TRichEditView : public IJournalView {
public:
    explicit TRichEditView(QPlainTextEdit* edit);
    explicit TRichEditView(QTextEdit* edit);

    std::int32_t GetTextLen() override;
    void SetSelStart(std::int32_t position) override;
    void SetSelColor(TColor color) override;
    void SetSelText(const MString& text) override;
    std::int32_t LineCount() override;
    void SaveToFile(const MString& path) override;
    void Clear() override;
    /// Inserts a whole flush as one edit of the document, then follows the end if it was in view.
    void AppendRuns(const std::vector<TJournalRun>& runs, std::size_t& inserted) override;

private:
    QTextDocument* Document() const;
    QScrollBar* Bar() const;
    void ShowCursor(const QTextCursor& cursor);
    void Insert(const MString& text);

    QPlainTextEdit* Plain = nullptr;  // not owned; one of the two is set
    QTextEdit* Rich = nullptr;        // not owned
    QTextCursor Cursor;
    QTextCharFormat Format;
};
