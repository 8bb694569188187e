// The journal's own view.
#include "LogView.h"

#include <algorithm>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QTextLayout>
#include <QToolButton>

#include "Exception.h"
#include "QtText.h"
#include "RichText.h"
#include "Rules.h"
#include "Formats.h"

namespace {

// Keeps coloured lines in a deque and paints those in sight. The line at index i has the id
// FirstId + i; dropping lines raises FirstId, so ids held by the selection, the filter list and
// the layout cache keep their meaning. Text comes in through AppendRuns or SetSelText, is split by
// AppendText and trimmed by DropOldLines; AfterChange then queues a scroll range update. The
// scroll bar counts shown lines, not pixels. paintEvent records what it drew in InSight, from
// which HitTest turns mouse points into text positions.
constexpr int Margin = 3;
constexpr TColor ErrorLineColor = clRed;

bool IsBreak(char16_t c) { return c == u'\r' || c == u'\n'; }

bool IsNameChar(QChar c) { return c.isLetterOrNumber() || c == QLatin1Char('.') || c == QLatin1Char('-'); }

// Whether text holds token as a whole name: not inside a longer host name or number.
bool HasName(const QString& text, const QString& token) {
    for (qsizetype at = text.indexOf(token); at >= 0; at = text.indexOf(token, at + 1)) {
        const qsizetype end = at + token.size();
        if (at > 0 && IsNameChar(text[at - 1]) && IsNameChar(token[0])) continue;
        if (end < text.size() && text[end].isDigit()) continue;
        return true;
    }
    return false;
}

// A search's needle: the text itself, or for bytes the hexadecimal digits without blanks, upper case.
// Empty when hex digits were asked for and the text is not whole bytes of them.
QString Needle(const QString& what, bool hex) {
    if (!hex) return what;
    QString digits;
    for (QChar c : what) {
        if (c.isSpace()) continue;
        if (!c.isDigit() && !(c.toUpper() >= QLatin1Char('A') && c.toUpper() <= QLatin1Char('F'))) return {};
        digits += c.toUpper();
    }
    // "0a ff" becomes "0AFF", while "0a f" has three digits and gives an empty needle, which Find
    // reports as not found.
    return digits.size() % 2 == 0 ? digits : QString();
}

// Where a needle occurs in a line, from `from` on (or backwards from `from`); hex digits only where a
// byte starts, counted from the data behind the line's ": ".
qsizetype FindIn(const QString& text, const QString& needle, bool hex, qsizetype from, bool backwards) {
    // Without a ": " in the line this is -1 + 2 = 1, which the test data >= 2 below turns away. In
    // "x: 0A1B" the data starts at 3: "A1" at 4 is refused as it straddles two bytes, "1B" at 5 is
    // taken.
    const qsizetype data = hex ? text.indexOf(QStringLiteral(": ")) + 2 : 0;
    // A backward search that has reached 0 is ended by hand: lastIndexOf reads a start of -1 as
    // the last character and would begin again from the end.
    for (qsizetype at = backwards ? text.lastIndexOf(needle, from, Qt::CaseInsensitive)
                                  : text.indexOf(needle, from, Qt::CaseInsensitive);
         at >= 0;
         at = backwards ? (at == 0 ? -1 : text.lastIndexOf(needle, at - 1, Qt::CaseInsensitive))
                        : text.indexOf(needle, at + 1, Qt::CaseInsensitive)) {
        if (!hex || (data >= 2 && at >= data && (at - data) % 2 == 0)) return at;
    }
    return -1;
}

QString DefaultSavePath(QWidget* parent, bool& plainText) {
    QString filter;
    const QString path = QFileDialog::getSaveFileName(
        parent, QStringLiteral("Сохранить журнал"), QString(),
        QStringLiteral("Документ RTF (*.rtf);;Текст (*.txt)"), &filter);
    // The format follows the filter picked in the dialog, not the suffix of the file name.
    plainText = filter.contains(QStringLiteral("*.txt"));
    return path;
}

}  // namespace

// Another function set here lets SaveAs run without a dialog; an empty one makes SaveAs return
// without saving.
std::function<QString(QWidget* parent, bool& plainText)> TJournalView::AskSavePath = DefaultSavePath;

bool TJournalFilter::Shows(const TJournalLine& line) const {
    switch (What) {
        case All: return true;
        case Errors:
            // One span in the error colour is enough, wherever it stands in the line; the word
            // below is matched with its case.
            for (const TJournalSpan& span : line.Spans)
                if (span.Color == ErrorLineColor) return true;
            return line.Text.contains(QStringLiteral("Exception"));
        case Words:
            // The last span is compared because a line begins with its stamp and the message comes
            // after it.
            if (ByColor && !line.Spans.isEmpty() && line.Spans.back().Color == Color) return true;
            for (const QString& token : Tokens)
                if (HasName(line.Text, token)) return true;
            return false;
    }
    return true;
}

TJournalFilter TJournalFilter::ForRule(const QString& host1, int port1, const QString& host2, int port2) {
    TJournalFilter filter;
    filter.What = Words;
    // The names the relay gives a socket in its lines: "Srv 5001" and "сервера 5001" for a listening
    // one, "host:502" for a connecting one.
    const std::pair<const QString*, int> sockets[] = {{&host1, port1}, {&host2, port2}};
    // An empty host adds two tokens and a named one adds a single token, in the order of the
    // sockets. Hosts "" and "plc" with ports 5001 and 502 give "Srv 5001", "сервера 5001",
    // "plc:502". BuildMenu picks names by these positions, so the order must stay.
    for (const auto& [host, port] : sockets) {
        if (host->isEmpty()) {
            filter.Tokens.push_back(QStringLiteral("Srv %1").arg(port));
            filter.Tokens.push_back(QStringLiteral("сервера %1").arg(port));
        } else {
            filter.Tokens.push_back(QStringLiteral("%1:%2").arg(*host).arg(port));
        }
    }
    return filter;
}

TJournalFilter TJournalFilter::ForRule(int index) {
    const RuleData* rule = Rules.At(index);
    // An index without a rule gives the default filter, the one the menu offers for all lines.
    if (!rule) return {};
    TJournalFilter filter =
        ForRule(ToQString(rule->Host1), rule->Port1, ToQString(rule->Host2), rule->Port2);
    filter.ByColor = true;
    filter.Color = rule->Color;
    for (std::int32_t i = 0; i < Rules.Count(); ++i) {
        const RuleData* other = Rules.At(i);
        // A colour shared with another rule no longer tells the two apart, so then the names alone
        // decide.
        if (i != index && other && other->Color == rule->Color) filter.ByColor = false;
    }
    return filter;
}

TJournalView::TJournalView(QWidget* parent) : QAbstractScrollArea(parent) {
    // Lines are wrapped to the width, so there is nothing to scroll sideways.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    // One step is one shown line, however many rows it wraps to.
    verticalScrollBar()->setSingleStep(1);
    BuildMenu();
    BuildFindBar();
}

TJournalView::~TJournalView() = default;

// --- lines ---------------------------------------------------------------------------------------

TJournalLine& TJournalView::OpenLine() {
    // Keeps the rule that no line but the last can be open: a new one is started only when there
    // is none or the last is closed.
    if (Lines.empty() || Lines.back().Closed) Lines.emplace_back();
    return Lines.back();
}

// Text is cut at \r, \n or \r\n, and each break closes a line and counts as one character.
// "ab\r\nc" adds "ab", closes that line, skips both break characters and leaves "c" open; Chars
// grows by 4.
void TJournalView::AppendText(const char16_t* text, qsizetype length, TColor color) {
    qsizetype i = 0;
    while (i < length) {
        qsizetype j = i;
        while (j < length && !IsBreak(text[j])) ++j;
        if (j > i) {
            TJournalLine& line = OpenLine();
            // A span starts only where the colour changes and runs to the next span's start or the
            // end of the text. The first starts at 0, so the spans cover the text without gaps; a
            // line without text has none.
            if (line.Spans.isEmpty() || line.Spans.back().Color != color)
                line.Spans.append(TJournalSpan{static_cast<int>(line.Text.size()), color});
            line.Text.append(QStringView(text + i, j - i));
            Chars += j - i;
        }
        if (j < length) {
            // When the last line is already closed, this opens an empty line and closes it, which
            // is how blank lines are stored.
            OpenLine().Closed = true;
            ++Chars;
            j += (text[j] == u'\r' && j + 1 < length && text[j + 1] == u'\n') ? 2 : 1;
        }
        i = j;
    }
}

void TJournalView::DropOldLines() {
    // At least one line stays, even when it alone is longer than MaxChars.
    while (Lines.size() > 1 && (Lines.size() > static_cast<std::size_t>(MaxLines) || Chars > MaxChars)) {
        // Takes off what AppendText added: the text, and one for the break of a closed line.
        Chars -= Lines.front().Text.size() + (Lines.front().Closed ? 1 : 0);
        Lines.pop_front();
        ++FirstId;
    }
}

const TJournalLine* TJournalView::LineById(std::uint64_t id) const {
    // Null for lines already dropped or not there yet: with FirstId 100 and 50 lines, ids 100 to
    // 149 are found.
    if (id < FirstId || id - FirstId >= Lines.size()) return nullptr;
    return &Lines[static_cast<std::size_t>(id - FirstId)];
}

bool TJournalView::Passes(std::uint64_t id) const {
    const TJournalLine* line = LineById(id);
    return line && Current.Shows(*line);
}

int TJournalView::ShownCount() const {
    // Without a filter ShownIds is left empty and indexes are worked out from FirstId, so no list
    // as long as the journal is needed.
    return Current.What == TJournalFilter::All ? static_cast<int>(Lines.size()) : static_cast<int>(ShownIds.size());
}

std::uint64_t TJournalView::ShownId(int shownIndex) const {
    // The index is not checked here; callers keep it between 0 and ShownCount() - 1.
    return Current.What == TJournalFilter::All ? FirstId + static_cast<std::uint64_t>(shownIndex)
                                               : ShownIds[static_cast<std::size_t>(shownIndex)];
}

int TJournalView::ShownIndexOf(std::uint64_t id) const {
    if (Current.What == TJournalFilter::All) return static_cast<int>(id - FirstId);
    // ShownIds must be ascending for this search. A hidden id gives the next shown line: in {3, 7,
    // 9}, 7 gives 1 and 8 gives 2; an id past the last gives ShownCount().
    auto it = std::lower_bound(ShownIds.begin(), ShownIds.end(), id);
    return static_cast<int>(it - ShownIds.begin());
}

QString TJournalView::ShownText(int shownIndex) const {
    if (shownIndex < 0 || shownIndex >= ShownCount()) return {};
    return LineById(ShownId(shownIndex))->Text;
}

void TJournalView::RebuildShown() {
    ShownIds.clear();
    if (Current.What == TJournalFilter::All) return;
    // Going through the ids upwards keeps the list in the order ShownIndexOf relies on.
    for (std::uint64_t id = FirstId; id < FirstId + Lines.size(); ++id)
        if (Passes(id)) ShownIds.push_back(id);
}

// After lines came or went: the filter's list, the scroll range, what is in sight.
void TJournalView::AfterChange(bool followEnd, std::uint64_t droppedShown) {
    QScrollBar* bar = verticalScrollBar();
    // Lines lost at the front move the indexes of the rest, so the bar goes back by as many to
    // keep the same text at the top: 40 with 5 dropped becomes 35. A view that follows the end is
    // placed by UpdateScrollRange instead.
    if (!followEnd && droppedShown > 0)
        bar->setValue(std::max<int>(0, bar->value() - static_cast<int>(droppedShown)));
    Layouts.remove(FirstId + Lines.size() - 1);  // the last line may have grown
    // Stays set while the view is hidden; showEvent then brings the range up to date.
    RangeDirty = true;
    // Set after the bar was moved, because setValue() reaches scrollContentsBy, which works out
    // Following anew from the old range.
    Following = followEnd;
    // The range needs the last lines laid out: that waits for the event loop, once however many flushes
    // and lines came meanwhile, and not at all while the view is hidden.
    if (isVisible() && !RangePending) {
        RangePending = true;
        QMetaObject::invokeMethod(this, [this] { SettleRange(); }, Qt::QueuedConnection);
    }
}

void TJournalView::SettleRange() {
    // Cleared first, so that a later change can queue the next call.
    RangePending = false;
    // A resize, a show or ShowLine may have updated the range since this call was queued; then
    // only the repaint is left.
    if (RangeDirty && isVisible()) UpdateScrollRange(Following);
    viewport()->update();
}

// --- IJournalView --------------------------------------------------------------------------------

std::int32_t TJournalView::GetTextLen() { return static_cast<std::int32_t>(std::min<qsizetype>(Chars, INT32_MAX)); }

void TJournalView::SetSelStart(std::int32_t position) {
    // -1 stands for the end and stays there as text is added. Other positions count characters
    // from the first line kept, with one for each break; negative ones become 0.
    InsertPos = position >= GetTextLen() ? -1 : std::max(position, 0);
}

void TJournalView::SetSelColor(TColor color) { InsertColor = color; }

void TJournalView::SetSelText(const MString& text) {
    const bool follow = Following;
    const std::uint64_t before = FirstId;
    const int shownBefore = ShownCount();
    if (InsertPos < 0) {
        AppendText(text.c_str(), text.Length(), InsertColor);
    } else {
        InsertAt(InsertPos, text, InsertColor);
        InsertPos += text.Length();
    }
    DropOldLines();
    // An insertion may have changed a line anywhere, so the whole list is made again, unlike in
    // AppendRuns.
    if (Current.What != TJournalFilter::All) RebuildShown();
    const auto dropped = Current.What == TJournalFilter::All ? FirstId - before : 0;
    (void)shownBefore;
    AfterChange(follow, dropped);
}

// Text put in before the end: rare (the journal only appends), so the lines are rebuilt around it.
void TJournalView::InsertAt(std::int64_t position, const MString& text, TColor color) {
    // The old lines are set aside and fed through AppendText again span by span, with the new text
    // put in on the way. This rebuilds Spans and Chars by the same rules as appending.
    std::deque<TJournalLine> old;
    old.swap(Lines);
    const std::uint64_t first = FirstId;
    Chars = 0;
    // Counts the old characters passed so far, breaks included, in the same units as position.
    std::int64_t at = 0;
    bool done = false;
    auto insert = [&] {
        AppendText(text.c_str(), text.Length(), color);
        done = true;
    };
    for (const TJournalLine& line : old) {
        for (qsizetype s = 0; s < line.Spans.size(); ++s) {
            const int begin = line.Spans[s].Start;
            const int end = s + 1 < line.Spans.size() ? line.Spans[s + 1].Start : static_cast<int>(line.Text.size());
            // A position on a border between spans belongs to the later one. With the spans "ab"
            // and "cd" and position 2, the first test fails as 2 < 2 is false; in the second span
            // split is 2, so nothing goes before the new text and "cd" follows it.
            if (!done && position >= at && position < at + (end - begin)) {
                const int split = begin + static_cast<int>(position - at);
                AppendText(reinterpret_cast<const char16_t*>(line.Text.constData()) + begin, split - begin,
                           line.Spans[s].Color);
                insert();
                AppendText(reinterpret_cast<const char16_t*>(line.Text.constData()) + split, end - split,
                           line.Spans[s].Color);
            } else {
                AppendText(reinterpret_cast<const char16_t*>(line.Text.constData()) + begin, end - begin,
                           line.Spans[s].Color);
            }
            at += end - begin;
        }
        // A position at the end of a closed line, or on a blank one, puts the text before the
        // break.
        if (!done && position == at && line.Closed) insert();
        if (line.Closed) {
            OpenLine().Closed = true;
            ++Chars;
            ++at;
        }
    }
    // Reached with the text not yet placed when the position is the end of an open last line or
    // there were no lines.
    if (!done) insert();
    FirstId = first;
    // An id may now stand for different text, so no cached layout can be kept.
    Layouts.clear();
}

std::int32_t TJournalView::LineCount() {
    auto count = static_cast<std::int32_t>(Lines.size());
    // An open last line without text is not counted as a line.
    if (!Lines.empty() && !Lines.back().Closed && Lines.back().Text.isEmpty()) --count;
    return count;
}

namespace {

void AddRun(std::vector<RtfRun>& runs, TColor color, const QString& text) {
    // Neighbouring pieces of one colour are joined, across line ends too: "ab" closed and then "c"
    // in the same colour make the single run "ab\r\nc".
    if (!runs.empty() && runs.back().color == color)
        runs.back().text += ToMString(text);
    else
        runs.push_back(RtfRun{color, ToMString(text)});
}

std::vector<RtfRun> RunsOf(const std::vector<const TJournalLine*>& lines) {
    std::vector<RtfRun> runs;
    for (const TJournalLine* line : lines) {
        for (qsizetype s = 0; s < line->Spans.size(); ++s) {
            const int begin = line->Spans[s].Start;
            const int end = s + 1 < line->Spans.size() ? line->Spans[s + 1].Start : static_cast<int>(line->Text.size());
            AddRun(runs, line->Spans[s].Color, line->Text.mid(begin, end - begin));
        }
        if (line->Closed) {
            // A blank line has no span, so when it comes first a black run is made to carry its
            // break. Later breaks join the run before them.
            if (runs.empty()) runs.push_back(RtfRun{clBlack, MString()});
            runs.back().text += u"\r\n";
        }
    }
    return runs;
}

}  // namespace

void TJournalView::SaveToFile(const MString& path) {
    std::vector<const TJournalLine*> all;
    all.reserve(Lines.size());
    // Takes the lines hidden by the filter as well, while SaveAs and SaveTextFile write just those
    // shown.
    for (const TJournalLine& line : Lines) all.push_back(&line);
    WriteRtfFile(path, RunsOf(all));
}

void TJournalView::SaveTextFile(const MString& path) const {
    QString text;
    for (int i = 0; i < ShownCount(); ++i) {
        const TJournalLine* line = LineById(ShownId(i));
        text += line->Text;
        if (line->Closed) text += QLatin1Char('\n');
    }
    QFile file(ToQString(path));
    // The steps run in order and the first failure ends them. flush() is checked too, because
    // write() may only fill the buffer and a full disk then shows up at the flush.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text.toUtf8()) < 0 || !file.flush())
        throw Exception(u"Cannot write file " + path + u": " + ToMString(file.errorString()));
}

void TJournalView::Clear() {
    // Moves past the ids in use before the lines go, so that an old id never finds a new line:
    // with FirstId 10 and 5 lines the next line gets 15. HitTest then refuses what was painted
    // earlier.
    FirstId += Lines.size();
    Lines.clear();
    ShownIds.clear();
    Chars = 0;
    InsertPos = -1;
    // Equal ends mean no selection. FirstId has already moved, so both point to where the next
    // line will be.
    Anchor = Caret = Pos{FirstId, 0};
    Layouts.clear();
    verticalScrollBar()->setValue(0);
    AfterChange(true, 0);
}

void TJournalView::AppendRuns(const std::vector<TJournalRun>& runs, std::size_t& inserted) {
    const bool follow = Following;
    InsertPos = -1;
    // The first line this call can change: the open last line if there is one, otherwise the next
    // new id. FirstId 10 with 5 lines gives 14 when the last is open and 15 when it is closed.
    const std::uint64_t firstNew = FirstId + Lines.size() - (Lines.empty() || Lines.back().Closed ? 0 : 1);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const TJournalRun& run = runs[i];
        // A journal line is a stamp run and a message run: the line's text is allocated once for both.
        if ((Lines.empty() || Lines.back().Closed) && i + 1 < runs.size() && run.Text.Length() > 0 &&
            !IsBreak(run.Text.c_str()[0]))
            Lines.emplace_back().Text.reserve(run.Text.Length() + runs[i + 1].Text.Length());
        AppendText(run.Text.c_str(), run.Text.Length(), run.Color);
        // Counted after the run is in, so the caller's number is right even if a later run throws.
        ++inserted;
    }
    const std::uint64_t before = FirstId;
    DropOldLines();
    std::uint64_t dropped = 0;
    if (Current.What == TJournalFilter::All) {
        dropped = FirstId - before;
    } else {
        // Under a filter only the shown lines that went are counted, since the scroll bar counts
        // shown lines: 100 lines dropped with 3 of them shown move it by 3.
        while (!ShownIds.empty() && ShownIds.front() < FirstId) {
            ShownIds.pop_front();
            ++dropped;
        }
        // The line that was open before may have changed: it is looked at again with the new ones.
        while (!ShownIds.empty() && ShownIds.back() >= firstNew) ShownIds.pop_back();
        // Trimming may have reached into the new lines: with firstNew 14 and FirstId 20 the search
        // starts at 20.
        for (std::uint64_t id = std::max(firstNew, FirstId); id < FirstId + Lines.size(); ++id)
            if (Passes(id)) ShownIds.push_back(id);
    }
    AfterChange(follow, dropped);
}

QString TJournalView::toPlainText() const {
    QString text;
    // Gives the whole journal, lines hidden by the filter included.
    for (const TJournalLine& line : Lines) {
        text += line.Text;
        if (line.Closed) text += QLatin1Char('\n');
    }
    return text;
}

// --- layout and painting ------------------------------------------------------------------------

std::shared_ptr<QTextLayout> TJournalView::LayoutOf(std::uint64_t id, int width) const {
    // The cache holds layouts for one width, so a new width empties it.
    if (width != LayoutWidth) {
        Layouts.clear();
        LayoutWidth = width;
    }
    if (auto it = Layouts.find(id); it != Layouts.end()) return *it;
    const TJournalLine* line = LineById(id);
    // Shared, because InSight still holds a layout after the cache has let it go.
    auto layout = std::make_shared<QTextLayout>(line ? line->Text : QString(), font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout->setTextOption(option);
    if (line) {
        QList<QTextLayout::FormatRange> formats;
        for (qsizetype s = 0; s < line->Spans.size(); ++s) {
            const int begin = line->Spans[s].Start;
            const int end = s + 1 < line->Spans.size() ? line->Spans[s + 1].Start : static_cast<int>(line->Text.size());
            QTextLayout::FormatRange range;
            range.start = begin;
            range.length = end - begin;
            range.format.setForeground(ToQColor(line->Spans[s].Color));
            formats.push_back(range);
        }
        layout->setFormats(formats);
    }
    const QFontMetrics metrics(font());
    qreal y = 0;
    layout->beginLayout();
    for (QTextLine l = layout->createLine(); l.isValid(); l = layout->createLine()) {
        // A very narrow viewport makes width small or even negative once the margins are taken
        // off.
        l.setLineWidth(std::max(width, 10));
        l.setPosition(QPointF(0, y));
        // HeightOf multiplies the rows by this same spacing; the two must agree, or lines would
        // overlap or gap when painted.
        y += metrics.lineSpacing();
    }
    layout->endLayout();
    Layouts.insert(id, layout);
    return layout;
}

namespace {

int HeightOf(const QTextLayout& layout, const QFontMetrics& metrics) {
    return std::max(1, layout.lineCount()) * metrics.lineSpacing();
}

}  // namespace

int TJournalView::LinesFittingAtEnd() const {
    const int width = viewport()->width() - 2 * Margin;
    const int height = viewport()->height();
    const QFontMetrics metrics(font());
    int used = 0, count = 0;
    // Adds up heights from the last shown line upwards and stops at the first that no longer fits
    // whole, so the work depends on the viewport and not on the journal's length. In a height of
    // 100, lines of 32, 16, 48 and 16 give 3, as the fourth makes 112.
    for (int i = ShownCount() - 1; i >= 0; --i) {
        used += HeightOf(*LayoutOf(ShownId(i), width), metrics);
        if (used > height) break;
        ++count;
    }
    // A last line taller than the viewport still counts as one, so that it can be scrolled to.
    return std::max(count, 1);
}

void TJournalView::UpdateScrollRange(bool followEnd) {
    RangeDirty = false;
    QScrollBar* bar = verticalScrollBar();
    const int fitting = LinesFittingAtEnd();
    // The largest value is the index of the top line when the end is in sight: 1000 lines with 30
    // fitting give 970.
    const int maximum = std::max(0, ShownCount() - fitting);
    // May cut the bar's value and so change Following through scrollContentsBy; followEnd is a
    // copy and keeps the caller's wish.
    bar->setRange(0, maximum);
    bar->setPageStep(std::max(1, fitting));
    if (followEnd) bar->setValue(maximum);
    // Where everything fits the maximum is 0 and the view counts as being at the end.
    Following = bar->value() >= bar->maximum();
}

void TJournalView::scrollContentsBy(int, int) {
    // Scrolling up stops the view from following new lines, and coming back to the end starts it
    // again.
    Following = verticalScrollBar()->value() >= verticalScrollBar()->maximum();
    // The distances passed in are in lines of unequal height, so the viewport is painted anew
    // instead of being shifted.
    viewport()->update();
}

void TJournalView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    PlaceFindBar();
}

void TJournalView::PlaceFindBar() {
    if (Bar) {
        const int h = Bar->sizeHint().height();
        const QRect inside = contentsRect();
        // QRect::bottom() is the last row inside, hence the 1: rows 0 to 199 and a bar 30 high
        // give a top of 170.
        Bar->setGeometry(inside.left(), inside.bottom() + 1 - h, inside.width(), h);
        // The margin makes the viewport shorter, so the bar does not cover the last lines. Callers
        // must show or hide the bar first, since its visibility decides here.
        setViewportMargins(0, 0, 0, Bar->isVisible() ? h : 0);
    }
    if (isVisible()) UpdateScrollRange(Following);
}

void TJournalView::showEvent(QShowEvent* event) {
    QAbstractScrollArea::showEvent(event);
    if (RangeDirty) UpdateScrollRange(Following);
}

void TJournalView::paintEvent(QPaintEvent*) {
    QPainter painter(viewport());
    const int width = viewport()->width() - 2 * Margin;
    const int height = viewport()->height();
    const QFontMetrics metrics(font());
    const QPalette& pal = palette();
    const Pos from = std::min(Anchor, Caret), to = std::max(Anchor, Caret);
    const QString needle = Needle(Highlight, HighlightHex);
    InSight.clear();
    // Collects the layouts used in this pass and takes the cache's place at the end, which keeps
    // the cache down to what is in sight.
    decltype(Layouts) kept;
    int y = 0;
    for (int i = verticalScrollBar()->value(); i < ShownCount() && y < height; ++i) {
        const std::uint64_t id = ShownId(i);
        std::shared_ptr<QTextLayout> layout = LayoutOf(id, width);
        kept.insert(id, layout);
        const int h = HeightOf(*layout, metrics);
        const QString& text = LineById(id)->Text;
        QList<QTextLayout::FormatRange> marks;
        if (!needle.isEmpty()) {
            // Goes on one character after each hit, so overlapping hits are marked too; for bytes
            // FindIn passes over the odd places.
            for (qsizetype at = FindIn(text, needle, HighlightHex, 0, false); at >= 0;
                 at = FindIn(text, needle, HighlightHex, at + 1, false)) {
                QTextLayout::FormatRange range;
                range.start = static_cast<int>(at);
                range.length = static_cast<int>(needle.size());
                range.format.setBackground(QColor(255, 230, 100));
                marks.push_back(range);
            }
        }
        if (from < to && from.Line <= id && id <= to.Line) {
            QTextLayout::FormatRange range;
            range.start = id == from.Line ? from.Offset : 0;
            const int end = id == to.Line ? to.Offset : static_cast<int>(text.size());
            range.length = std::max(0, end - range.start);
            range.format.setBackground(pal.brush(QPalette::Highlight));
            range.format.setForeground(pal.brush(QPalette::HighlightedText));
            // Carries the colour on to the right edge where the selection continues in the next
            // line.
            if (id != to.Line) range.format.setProperty(QTextFormat::FullWidthSelection, true);
            marks.push_back(range);
        }
        layout->draw(&painter, QPointF(Margin, y), marks);
        InSight.push_back(Shown{id, y, h, layout});
        y += h;
    }
    Layouts.swap(kept);
}

// --- selection and mouse -------------------------------------------------------------------------

bool TJournalView::HitTest(const QPoint& point, Pos& pos) const {
    // What was in sight at the last paint; lines dropped since then are passed over.
    if (InSight.empty() || !LineById(InSight.front().Line) || !LineById(InSight.back().Line)) return false;
    // Reached when a drag goes above the viewport.
    if (point.y() < InSight.front().Top) {
        pos = Pos{InSight.front().Line, 0};
        return true;
    }
    for (const Shown& s : InSight) {
        if (point.y() >= s.Top + s.Height) continue;
        const int localY = point.y() - s.Top;
        const QTextLayout& layout = *s.Layout;
        for (int n = 0; n < layout.lineCount(); ++n) {
            const QTextLine line = layout.lineAt(n);
            // The last row takes whatever height is left, so a point within the line always finds
            // a row.
            if (localY < line.y() + line.height() || n + 1 == layout.lineCount()) {
                pos = Pos{s.Line, line.xToCursor(point.x() - Margin)};
                return true;
            }
        }
    }
    const Shown& last = InSight.back();
    // A point below the last line means the end of its text.
    pos = Pos{last.Line, static_cast<int>(LineById(last.Line)->Text.size())};
    return true;
}

void TJournalView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        Pos pos;
        if (HitTest(event->position().toPoint(), pos)) {
            Caret = pos;
            // With Shift the old anchor stays, so the click extends the selection instead of
            // starting one.
            if (!(event->modifiers() & Qt::ShiftModifier)) Anchor = pos;
            Selecting = true;
            viewport()->update();
        }
        event->accept();
        return;
    }
    QAbstractScrollArea::mousePressEvent(event);
}

void TJournalView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        Selecting = false;
        event->accept();
        return;
    }
    QAbstractScrollArea::mouseReleaseEvent(event);
}

void TJournalView::mouseMoveEvent(QMouseEvent* event) {
    if (Selecting && (event->buttons() & Qt::LeftButton)) {
        const QPoint point = event->position().toPoint();
        // Past an edge, each mouse move scrolls by one line. HitTest still works from the last
        // paint, so the caret goes to the first or last line seen there.
        if (point.y() < 0) verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepSub);
        if (point.y() > viewport()->height()) verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        Pos pos;
        if (HitTest(point, pos)) {
            Caret = pos;
            viewport()->update();
        }
    }
    QAbstractScrollArea::mouseMoveEvent(event);
}

void TJournalView::mouseDoubleClickEvent(QMouseEvent* event) {
    Pos pos;
    if (event->button() == Qt::LeftButton && HitTest(event->position().toPoint(), pos))
        SelectLine(ShownIndexOf(pos.Line));
}

// Anchor is where the selection began and Caret its moving end. Either may come first, so code
// that needs a range sorts them with min and max.
bool TJournalView::HasSelection() const { return !(Anchor == Caret); }

QString TJournalView::TextBetween(Pos from, Pos to) const {
    QString out;
    bool first = true;
    for (std::uint64_t id = std::max(from.Line, FirstId); id <= to.Line; ++id) {
        const TJournalLine* line = LineById(id);
        if (!line) break;
        // Lines hidden by the filter are left out, so a copy holds what the user sees selected.
        if (!Current.Shows(*line)) continue;
        // A flag and not a test for empty text, because a blank first line also needs its break.
        if (!first) out += QLatin1Char('\n');
        first = false;
        const int begin = id == from.Line ? from.Offset : 0;
        const int end = id == to.Line ? to.Offset : static_cast<int>(line->Text.size());
        out += line->Text.mid(begin, std::max(0, end - begin));
    }
    return out;
}

QString TJournalView::SelectedText() const {
    return HasSelection() ? TextBetween(std::min(Anchor, Caret), std::max(Anchor, Caret)) : QString();
}

void TJournalView::SelectAll() {
    if (ShownCount() == 0) return;
    const std::uint64_t last = ShownId(ShownCount() - 1);
    Anchor = Pos{ShownId(0), 0};
    Caret = Pos{last, static_cast<int>(LineById(last)->Text.size())};
    viewport()->update();
}

void TJournalView::SelectLine(int shownIndex) {
    if (shownIndex < 0 || shownIndex >= ShownCount()) return;
    const std::uint64_t id = ShownId(shownIndex);
    Anchor = Pos{id, 0};
    Caret = Pos{id, static_cast<int>(LineById(id)->Text.size())};
    viewport()->update();
}

void TJournalView::Copy() const {
    if (HasSelection()) QGuiApplication::clipboard()->setText(SelectedText());
}

int TJournalView::TopLine() const { return verticalScrollBar()->value(); }

bool TJournalView::AtEnd() const { return Following; }

void TJournalView::ShowLine(std::uint64_t id) {
    // On an old range, setValue() below could be cut to a maximum that is too small for a new
    // line.
    if (RangeDirty && isVisible()) UpdateScrollRange(Following);
    const int index = ShownIndexOf(id);
    QScrollBar* bar = verticalScrollBar();
    const int fitting = std::max(1, bar->pageStep());
    // The view moves only when the line is outside the page, and then puts it about in the middle:
    // index 500 with 30 fitting gives 485 at the top.
    if (index < bar->value() || index >= bar->value() + fitting) bar->setValue(std::max(0, index - fitting / 2));
    viewport()->update();
}

// --- find, filter, menu --------------------------------------------------------------------------

bool TJournalView::Find(const QString& what, bool hex, bool backwards) {
    const QString needle = Needle(what, hex);
    // Kept even when nothing is found: paintEvent marks hits from it, and the find-next keys
    // repeat it.
    Highlight = what;
    HighlightHex = hex;
    if (needle.isEmpty() || ShownCount() == 0) {
        viewport()->update();
        return false;
    }
    const Pos from = std::min(Anchor, Caret), to = std::max(Anchor, Caret);
    // Starting from the far end of the selection takes a repeated search past the hit it has just
    // selected.
    const Pos start = backwards ? from : to;
    // If the start line was dropped or is hidden, the search begins at the first or last shown
    // line.
    int index = LineById(start.Line) && Current.Shows(*LineById(start.Line)) ? ShownIndexOf(start.Line)
                : backwards ? ShownCount() - 1 : 0;
    const int count = ShownCount();
    // One step more than there are lines, so the start line is looked at twice: first from the
    // selection on, at the end as a whole. Three lines starting at index 1 go 1, 2, 0, 1, which
    // finds a hit that lies before the selection.
    for (int step = 0; step <= count; ++step) {
        const std::uint64_t id = ShownId(index);
        const QString& text = LineById(id)->Text;
        qsizetype at;
        // Backwards from offset 0 there is nothing left in this line; passing -1 on would search
        // it from its end.
        if (step == 0 && id == start.Line)
            at = backwards ? (start.Offset == 0 ? -1 : FindIn(text, needle, hex, start.Offset - 1, true))
                           : FindIn(text, needle, hex, start.Offset, false);
        else
            at = backwards ? FindIn(text, needle, hex, -1, true) : FindIn(text, needle, hex, 0, false);
        if (at >= 0) {
            Anchor = Pos{id, static_cast<int>(at)};
            Caret = Pos{id, static_cast<int>(at + needle.size())};
            ShowLine(id);
            return true;
        }
        index = backwards ? (index == 0 ? count - 1 : index - 1) : (index + 1 == count ? 0 : index + 1);
    }
    viewport()->update();
    return false;
}

void TJournalView::SetFilter(const TJournalFilter& filter) {
    Current = filter;
    RebuildShown();
    Layouts.clear();
    verticalScrollBar()->setValue(0);
    // A new filter opens at its last lines. A hidden view only notes this, and showEvent carries
    // it out.
    if (isVisible()) UpdateScrollRange(true);
    else RangeDirty = Following = true;
    viewport()->update();
}

void TJournalView::ShowFindBar() {
    // Shown first, since PlaceFindBar makes room only for a visible bar.
    Bar->show();
    PlaceFindBar();
    FindEdit->setFocus();
    FindEdit->selectAll();
}

void TJournalView::BuildFindBar() {
    Bar = new QWidget(this);
    Bar->setAutoFillBackground(true);
    auto* layout = new QHBoxLayout(Bar);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->setSpacing(4);
    layout->addWidget(new QLabel(QStringLiteral("Найти:"), Bar));
    FindEdit = new QLineEdit(Bar);
    layout->addWidget(FindEdit, 1);
    FindMode = new QComboBox(Bar);
    FindMode->addItem(QStringLiteral("Текст"));
    FindMode->addItem(QStringLiteral("HEX байты"));
    layout->addWidget(FindMode);
    auto* previous = new QPushButton(QStringLiteral("Назад"), Bar);
    auto* next = new QPushButton(QStringLiteral("Далее"), Bar);
    auto* close = new QToolButton(Bar);
    close->setText(QStringLiteral("×"));
    close->setToolTip(QStringLiteral("Закрыть (Esc)"));
    close->setAutoRaise(true);
    layout->addWidget(previous);
    layout->addWidget(next);
    FindStatus = new QLabel(Bar);
    layout->addWidget(FindStatus);
    layout->addWidget(close);
    auto find = [this](bool backwards) {
        // Index 1 is the byte search, by the order in which the two items were added above.
        const bool found = Find(FindEdit->text(), FindMode->currentIndex() == 1, backwards);
        FindStatus->setText(found ? QString() : QStringLiteral("не найдено"));
    };
    connect(FindEdit, &QLineEdit::returnPressed, this, [find] {
        // Enter searches forwards, Shift with Enter backwards.
        find(QGuiApplication::keyboardModifiers() & Qt::ShiftModifier);
    });
    connect(next, &QPushButton::clicked, this, [find] { find(false); });
    connect(previous, &QPushButton::clicked, this, [find] { find(true); });
    connect(close, &QToolButton::clicked, this, [this] {
        // Hidden before PlaceFindBar runs, so that the viewport gets the bar's room back.
        Bar->hide();
        Highlight.clear();
        PlaceFindBar();
        setFocus();
        viewport()->update();
    });
    Bar->hide();
}

void TJournalView::BuildMenu() {
    Menu = new QMenu(this);
    QAction* copy = Menu->addAction(QStringLiteral("Копировать"), this, [this] { Copy(); });
    copy->setShortcut(QKeySequence::Copy);
    QAction* all = Menu->addAction(QStringLiteral("Выделить всё"), this, [this] { SelectAll(); });
    all->setShortcut(QKeySequence::SelectAll);
    Menu->addSeparator();
    QAction* find = Menu->addAction(QStringLiteral("Найти…"), this, [this] { ShowFindBar(); });
    find->setShortcut(QKeySequence::Find);
    QMenu* show = Menu->addMenu(QStringLiteral("Показывать"));
    // Filled anew each time it opens, so the entries match the rules of that moment. Each action
    // holds its own copy of the filter.
    connect(show, &QMenu::aboutToShow, this, [this, show] {
        show->clear();
        auto add = [&](const QString& caption, const TJournalFilter& filter, bool current) {
            QAction* action = show->addAction(caption, this, [this, filter] { SetFilter(filter); });
            action->setCheckable(true);
            action->setChecked(current);
        };
        add(QStringLiteral("Все строки"), TJournalFilter{}, Current.What == TJournalFilter::All);
        add(QStringLiteral("Только ошибки"), TJournalFilter{TJournalFilter::Errors, {}},
            Current.What == TJournalFilter::Errors);
        show->addSeparator();
        for (std::int32_t i = 0; i < Rules.Count(); ++i) {
            const RuleData* rule = Rules.At(i);
            if (!rule) continue;
            const TJournalFilter filter = TJournalFilter::ForRule(i);
            const QString name1 = filter.Tokens.front();
            // An empty Host1 puts two tokens before those of the second socket, a named one puts
            // one.
            const QString name2 = filter.Tokens[rule->Host1.IsEmpty() ? 2 : 1];
            add(QStringLiteral("Правило %1: %2 <-> %3").arg(i + 1).arg(name1, name2), filter,
                Current.What == TJournalFilter::Words && Current.Tokens == filter.Tokens &&
                    Current.ByColor == filter.ByColor);
        }
    });
    Menu->addSeparator();
    Menu->addAction(QStringLiteral("Сохранить как…"), this, [this] { SaveAs(); });
    Menu->addAction(QStringLiteral("Очистить"), this, [this] { Clear(); });
}

void TJournalView::SaveAs() {
    bool plainText = false;
    const QString path = AskSavePath ? AskSavePath(this, plainText) : QString();
    // An empty path means that the dialog was cancelled.
    if (path.isEmpty()) return;
    if (plainText) {
        SaveTextFile(ToMString(path));
        return;
    }
    std::vector<const TJournalLine*> shown;
    // The RTF file gets the shown lines too, unlike SaveToFile.
    for (int i = 0; i < ShownCount(); ++i) shown.push_back(LineById(ShownId(i)));
    WriteRtfFile(ToMString(path), RunsOf(shown));
}

void TJournalView::contextMenuEvent(QContextMenuEvent* event) { Menu->popup(event->globalPos()); }

void TJournalView::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Copy)) {
        Copy();
    } else if (event->matches(QKeySequence::SelectAll)) {
        SelectAll();
    } else if (event->matches(QKeySequence::Find)) {
        ShowFindBar();
    } else if (event->matches(QKeySequence::FindNext) || event->matches(QKeySequence::FindPrevious)) {
        // Repeats the last search with its mode. Once the bar is closed the text is empty and
        // nothing is found.
        Find(Highlight, HighlightHex, event->matches(QKeySequence::FindPrevious));
    } else if (event->key() == Qt::Key_Escape && Bar->isVisible()) {
        Bar->hide();
        Highlight.clear();
        PlaceFindBar();
        viewport()->update();
    } else if (event->matches(QKeySequence::MoveToEndOfDocument)) {
        // Reaching the maximum also makes the view follow new lines again, through
        // scrollContentsBy.
        verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    } else if (event->matches(QKeySequence::MoveToStartOfDocument)) {
        verticalScrollBar()->setValue(0);
    } else {
        QAbstractScrollArea::keyPressEvent(event);
    }
}
