// The journal's lines without a widget: the bound on lines and characters, the filter as lines come and go,
// find across the shown lines, and text put in before the end. Small bounds show what a full journal does.
#include "JournalStore.h"

#include <gtest/gtest.h>

#include "Formats.h"

namespace {

// A flush of journal lines as the journal makes them: a black stamp, then the message in its colour.
struct Line {
    TColor Color;
    std::u16string Text;
    TLineTag Tag = {};
};

std::uint64_t Flush(TJournalStore& store, const std::vector<Line>& lines) {
    std::vector<TJournalRun> runs;
    for (const Line& line : lines) {
        runs.push_back({clBlack, u"s > "});
        runs.push_back({line.Color, MString(line.Text.c_str()) + u"\r\n", line.Tag});
    }
    std::size_t inserted = 0;
    const std::uint64_t dropped = store.AppendRuns(runs, inserted);
    EXPECT_EQ(inserted, runs.size());
    return dropped;
}

std::vector<QString> Shown(const TJournalStore& store) {
    std::vector<QString> out;
    for (int i = 0; i < store.ShownCount(); ++i) out.push_back(store.ShownText(i));
    return out;
}

TEST(JournalStoreTest, TheOldestLinesGoFirstWhenEitherBoundIsPassed) {
    const struct {
        const char* Name;
        int MaxLines;
        qsizetype MaxChars;
        int Lines;          // lines of 9 characters and a break, "s > lineN"
        int Kept;
    } cases[] = {
        {"by lines", 5, 1000, 8, 5},
        {"by characters", 100, 30, 8, 3},
        {"within both", 10, 1000, 8, 8},
        {"a line longer than the bound stays alone", 10, 5, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TJournalStore store(c.MaxLines, c.MaxChars);
        for (int i = 0; i < c.Lines; ++i) Flush(store, {{clBlack, u"line" + IntToStr(i).Str()}});
        EXPECT_EQ(store.LineCount(), c.Kept);
        EXPECT_EQ(store.FirstId(), static_cast<std::uint64_t>(c.Lines - c.Kept));
        EXPECT_EQ(store.ShownText(0), QStringLiteral("s > line%1").arg(c.Lines - c.Kept));
        EXPECT_EQ(store.GetTextLen(), c.Kept * 10);
        EXPECT_EQ(store.LineById(store.FirstId())->Rule, 0u) << "a line of no rule";
    }
}

TEST(JournalStoreTest, TheFilterFollowsLinesThatComeAndGo) {
    TJournalStore store(4, 1000);
    store.SetFilter(TJournalFilter{TJournalFilter::Errors, {}});
    EXPECT_EQ(Flush(store, {{clRed, u"e1"}, {clBlack, u"ok1"}, {0x00A000, u"Exception: e2", TLineTag{3, 2, TLineKind::Error}}}), 0u);
    EXPECT_EQ(Shown(store), (std::vector<QString>{QStringLiteral("s > e1"), QStringLiteral("s > Exception: e2")}));
    // Two more lines push out e1 and ok1: one shown line went off the top.
    EXPECT_EQ(Flush(store, {{clBlack, u"ok2"}, {clRed, u"e3"}}), 1u);
    EXPECT_EQ(Shown(store), (std::vector<QString>{QStringLiteral("s > Exception: e2"), QStringLiteral("s > e3")}));
    // A line still open when the filter looked at it is looked at again when it ends.
    std::size_t inserted = 0;
    store.AppendRuns({{clBlack, u"s > half"}}, inserted);
    EXPECT_EQ(store.ShownCount(), 2);
    store.AppendRuns({{clRed, u" red end\r\n"}}, inserted);
    EXPECT_EQ(store.ShownText(store.ShownCount() - 1), QStringLiteral("s > half red end"));

    store.SetFilter(TJournalFilter{TJournalFilter::OneRule, 3});
    Flush(store, {{clBlack, u"Srv 5001->plc:502: 01", TLineTag{3, 1, TLineKind::Chunk}},
                  {clBlack, u"Srv 5001->plc:502: 02", TLineTag{4, 1, TLineKind::Chunk}}});
    EXPECT_EQ(Shown(store), (std::vector<QString>{QStringLiteral("s > Srv 5001->plc:502: 01")}));
    EXPECT_EQ(store.TextBetween({store.FirstId(), 0}, {store.EndId() - 1, 2}), QStringLiteral("s > Srv 5001->plc:502: 01"))
        << "the text between two places leaves hidden lines out";
}

TEST(JournalStoreTest, FindGoesThroughTheShownLinesAndWrapsAround) {
    TJournalStore store(100, 10000);
    Flush(store, {{clBlack, u"Подключился к plc:502"}, {clBlack, u"Srv 5001->plc:502: 0103000A"},
                  {clRed, u"Srv 5001->plc:502: 0A30"}, {clBlack, u"Srv 5002->plc:502: 0103"}});
    const std::uint64_t first = store.FirstId();
    struct Case {
        const char* Name;
        QString What;
        bool Hex, Backwards;
        TJournalPos Start;
        bool Found;
        TJournalPos Match;
    } cases[] = {
        {"letter case does not matter", QStringLiteral("ПОДКЛЮЧИЛСЯ"), false, false, {first, 0}, true, {first, 4}},
        {"from a place on", QStringLiteral("plc"), false, false, {first, 10}, true, {first, 18}},
        {"bytes at a byte's start", QStringLiteral("01 03"), true, false, {first, 0}, true, {first + 1, 23}},
        {"not inside a byte", QStringLiteral("A3"), true, false, {first, 0}, false, {}},
        {"wraps to the first line", QStringLiteral("0103"), true, false, {first + 3, 25}, true, {first + 1, 23}},
        {"backwards wraps to the last", QStringLiteral("0103"), true, true, {first + 1, 23}, true, {first + 3, 23}},
        {"odd digits are no bytes", QStringLiteral("010"), true, false, {first, 0}, false, {}},
        {"not hex digits", QStringLiteral("0x"), true, false, {first, 0}, false, {}},
        {"nowhere", QStringLiteral("nowhere"), false, false, {first, 0}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TJournalPos start, end;
        ASSERT_EQ(store.Find(c.What, c.Hex, c.Start, c.Backwards, start, end), c.Found);
        if (!c.Found) continue;
        EXPECT_EQ(start, c.Match);
        EXPECT_EQ(end.Line, c.Match.Line);
    }
    // Hidden lines are passed over.
    store.SetFilter(TJournalFilter{TJournalFilter::Errors, 0});
    TJournalPos start, end;
    ASSERT_TRUE(store.Find(QStringLiteral("Srv"), false, {first, 0}, false, start, end));
    EXPECT_EQ(start.Line, first + 2);
    EXPECT_EQ(TJournalStore::Matches(QStringLiteral("s > a: 0A0A"), QStringLiteral("0a"), true),
              (std::vector<std::pair<int, int>>{{7, 2}, {9, 2}}));
}

TEST(JournalStoreTest, TextPutInBeforeTheEndGoesWhereItBelongs) {
    TJournalStore store(100, 10000);
    Flush(store, {{clBlack, u"one", TLineTag{5, 1, TLineKind::Chunk}}, {clBlack, u"three"}});
    store.SetSelStart(9);  // "s > one\r\n" counts 8: the caret is at the start of the second line, after "s"
    EXPECT_FALSE(store.InsertsAtEnd());
    store.SetSelColor(clRed);
    store.SetSelText(u"two\r\ns");
    EXPECT_EQ(store.PlainText(), QStringLiteral("s > one\nstwo\ns > three\n"));
    EXPECT_EQ(store.LineById(store.FirstId() + 1)->Spans.size(), 2) << "the inserted text keeps its colour";
    EXPECT_EQ(store.LineById(store.FirstId())->Rule, 5u) << "the lines around it keep their rule";
    EXPECT_EQ(store.LineById(store.FirstId())->Kind, TLineKind::Chunk);
    store.SetSelStart(store.GetTextLen());
    EXPECT_TRUE(store.InsertsAtEnd());
    store.Clear();
    EXPECT_EQ(store.LineCount(), 0);
    EXPECT_EQ(store.FirstId(), 3u) << "lines keep counting across a clearing";
}

}  // namespace

// A character-mode chunk as the relay journals it: byte 0 adds nothing to the line shown, its line breaks
// end lines of the view, other controls stay as they are (the view shows what the bytes stand for).
TEST(JournalStoreTest, AChunksByteZeroShowsNothingAndItsLineBreaksEndLines) {
    using namespace std::string_literals;
    TJournalStore store(100, 10000);
    std::vector<TJournalRun> runs{{clBlack, u"s > "}, {clBlack, MString(u"x->y: A\0B\x1B"s) + u"\r\n"},
                                  {clBlack, u"s > "}, {clBlack, MString(u"x->y: a\r\nb\0"s) + u"\r\n"}};
    std::size_t inserted = 0;
    store.AppendRuns(runs, inserted);
    EXPECT_EQ(Shown(store), (std::vector<QString>{QStringLiteral("s > x->y: AB\x1B"), QStringLiteral("s > x->y: a"),
                                                  QStringLiteral("b")}));
    EXPECT_EQ(store.PlainText(), QStringLiteral("s > x->y: AB\x1B\ns > x->y: a\nb\n"));
}
