// The journal's view over a read-only QPlainTextEdit or QTextEdit.
#include "RichEditView.h"

#include <algorithm>

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>

#include "QtText.h"
#include "RichText.h"

namespace {

// A CR LF pair, a lone CR and a lone LF each end one line, as in the rich-text control the journal
// was made for; the document knows only one paragraph separator.
QString LineBreaksAsParagraphs(const MString& text) {
    const char16_t* from = text.c_str();
    const auto length = static_cast<qsizetype>(text.Length());
    if (std::find(from, from + length, u'\r') == from + length &&
        std::find(from, from + length, u'\0') == from + length)
        return QString::fromUtf16(from, length);
    // One pass: every journal line ends in CR LF, so this runs for each of them. A relayed byte 0 adds
    // nothing.
    QString out(length, Qt::Uninitialized);
    QChar* to = out.data();
    qsizetype kept = 0;
    for (qsizetype i = 0; i < length; ++i) {
        if (from[i] == u'\0') continue;
        if (from[i] == u'\r') {
            to[kept++] = QLatin1Char('\n');
            if (i + 1 < length && from[i + 1] == u'\n') ++i;
        } else {
            to[kept++] = QChar(from[i]);
        }
    }
    out.truncate(kept);
    return out;
}

}  // namespace

TRichEditView::TRichEditView(QPlainTextEdit* edit) : Plain(edit), Cursor(edit->document()) {
    Format.setForeground(QColor(Qt::black));
}

TRichEditView::TRichEditView(QTextEdit* edit) : Rich(edit), Cursor(edit->document()) {
    Format.setForeground(QColor(Qt::black));
}

QTextDocument* TRichEditView::Document() const { return Plain ? Plain->document() : Rich->document(); }

QScrollBar* TRichEditView::Bar() const { return Plain ? Plain->verticalScrollBar() : Rich->verticalScrollBar(); }

void TRichEditView::ShowCursor(const QTextCursor& cursor) {
    if (Plain)
        Plain->setTextCursor(cursor);
    else
        Rich->setTextCursor(cursor);
}

std::int32_t TRichEditView::GetTextLen() {
    // The document always ends in one paragraph separator of its own, which is not text.
    return static_cast<std::int32_t>(Document()->characterCount() - 1);
}

void TRichEditView::SetSelStart(std::int32_t position) {
    Cursor = QTextCursor(Document());
    Cursor.setPosition(std::clamp(position, 0, GetTextLen()));
    // The operator's selection gives way to a caret at the insertion point; the view stays where the
    // operator scrolled it (moving the caret would scroll it to the caret).
    QScrollBar* bar = Bar();
    const int scrolled = bar->value();
    ShowCursor(Cursor);
    bar->setValue(scrolled);
}

void TRichEditView::SetSelColor(TColor color) { Format.setForeground(ToQColor(color)); }

void TRichEditView::SetSelText(const MString& text) {
    QScrollBar* bar = Bar();
    const bool followEnd = bar->value() == bar->maximum();
    Insert(text);
    if (followEnd) bar->setValue(bar->maximum());
}

void TRichEditView::Insert(const MString& text) {
    if (Cursor.isNull()) Cursor = QTextCursor(Document());
    Cursor.insertText(LineBreaksAsParagraphs(text), Format);
}

std::int32_t TRichEditView::LineCount() {
    const QTextDocument* doc = Document();
    int blocks = doc->blockCount();
    // Text that ends in a line break leaves an empty last paragraph, which is no line of its own.
    if (doc->lastBlock().length() <= 1) --blocks;
    return blocks;
}

void TRichEditView::SaveToFile(const MString& path) {
    std::vector<RtfRun> runs;
    const QTextDocument* doc = Document();
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!fragment.isValid()) continue;
            const TColor color = ToTColor(fragment.charFormat().foreground().color());
            MString text = ToMString(fragment.text());
            if (!runs.empty() && runs.back().color == color)
                runs.back().text += text;
            else
                runs.push_back(RtfRun{color, std::move(text)});
        }
        if (block.next().isValid()) {
            if (runs.empty()) runs.push_back(RtfRun{clBlack, MString()});
            runs.back().text += u"\r\n";
        }
    }
    WriteRtfFile(path, runs);
}

void TRichEditView::Clear() {
    if (Plain)
        Plain->clear();
    else
        Rich->clear();
    Cursor = QTextCursor(Document());
}

void TRichEditView::AppendRuns(const std::vector<TJournalRun>& runs, std::size_t& inserted) {
    QScrollBar* bar = Bar();
    const bool followEnd = bar->value() == bar->maximum();
    SetSelStart(GetTextLen());
    {
        // One edit of the document for the whole flush: the layout runs once, when the block ends.
        struct EditBlock {
            QTextCursor& Cursor;
            explicit EditBlock(QTextCursor& cursor) : Cursor(cursor) { Cursor.beginEditBlock(); }
            ~EditBlock() { Cursor.endEditBlock(); }
        } block(Cursor);
        for (const TJournalRun& run : runs) {
            SetSelColor(run.Color);
            Insert(run.Text);
            ++inserted;
        }
    }
    if (followEnd) bar->setValue(bar->maximum());
}
