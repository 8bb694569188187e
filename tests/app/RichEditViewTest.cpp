// The journal's view over QPlainTextEdit and QTextEdit: runs in their colours, line breaks, lines, caret,
// clearing, RTF file.
#include "RichEditView.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>

#include "Exception.h"
#include "QtText.h"

namespace {

// The colour of the character at a position.
template <class Edit>
QColor ColourAt(Edit& edit, int position) {
    // A cursor of its own on the document, so that looking at a colour moves neither the edit's
    // caret nor its selection.
    QTextCursor cursor(edit.document());
    cursor.setPosition(position + 1);  // the format of the character before the cursor
    return cursor.charFormat().foreground().color();
}

// The window's plain-text edit and the rich-text edit the view also takes behave alike.
template <class EditType>
class RichEditViewTest : public ::testing::Test {
protected:
    RichEditViewTest() : View(&Edit) { Edit.setReadOnly(true); }

    void Append(const std::vector<TJournalRun>& runs) {
        // AppendRuns reports through this counter how many runs it has inserted. The helper
        // demands all of them, so a partial append fails in whichever test uses it.
        std::size_t inserted = 0;
        View.AppendRuns(runs, inserted);
        EXPECT_EQ(inserted, runs.size());
    }

    // Must stay declared before View: members are built in this order, and View receives a pointer
    // to this one. On destruction View goes first.
    EditType Edit;
    TRichEditView View;
};

using EditTypes = ::testing::Types<QPlainTextEdit, QTextEdit>;
// Each TYPED_TEST below runs once per edit type. The fixture is a dependent base class there,
// which is why its members need "this->".
TYPED_TEST_SUITE(RichEditViewTest, EditTypes);

TYPED_TEST(RichEditViewTest, RunsKeepTheirColoursAndLinesEndInBreaks) {
    this->Append({{clBlack, u"07.02.2017 9:05:03 > "}, {clRed, u"Активирован прокси\r\n"},
            {clBlack, u"07.02.2017 9:05:04 > "}, {clBlue, u"Srv 5001->Srv 5002: OK\r\n"}});
    EXPECT_EQ(this->Edit.toPlainText(), QStringLiteral("07.02.2017 9:05:03 > Активирован прокси\n"
                                                 "07.02.2017 9:05:04 > Srv 5001->Srv 5002: OK\n"));
    // The last break leaves an empty paragraph after it, which is not counted: two runs ending in
    // CR LF give 2 lines.
    EXPECT_EQ(this->View.LineCount(), 2);
    EXPECT_EQ(ColourAt(this->Edit, 0), QColor(Qt::black));
    // The stamp "07.02.2017 9:05:03 > " is 21 characters long, positions 0 to 20, so position 21
    // is the first letter of the red run.
    EXPECT_EQ(ColourAt(this->Edit, 21), QColor(255, 0, 0));
    const int second = this->Edit.document()->findBlockByNumber(1).position();
    EXPECT_EQ(ColourAt(this->Edit, second), QColor(Qt::black));
    EXPECT_EQ(ColourAt(this->Edit, second + 21), QColor(0, 0, 255));
}

TYPED_TEST(RichEditViewTest, LineBreaksOfEveryKindEndOneLine) {
    const struct {
        const char* Name;
        std::u16string Text;
        int Lines;
    } cases[] = {
        {"CR LF", u"a\r\n", 1},
        {"lone LF", u"a\nb\r\n", 2},
        {"lone CR", u"a\rb\r\n", 2},
        {"text without a break", u"a", 1},
        {"empty", u"", 0},
        {"break alone", u"\r\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The same view serves all cases, so each one has to begin with an empty document.
        this->View.Clear();
        EXPECT_EQ(this->View.LineCount(), 0);
        EXPECT_EQ(this->View.GetTextLen(), 0);
        this->View.SetSelStart(this->View.GetTextLen());
        this->View.SetSelText(MString(c.Text));
        // An unfinished last line counts as a line, but the empty rest after a final break does
        // not: "a" and "a\r\n" both give 1.
        EXPECT_EQ(this->View.LineCount(), c.Lines);
        EXPECT_FALSE(this->Edit.toPlainText().contains(QLatin1Char('\r')));
    }
}

TYPED_TEST(RichEditViewTest, ElementaryOperationsInsertAtTheCaret) {
    this->View.SetSelStart(0);
    this->View.SetSelColor(clRed);
    this->View.SetSelText(u"world");
    this->View.SetSelStart(0);
    this->View.SetSelColor(clBlack);
    this->View.SetSelText(u"hello ");
    EXPECT_EQ(this->Edit.toPlainText(), QStringLiteral("hello world"));
    EXPECT_EQ(this->View.GetTextLen(), 11);
    EXPECT_EQ(ColourAt(this->Edit, 0), QColor(Qt::black));
    // "hello " went in before the red word and takes positions 0 to 5, so "w" now stands at 6 and
    // must have kept its own colour.
    EXPECT_EQ(ColourAt(this->Edit, 6), QColor(255, 0, 0));
    this->View.SetSelStart(1000);  // beyond the end: the end
    this->View.SetSelText(u"!");
    EXPECT_EQ(this->Edit.toPlainText(), QStringLiteral("hello world!"));
}

TYPED_TEST(RichEditViewTest, OperatorsSelectionGivesWayToTheCaretAtTheEnd) {
    this->Append({{clBlack, u"first line\r\n"}});
    QTextCursor selection(this->Edit.document());
    selection.setPosition(0);
    selection.setPosition(5, QTextCursor::KeepAnchor);
    // textCursor and setTextCursor work on copies, so the selection of the first five characters
    // reaches the edit only here.
    this->Edit.setTextCursor(selection);
    ASSERT_TRUE(this->Edit.textCursor().hasSelection());

    this->Append({{clBlack, u"second line\r\n"}});
    EXPECT_FALSE(this->Edit.textCursor().hasSelection());
    EXPECT_EQ(this->Edit.toPlainText(), QStringLiteral("first line\nsecond line\n")) << "the selection was not replaced";
}

TYPED_TEST(RichEditViewTest, ViewFollowsTheEndOnlyWhileScrolledToIt) {
    // The edit is small and really shown, so that 200 lines overflow it and the scroll bar gets a
    // range.
    this->Edit.resize(300, 100);
    this->Edit.show();
    std::vector<TJournalRun> many;
    for (int i = 0; i < 200; ++i) many.push_back({clBlack, u"a line of the journal\r\n"});
    this->Append(many);
    QScrollBar* bar = this->Edit.verticalScrollBar();
    // With a maximum of 0 both comparisons below would hold without any scrolling.
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());

    bar->setValue(0);  // the operator reads older lines
    this->Append(many);
    EXPECT_EQ(bar->value(), 0);
}

TYPED_TEST(RichEditViewTest, SaveToFileWritesRichTextWithColoursAndCyrillic) {
    this->Append({{clBlack, u"stamp > "}, {clRed, u"Ошибка\r\n"}, {clBlack, u"stamp > "}, {0x00FF00, u"ok\r\n"}});
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("page.rtf"));
    this->View.SaveToFile(ToMString(path));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray rtf = file.readAll();
    EXPECT_TRUE(rtf.startsWith("{\\rtf1")) << rtf.left(40).toStdString();
    EXPECT_TRUE(rtf.contains("\\red255\\green0\\blue0"));
    EXPECT_TRUE(rtf.contains("\\red0\\green255\\blue0"));
    // RTF writes a character beyond ASCII as its decimal code with a substitute for older readers:
    // О is U+041E, which is 1054.
    EXPECT_TRUE(rtf.contains("\\u1054?")) << "О of Ошибка";
    EXPECT_EQ(rtf.count("\\par\r\n"), 2);

    // The folder "missing" does not exist, so the file cannot be created, and the failure must
    // surface as an Exception.
    EXPECT_THROW(this->View.SaveToFile(ToMString(dir.filePath(QStringLiteral("missing/page.rtf")))), Exception);
}

}  // namespace
