// The journal's own view: what the journal needs of it (runs in colour, lines, caret, clearing, RTF),
// and what the operator does with it during traffic (selection and scroll position across flushes, copy,
// find, filter, menu, save).
#include "LogView.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

#include "Exception.h"
#include "QtText.h"
#include "Rules.h"

namespace {

// gtest builds a new fixture for each TEST_F, so a test starts with an empty view and Serial at 0.
// The clipboard and AskSavePath live outside the fixture and carry over from one test to the next.
class LogViewTest : public ::testing::Test {
protected:
    // Hands one batch to the view and checks its out parameter: the view must report as many runs
    // taken as it was given.
    void Append(const std::vector<TJournalRun>& runs) {
        std::size_t inserted = 0;
        View.AppendRuns(runs, inserted);
        EXPECT_EQ(inserted, runs.size());
    }
    // A flush of journal lines as the journal makes them: a black stamp, then the message and a break.
    void Flush(int count, const char16_t* prefix = u"Srv 5001->Srv 5002: 0103", TColor color = 0x00A000) {
        std::vector<TJournalRun> runs;
        for (int i = 0; i < count; ++i) {
            // The stamp run has no break, so the message run after it completes the line. Flush(3)
            // therefore makes six runs but three lines.
            runs.push_back({clBlack, u"14.12.2026 9:05:03 > "});
            // The serial number makes each line unique across flushes: the first ends in 01030,
            // the 43rd in 010342. As long as nothing was dropped or cleared, a line's index equals
            // its number, and the tests below rely on that.
            runs.push_back({color, MString(prefix) + IntToStr(Serial++) + u"\r\n"});
        }
        Append(runs);
        QCoreApplication::processEvents();  // as the tick does after its flush: the view settles and paints
    }
    // Tests that scroll or click need a shown view of known size, since the scroll range and mouse
    // positions depend on the viewport. A failed ASSERT here marks the test as failed but leaves
    // just this helper, not the calling test.
    void ShowSized(int width = 400, int height = 200) {
        View.resize(width, height);
        View.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&View));
    }
    static MString IntToStr(int value) { return MString(static_cast<std::int64_t>(value)); }

    TJournalView View;
    // Number of the next line Flush makes. View.Clear() does not reset it, so after a clearing the
    // line index and the number differ.
    int Serial = 0;
};

TEST_F(LogViewTest, RunsKeepTheirColoursAndLinesEndInBreaks) {
    Append({{clBlack, u"07.02.2017 9:05:03 > "}, {clRed, u"Активирован прокси\r\n"},
            {clBlack, u"07.02.2017 9:05:04 > "}, {clBlue, u"Srv 5001->Srv 5002: OK\r\n"}});
    // Each CR LF of the runs comes back as a single line feed, and the break after the last line
    // is kept in the text.
    EXPECT_EQ(View.toPlainText(), QStringLiteral("07.02.2017 9:05:03 > Активирован прокси\n"
                                                 "07.02.2017 9:05:04 > Srv 5001->Srv 5002: OK\n"));
    EXPECT_EQ(View.LineCount(), 2);
    // The length counts a break as one character, as the plain text does, although the runs
    // brought two for it.
    EXPECT_EQ(View.GetTextLen(), View.toPlainText().size());

    // Declared before the QFile below, so it is destroyed after it: the file is closed by the time
    // the folder is removed.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("page.rtf"));
    View.SaveToFile(ToMString(path));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray rtf = file.readAll();
    EXPECT_TRUE(rtf.startsWith("{\\rtf1")) << rtf.left(40).toStdString();
    // clRed and clBlue must appear in the RTF colour table with their components in decimal. Red
    // and blue swapped while converting a TColor would still pass this pair of checks, since both
    // colours are present.
    EXPECT_TRUE(rtf.contains("\\red255\\green0\\blue0"));
    EXPECT_TRUE(rtf.contains("\\red0\\green0\\blue255"));
    // RTF writes a character outside ASCII as its decimal code, here U+0410 = 1040, followed by a
    // substitute for readers that do not know the escape.
    EXPECT_TRUE(rtf.contains("\\u1040?")) << "А of Активирован";
    // Two lines give two paragraph ends: the break after the last line must not add an empty
    // paragraph.
    EXPECT_EQ(rtf.count("\\par\r\n"), 2);
    // The subfolder does not exist, so the file cannot be created. SaveToFile has to raise and not
    // return as if it had saved.
    EXPECT_THROW(View.SaveToFile(ToMString(dir.filePath(QStringLiteral("missing/page.rtf")))), Exception);
}

TEST_F(LogViewTest, LineBreaksOfEveryKindEndOneLine) {
    const struct {
        const char* Name;
        std::u16string Text;
        // A break ends a line but does not start a counted one: "a" and "a\r\n" are both one line,
        // while "a\nb\r\n" is two. Text without a break counts as soon as it has a character.
        int Lines;
    } cases[] = {
        {"CR LF", u"a\r\n", 1},         {"lone LF", u"a\nb\r\n", 2}, {"lone CR", u"a\rb\r\n", 2},
        {"text without a break", u"a", 1}, {"empty", u"", 0},         {"break alone", u"\r\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // One view serves all cases, so each begins with a clearing, and the two checks after it
        // confirm that nothing of the case before is left.
        View.Clear();
        EXPECT_EQ(View.LineCount(), 0);
        EXPECT_EQ(View.GetTextLen(), 0);
        View.SetSelStart(View.GetTextLen());
        View.SetSelText(MString(c.Text));
        EXPECT_EQ(View.LineCount(), c.Lines);
        EXPECT_FALSE(View.toPlainText().contains(QLatin1Char('\r')));
    }
}

TEST_F(LogViewTest, ElementaryOperationsInsertAtTheCaret) {
    View.SetSelStart(0);
    View.SetSelColor(clRed);
    View.SetSelText(u"world");
    // Back to the start, so that "hello " lands in front of the red "world" and not after it: 6 +
    // 5 characters make the 11 checked below.
    View.SetSelStart(0);
    View.SetSelColor(clBlack);
    View.SetSelText(u"hello ");
    EXPECT_EQ(View.toPlainText(), QStringLiteral("hello world"));
    EXPECT_EQ(View.GetTextLen(), 11);
    View.SetSelStart(1000);  // beyond the end: the end
    View.SetSelText(u"!\r\nnext");
    EXPECT_EQ(View.toPlainText(), QStringLiteral("hello world!\nnext"));
    // Position 5 is the blank right after "hello", so the comma goes between the word and the
    // blank.
    View.SetSelStart(5);
    View.SetSelText(u",");
    EXPECT_EQ(View.toPlainText(), QStringLiteral("hello, world!\nnext"));
    // "next" has no break after it and still counts as the second line.
    EXPECT_EQ(View.LineCount(), 2);

    // The colours went where the text went: "hello" black, "world" red.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("c.rtf"));
    View.SaveToFile(ToMString(path));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray rtf = file.readAll();
    // Found in one piece, so no control word stands between "hello" and the comma: the inserted
    // comma shares the colour of the text around it.
    EXPECT_TRUE(rtf.contains("hello, ")) << rtf.toStdString();
    // The switch to the second colour must come after "hello". If that switch were missing,
    // indexOf would give -1 and the comparison would fail as well.
    EXPECT_LT(rtf.indexOf("hello"), rtf.indexOf("\\cf2")) << rtf.toStdString();
}

TEST_F(LogViewTest, TheRingDropsTheOldestLinesAndTheJournalNeverPagesIt) {
    Flush(TJournalView::MaxLines + 10);
    EXPECT_EQ(View.LineCount(), TJournalView::MaxLines);
    // Ten lines more than the bound push out numbers 0 to 9, so the line now at index 0 carries
    // number 10 and ends in 010310.
    EXPECT_TRUE(View.ShownText(0).endsWith(QStringLiteral("0103") + QString::number(10)));
    // A line of 8000 characters at a time: the character bound holds as well.
    View.Clear();
    std::vector<TJournalRun> runs;
    // 7999 letters and a break counted as one character make 8000 per line, 12 million in all. The
    // batch has to exceed MaxChars for the check on the line count to mean anything, so raise 1500
    // if that bound grows.
    for (int i = 0; i < 1500; ++i) runs.push_back({clBlack, MString(std::u16string(7999, u'A') + u"\r\n")});
    Append(runs);
    EXPECT_LE(View.GetTextLen(), static_cast<std::int32_t>(TJournalView::MaxChars));
    // Lines are dropped whole, so what remains is the number of full 8000-character lines that
    // fit, by integer division.
    EXPECT_EQ(View.LineCount(), static_cast<std::int32_t>(TJournalView::MaxChars / 8000));
}

TEST_F(LogViewTest, AViewAtTheEndFollowsAndOneScrolledUpStaysOnItsLines) {
    ShowSized();
    Flush(200);
    QScrollBar* bar = View.verticalScrollBar();
    // Without a scroll range the view would be at its end whatever it did, and the checks below
    // would prove nothing.
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_TRUE(View.AtEnd());
    Flush(50);
    EXPECT_EQ(bar->value(), bar->maximum());
    // 200 + 50 lines give indexes 0 to 249, so the last line shown must be number 249.
    EXPECT_EQ(View.ShownText(View.ShownCount() - 1), View.ShownText(249));

    bar->setValue(10);  // the operator reads older lines
    // The text of the top line is kept, not the bar's value, so the later check shows that the
    // operator still sees the same line.
    const QString top = View.ShownText(View.TopLine());
    Flush(50);
    EXPECT_EQ(View.ShownText(View.TopLine()), top);
    EXPECT_FALSE(View.AtEnd());
}

TEST_F(LogViewTest, SelectionSurvivesFlushesAndCopiesExactlyTheLine) {
    ShowSized();
    Flush(30);
    View.verticalScrollBar()->setValue(5);
    View.SelectLine(7);
    const QString line = View.ShownText(7);
    ASSERT_TRUE(line.startsWith(QStringLiteral("14.12.2026 9:05:03 > Srv 5001->Srv 5002: 0103")));
    // Five flushes add 500 lines below the selection, which must stay on the same text without
    // growing or moving.
    for (int flush = 0; flush < 5; ++flush) Flush(100);
    EXPECT_EQ(View.SelectedText(), line);
    View.Copy();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), line);

    // Selecting with the mouse: a press at the start of the top line, a drag to the next.
    View.verticalScrollBar()->setValue(0);
    QTest::qWait(10);
    QTest::mousePress(View.viewport(), Qt::LeftButton, {}, QPoint(1, 2));
    // No button causes a move, so the button argument is empty, while the mask of held buttons
    // carries the left one: that makes it a drag. Press, move and release all have y = 2 and so
    // stay in the top row.
    QMouseEvent move(QEvent::MouseMove, QPointF(390, 2), View.viewport()->mapToGlobal(QPointF(390, 2)),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(View.viewport(), &move);
    QTest::mouseRelease(View.viewport(), Qt::LeftButton, {}, QPoint(390, 2));
    // New lines arrive between the selecting and the copying, so the mouse's selection is tested
    // across a flush too.
    Flush(10);
    EXPECT_EQ(View.SelectedText(), View.ShownText(0)) << "the top line, whole";
    QTest::keyClick(&View, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), View.ShownText(0));
}

TEST_F(LogViewTest, FindsTextAndHexBytesForwardsAndBackwards) {
    Append({{clBlack, u"s > "}, {clBlue, u"Srv 1->Srv 2: 01030000000A\r\n"},
            {clBlack, u"s > "}, {clBlue, u"Подключился к удаленному серверу plc:502\r\n"},
            {clBlack, u"s > "}, {clBlue, u"Srv 2->Srv 1: 0103140A0B\r\n"}});
    EXPECT_TRUE(View.Find(QStringLiteral("ПОДКЛЮЧИЛСЯ"), false, false)) << "letter case does not matter";
    View.SelectLine(0);
    EXPECT_TRUE(View.Find(QStringLiteral("plc"), false, false));
    EXPECT_EQ(View.SelectedText(), QStringLiteral("plc"));

    // The second argument asks for a search by bytes and the third for the direction. The blank in
    // "01 03" separates bytes and is not looked for in the line.
    EXPECT_TRUE(View.Find(QStringLiteral("01 03"), true, false));
    EXPECT_EQ(View.SelectedText(), QStringLiteral("0103"));
    EXPECT_TRUE(View.ShownText(2).contains(View.SelectedText()));
    // The current hit is in the last line, with no other after it, so the search must go round to
    // the top.
    EXPECT_TRUE(View.Find(QStringLiteral("0103"), true, false)) << "wraps around to the first line";
    EXPECT_TRUE(View.ShownText(0).mid(View.ShownText(0).indexOf(QStringLiteral(": ")) + 2).startsWith(View.SelectedText()));
    EXPECT_TRUE(View.Find(QStringLiteral("0103"), true, true)) << "backwards wraps to the last line";

    // "30" occurs in 01030000000A only across a byte boundary: not as a byte.
    EXPECT_FALSE(View.Find(QStringLiteral("30"), true, false));
    // The byte 0A is found from lower-case digits.
    EXPECT_TRUE(View.Find(QStringLiteral("0a"), true, false));
    EXPECT_FALSE(View.Find(QStringLiteral("0x"), true, false)) << "not hex digits";
    EXPECT_FALSE(View.Find(QStringLiteral("nowhere"), false, false));
}

TEST_F(LogViewTest, FilterShowsOneRulesLinesOrErrorsOnly) {
    // Rule 7 and rule 9 share a colour, and rule 9's sockets are named like rule 7's: only the lines' tags
    // tell them apart.
    const TColor green = 0x00A000;
    const TLineTag seven{7, 0, TLineKind::Connection}, nine{9, 0, TLineKind::Connection};
    // The tag goes with the message run, and the stamp before it has none, yet the whole line is
    // filtered by it. Four of these seven lines belong to id 7, two to id 9, and the last has no
    // tag.
    Append({{clBlack, u"s > "}, {green, u"Активирован прокси между Srv 5001 и plc:502\r\n", seven},
            {clBlack, u"s > "}, {green, u"Удаленный клиент подключился к порту сервера 5001 (1.2.3.4:5)\r\n", TLineTag{7, 1, TLineKind::Connection}},
            {clBlack, u"s > "}, {green, u"Активирован прокси между Srv 50011 и Srv 5001\r\n", nine},
            {clBlack, u"s > "}, {clRed, u"Exception: Address already in use\r\n", TLineTag{9, 0, TLineKind::Error}},
            {clBlack, u"s > "}, {green, u"Srv 5001->plc:502: 0103\r\n", TLineTag{7, 1, TLineKind::Chunk}},
            {clBlack, u"s > "}, {green, u"cTcpClientConnection Exception Connection refused\r\n", TLineTag{7, 2, TLineKind::Error}},
            {clBlack, u"s > "}, {0x800000, u"Служба запущена\r\n"}});
    View.SetFilter(TJournalFilter{TJournalFilter::OneRule, 7});
    ASSERT_EQ(View.ShownCount(), 4) << "rule 9's lines name the same socket and have the same colour";
    EXPECT_TRUE(View.ShownText(2).contains(QStringLiteral("0103")));
    EXPECT_TRUE(View.ShownText(3).endsWith(QStringLiteral("Connection refused"))) << "a failed connect names no socket";
    // One of the two new lines is tagged 7, so the count goes from 4 to 5 while the other is
    // stored but not shown.
    Append({{clBlack, u"s > "}, {green, u"Srv 5001->plc:502: 0203\r\n", TLineTag{7, 1, TLineKind::Chunk}},
            {clBlack, u"s > "}, {green, u"Srv 5001->Srv 50011: 0303\r\n", TLineTag{9, 2, TLineKind::Chunk}}});
    EXPECT_EQ(View.ShownCount(), 5) << "new lines pass the filter as they come";

    // The two errors belong to different rules and differ in colour, so the line's kind must
    // decide here.
    View.SetFilter(TJournalFilter{TJournalFilter::Errors, 0});
    ASSERT_EQ(View.ShownCount(), 2);
    EXPECT_TRUE(View.ShownText(0).endsWith(QStringLiteral("Exception: Address already in use")));
    EXPECT_TRUE(View.ShownText(1).endsWith(QStringLiteral("Connection refused"))) << "an error in the rule's colour";
    View.SelectAll();
    EXPECT_EQ(View.SelectedText(), View.ShownText(0) + QLatin1Char('\n') + View.ShownText(1))
        << "only the lines shown are copied";

    View.SetFilter(TJournalFilter{});
    // 7 + 2 lines: a filter hides lines without removing them, and clearing the filter brings them
    // all back.
    EXPECT_EQ(View.ShownCount(), 9);
}

TEST(JournalFilterTest, ARulesFilterFollowsItsIdThroughDeletionsNotItsNumberOrColour) {
    // Rules is shared by the whole process, so the test empties it before and after to stay
    // independent of the others.
    Rules.Clear();
    for (int i = 0; i < 3; ++i) {
        RuleData* rule = Rules.Add();
        rule->Port1 = 5001 + i;
        rule->Port2 = 6001 + i;
        rule->Color = 0x0000A0;  // one colour for all
    }
    const std::uint32_t third = Rules.At(2)->Id;
    // ForRule takes a position in the list but stores the rule's Id. That is why the filter still
    // means the same rule when position 2 becomes position 1 below.
    const TJournalFilter before = TJournalFilter::ForRule(2);
    EXPECT_EQ(before.What, TJournalFilter::OneRule);
    EXPECT_EQ(before.Rule, third);
    EXPECT_NE(TJournalFilter::ForRule(1), before) << "rules of one colour have filters of their own";
    Rules.RemoveAt(0);  // the third rule is the second now
    EXPECT_EQ(TJournalFilter::ForRule(1), before);
    EXPECT_EQ(RuleIndexOf(third), 1);
    EXPECT_EQ(TJournalFilter::ForRule(5).What, TJournalFilter::All) << "no such rule";
    Rules.Clear();
}

TEST_F(LogViewTest, TheContextMenuIsRussianAndSavesAndClears) {
    Flush(3);
    QStringList captions;
    for (QAction* action : View.ContextMenu()->actions())
        if (!action->isSeparator()) captions << action->text();
    EXPECT_EQ(captions, (QStringList{QStringLiteral("Копировать"), QStringLiteral("Выделить всё"),
                                     QStringLiteral("Найти…"), QStringLiteral("Показывать"),
                                     QStringLiteral("Сохранить как…"), QStringLiteral("Очистить")}));

    QTemporaryDir dir;
    const QString text = dir.filePath(QStringLiteral("journal.txt"));
    // The hook is static, so it serves all views. It answers in place of a dialog: the path is its
    // result, and the flag tells whether the text format was chosen.
    TJournalView::AskSavePath = [&](QWidget*, bool& plainText) {
        plainText = true;
        return text;
    };
    for (QAction* action : View.ContextMenu()->actions())
        if (action->text() == QStringLiteral("Сохранить как…")) action->trigger();
    QFile file(text);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The text file is UTF-8, and as it is read without text conversion, its breaks must be plain
    // line feeds like those of toPlainText.
    EXPECT_EQ(QString::fromUtf8(file.readAll()), View.toPlainText());

    for (QAction* action : View.ContextMenu()->actions())
        if (action->text() == QStringLiteral("Очистить")) action->trigger();
    EXPECT_EQ(View.LineCount(), 0);
    Flush(1);
    EXPECT_EQ(View.LineCount(), 1);
}

TEST_F(LogViewTest, SaveAsWritesWhatTheNameAndTheFilterSay) {
    Flush(2);
    QTemporaryDir dir;
    const struct {
        const char* Name;       // as typed
        bool TextFilter;        // the filter chosen
        const char* Written;    // the file written
        bool Rtf;               // its format
    } cases[] = {
        {"a.txt", false, "a.txt", false},   // the name says text: never RTF into .txt
        {"b.rtf", true, "b.rtf", true},     // the name says RTF
        {"C.TXT", false, "C.TXT", false},
        {"d", false, "d.rtf", true},        // no extension: the filter's, and its format
        {"e", true, "e.txt", false},
        {"f.log", true, "f.log", false},    // another extension: the filter's format, the name as typed
        {"g.log", false, "g.log", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TJournalView::AskSavePath = [&](QWidget*, bool& textFilter) {
            textFilter = c.TextFilter;
            return dir.filePath(QString::fromUtf8(c.Name));
        };
        for (QAction* action : View.ContextMenu()->actions())
            if (action->text() == QStringLiteral("Сохранить как…")) action->trigger();
        QFile file(dir.filePath(QString::fromUtf8(c.Written)));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        // The format is judged by the first bytes and not by the name, since f.log and g.log share
        // an extension but differ in format.
        EXPECT_EQ(bytes.startsWith("{\\rtf"), c.Rtf);
        if (!c.Rtf) {
            EXPECT_EQ(QString::fromUtf8(bytes), View.toPlainText());
        }
    }
    // The seven expected names all differ, so the count matches only if no case left a second
    // file, such as "d" beside "d.rtf".
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), static_cast<qsizetype>(std::size(cases)))
        << "one file for each, and no other";
    // The hook outlives the test, while its lambda refers to the local folder and loop variable,
    // so it is taken away before they are gone.
    TJournalView::AskSavePath = nullptr;
}

TEST_F(LogViewTest, CtrlFOpensTheFindBarAndEnterFinds) {
    ShowSized();
    Flush(100);
    QTest::keyClick(&View, Qt::Key_F, Qt::ControlModifier);
    ASSERT_TRUE(View.FindBar()->isVisible());
    auto* edit = View.FindBar()->findChild<QLineEdit*>();
    ASSERT_NE(edit, nullptr);
    QTest::keyClicks(edit, QStringLiteral("010342"));
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_EQ(View.SelectedText(), QStringLiteral("010342"));
    // The view stood at the end after the flush, with a top line far beyond 42, so this holds only
    // if finding scrolled it up to the hit.
    EXPECT_LE(View.TopLine(), 42);
    QTest::keyClick(&View, Qt::Key_Escape);
    EXPECT_FALSE(View.FindBar()->isVisible());
}

}  // namespace
