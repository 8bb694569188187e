// The journal's lines without any widget: ring, bound, filter and find.
#include "JournalStore.h"

#include <algorithm>

#include <QFile>
#include <QFileInfo>

#include "Exception.h"
#include "QtText.h"
#include "RichText.h"
#include "Rules.h"

namespace {

// Keeps journal lines in a deque whose front is numbered First, so a line's number is First plus
// its index and holds while older lines are dropped. Text enters through AppendText(), which
// splits it into lines and colour spans and counts Chars; SetSelText() and AppendRuns() then trim
// with DropOldLines() and bring ShownIds up to date. ShownIds stays empty under the filter All,
// where shown indexes are computed from First. Saving and finding only read the lines, by number
// or by shown index.
constexpr TColor ErrorLineColor = clRed;

bool IsBreak(char16_t c) { return c == u'\r' || c == u'\n'; }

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
    // "0a 1f" becomes "0A1F"; "0a1" has three digits, so it gives an empty needle, which the
    // callers take as nothing to find.
    return digits.size() % 2 == 0 ? digits : QString();
}

// Where a needle occurs in a line, from `from` on (or backwards from `from`); hex digits only where a
// byte starts, counted from the data behind the line's ": ".
qsizetype FindIn(const QString& text, const QString& needle, bool hex, qsizetype from, bool backwards) {
    // Without ": " indexOf gives -1 and data becomes 1, which the test data >= 2 below rejects:
    // such a line has no bytes to match.
    const qsizetype data = hex ? text.indexOf(QStringLiteral(": ")) + 2 : 0;
    // Moves on by one character after a rejected place, so an overlapping candidate is not missed.
    // Going backwards, place 0 ends the loop by hand, because lastIndexOf takes -1 as the end of
    // the text and would start over.
    for (qsizetype at = backwards ? text.lastIndexOf(needle, from, Qt::CaseInsensitive)
                                  : text.indexOf(needle, from, Qt::CaseInsensitive);
         at >= 0;
         at = backwards ? (at == 0 ? -1 : text.lastIndexOf(needle, at - 1, Qt::CaseInsensitive))
                        : text.indexOf(needle, at + 1, Qt::CaseInsensitive)) {
        // In "Srv: 0A1F" the data starts at 5: "1F" at 7 is two digits in and matches, "A1" at 6
        // is one digit in and would straddle two bytes.
        if (!hex || (data >= 2 && at >= data && (at - data) % 2 == 0)) return at;
    }
    return -1;
}

void AddRun(std::vector<RtfRun>& runs, TColor color, const QString& text) {
    // Neighbouring text of one colour is joined into one run, across line ends too, which keeps
    // the number of runs in the file low.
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
            // A span stores only its start; it ends where the next one starts, and the last ends
            // with the text.
            const int end = s + 1 < line->Spans.size() ? line->Spans[s + 1].Start : static_cast<int>(line->Text.size());
            AddRun(runs, line->Spans[s].Color, line->Text.mid(begin, end - begin));
        }
        if (line->Closed) {
            // The line break goes into the run before it. An empty first line has no such run, so
            // a black one is made to hold it.
            if (runs.empty()) runs.push_back(RtfRun{clBlack, MString()});
            runs.back().text += u"\r\n";
        }
    }
    return runs;
}

}  // namespace

bool TJournalFilter::Shows(const TJournalLine& line) const {
    switch (What) {
        case All: return true;
        case Errors:
            if (line.Kind == TLineKind::Error || line.Kind == TLineKind::Alarm) return true;
            // Text put in without a tag (a view's own insertion) is an error by its colour.
            if (line.Kind != TLineKind::Info) return false;
            for (const TJournalSpan& span : line.Spans)
                if (span.Color == ErrorLineColor) return true;
            return false;
        // Rule 0 marks a line of no rule, so such a line is kept out even if the filter's own Rule
        // is 0.
        case OneRule: return line.Rule != 0 && line.Rule == Rule;
    }
    return true;
}

TJournalFilter TJournalFilter::ForRule(int index) {
    const RuleData* rule = Rules.At(index);
    // An index without a rule gives the default filter, which shows all lines.
    if (!rule) return {};
    return TJournalFilter{OneRule, rule->Id};
}

TJournalSaveChoice TJournalSaveChoice::Of(const QString& path, bool textFilter) {
    const QString suffix = QFileInfo(path).suffix();
    if (suffix.compare(QStringLiteral("txt"), Qt::CaseInsensitive) == 0) return {path, true};
    if (suffix.compare(QStringLiteral("rtf"), Qt::CaseInsensitive) == 0) return {path, false};
    // With the text filter "log" becomes "log.txt". "log." also has an empty suffix, but a name
    // ending in a dot or a slash is left as given and only takes the filter's format.
    if (suffix.isEmpty() && !path.endsWith(QLatin1Char('.')) && !path.endsWith(QLatin1Char('/')))
        return {path + (textFilter ? QStringLiteral(".txt") : QStringLiteral(".rtf")), textFilter};
    return {path, textFilter};
}

TJournalStore::TJournalStore(int maxLines, qsizetype maxChars) : MaxLines(maxLines), MaxChars(maxChars) {}

// --- lines ---------------------------------------------------------------------------------------

TJournalLine& TJournalStore::OpenLine() {
    // The last line takes more text until a break closes it; after that the next text begins a new
    // line, numbered EndId().
    if (Lines.empty() || Lines.back().Closed) Lines.emplace_back();
    return Lines.back();
}

// Splits the text at CR, LF or CR LF and appends each piece to the open line. "ab\r\ncd" closes
// "ab", leaves "cd" open and adds 5 to Chars, since the pair counts as one break. Text without a
// break leaves its line open, so a later call can go on with it.
void TJournalStore::AppendText(const char16_t* text, qsizetype length, TColor color, const TLineTag& tag) {
    qsizetype i = 0;
    while (i < length) {
        qsizetype j = i;
        while (j < length && !IsBreak(text[j]) && text[j] != 0) ++j;
        if (j > i) {
            TJournalLine& line = OpenLine();
            // The message run carries the line's tag; the stamp before it carries none.
            if (tag.Rule != 0 || tag.Kind != TLineKind::Info) {
                line.Rule = tag.Rule;
                line.Kind = tag.Kind;
            }
            // A new span is needed only where the colour changes. Its start is the text's size
            // before the piece is appended, so this must come before the append.
            if (line.Spans.isEmpty() || line.Spans.back().Color != color)
                line.Spans.append(TJournalSpan{static_cast<int>(line.Text.size()), color});
            line.Text.append(QStringView(text + i, j - i));
            Chars += j - i;
        }
        if (j < length && text[j] == 0) {  // a relayed byte 0 adds nothing to the line shown
            i = j + 1;
            continue;
        }
        if (j < length) {
            // A break with no text before it still makes a line, because OpenLine() creates an
            // empty one to close.
            OpenLine().Closed = true;
            ++Chars;
            j += (text[j] == u'\r' && j + 1 < length && text[j + 1] == u'\n') ? 2 : 1;
        }
        i = j;
    }
}

void TJournalStore::DropOldLines() {
    // The newest line is kept even when it alone exceeds MaxChars. Chars goes down by what
    // AppendText() counted for the line, and First goes up so that the remaining lines keep their
    // numbers.
    while (Lines.size() > 1 && (Lines.size() > static_cast<std::size_t>(MaxLines) || Chars > MaxChars)) {
        Chars -= Lines.front().Text.size() + (Lines.front().Closed ? 1 : 0);
        Lines.pop_front();
        ++First;
    }
}

const TJournalLine* TJournalStore::LineById(std::uint64_t id) const {
    // The first test must come first: the numbers are unsigned, and id - First would wrap round
    // for a dropped line.
    if (id < First || id - First >= Lines.size()) return nullptr;
    return &Lines[static_cast<std::size_t>(id - First)];
}

bool TJournalStore::Passes(std::uint64_t id) const {
    const TJournalLine* line = LineById(id);
    return line && Current.Shows(*line);
}

int TJournalStore::ShownCount() const {
    return Current.What == TJournalFilter::All ? static_cast<int>(Lines.size()) : static_cast<int>(ShownIds.size());
}

std::uint64_t TJournalStore::ShownId(int shownIndex) const {
    return Current.What == TJournalFilter::All ? First + static_cast<std::uint64_t>(shownIndex)
                                               : ShownIds[static_cast<std::size_t>(shownIndex)];
}

int TJournalStore::ShownIndexOf(std::uint64_t id) const {
    if (Current.What == TJournalFilter::All) return static_cast<int>(id - First);
    // ShownIds is in ascending order, so a binary search finds the index. For a line that is not
    // shown the result is the index of the next shown line, or ShownCount() when there is none.
    auto it = std::lower_bound(ShownIds.begin(), ShownIds.end(), id);
    return static_cast<int>(it - ShownIds.begin());
}

QString TJournalStore::ShownText(int shownIndex) const {
    if (shownIndex < 0 || shownIndex >= ShownCount()) return {};
    return LineById(ShownId(shownIndex))->Text;
}

void TJournalStore::RebuildShown() {
    ShownIds.clear();
    if (Current.What == TJournalFilter::All) return;
    // Going up by number keeps ShownIds sorted, which ShownIndexOf() relies on.
    for (std::uint64_t id = First; id < First + Lines.size(); ++id)
        if (Passes(id)) ShownIds.push_back(id);
}

void TJournalStore::SetFilter(const TJournalFilter& filter) {
    Current = filter;
    RebuildShown();
}

// --- the journal's operations --------------------------------------------------------------------

std::int32_t TJournalStore::GetTextLen() const { return static_cast<std::int32_t>(std::min<qsizetype>(Chars, INT32_MAX)); }

void TJournalStore::SetSelStart(std::int32_t position) {
    // With 10 characters held, position 10 or more means append (-1), 9 stays 9, and a negative
    // position becomes 0.
    InsertPos = position >= GetTextLen() ? -1 : std::max(position, 0);
}

std::uint64_t TJournalStore::SetSelText(const MString& text) {
    const std::uint64_t before = First;
    if (InsertPos < 0) {
        AppendText(text.c_str(), text.Length(), InsertColor);
    } else {
        InsertAt(InsertPos, text, InsertColor);
        InsertPos += text.Length();
    }
    DropOldLines();
    if (Current.What != TJournalFilter::All) RebuildShown();
    return Current.What == TJournalFilter::All ? First - before : 0;
}

// Text put in before the end: rare (the journal only appends), so the lines are rebuilt around it.
void TJournalStore::InsertAt(std::int64_t position, const MString& text, TColor color) {
    // The old lines are moved aside and fed through AppendText() again span by span, with the new
    // text put in where position falls. Chars starts from 0 because AppendText() counts everything
    // anew.
    std::deque<TJournalLine> old;
    old.swap(Lines);
    const std::uint64_t first = First;
    Chars = 0;
    std::int64_t at = 0;
    bool done = false;
    auto insert = [&] {
        AppendText(text.c_str(), text.Length(), color);
        done = true;
    };
    for (const TJournalLine& line : old) {
        const TLineTag tag{line.Rule, 0, line.Kind};
        for (qsizetype s = 0; s < line.Spans.size(); ++s) {
            const int begin = line.Spans[s].Start;
            const int end = s + 1 < line.Spans.size() ? line.Spans[s + 1].Start : static_cast<int>(line.Text.size());
            // The upper bound is exclusive: a position between two spans belongs to the later one.
            // For a span beginning at 4 with at = 10, position 12 splits the line's text at 6.
            if (!done && position >= at && position < at + (end - begin)) {
                const int split = begin + static_cast<int>(position - at);
                AppendText(reinterpret_cast<const char16_t*>(line.Text.constData()) + begin, split - begin,
                           line.Spans[s].Color, tag);
                insert();
                AppendText(reinterpret_cast<const char16_t*>(line.Text.constData()) + split, end - split,
                           line.Spans[s].Color, tag);
            } else {
                AppendText(reinterpret_cast<const char16_t*>(line.Text.constData()) + begin, end - begin,
                           line.Spans[s].Color, tag);
            }
            at += end - begin;
        }
        // A position at the end of a closed line falls before its break, so the text goes in while
        // that line is still open.
        if (!done && position == at && line.Closed) insert();
        if (line.Closed) {
            OpenLine().Closed = true;
            // Closing the line directly bypasses AppendText(), so its break is counted here.
            ++Chars;
            ++at;
        }
    }
    // No span or line end took the position, so it lies at the end of the text.
    if (!done) insert();
    First = first;
}

std::int32_t TJournalStore::LineCount() const {
    auto count = static_cast<std::int32_t>(Lines.size());
    // A last line that is open and still empty is not counted.
    if (!Lines.empty() && !Lines.back().Closed && Lines.back().Text.isEmpty()) --count;
    return count;
}

void TJournalStore::Clear() {
    // Numbers are not reused after a clear: a position kept from before finds no line instead of a
    // wrong one.
    First += Lines.size();
    Lines.clear();
    ShownIds.clear();
    Chars = 0;
    InsertPos = -1;
}

std::uint64_t TJournalStore::AppendRuns(const std::vector<TJournalRun>& runs, std::size_t& inserted) {
    InsertPos = -1;
    // The first line this call can change: the last one if it is still open, else the next new
    // one. With First 10 and five lines that is 14 or 15.
    const std::uint64_t firstNew = First + Lines.size() - (Lines.empty() || Lines.back().Closed ? 0 : 1);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const TJournalRun& run = runs[i];
        // A journal line is a stamp run and a message run: the line's text is allocated once for both.
        if ((Lines.empty() || Lines.back().Closed) && i + 1 < runs.size() && run.Text.Length() > 0 &&
            !IsBreak(run.Text.c_str()[0]))
            Lines.emplace_back().Text.reserve(run.Text.Length() + runs[i + 1].Text.Length());
        AppendText(run.Text.c_str(), run.Text.Length(), run.Color, run.Tag);
        // Counted after each run, so if an append throws, the caller knows how many runs are
        // already in.
        ++inserted;
    }
    const std::uint64_t before = First;
    DropOldLines();
    std::uint64_t dropped = 0;
    if (Current.What == TJournalFilter::All) {
        dropped = First - before;
    } else {
        // Lines leave at the front, so the shown ones among them are the leading entries; each is
        // one row gone from the top of the view.
        while (!ShownIds.empty() && ShownIds.front() < First) {
            ShownIds.pop_front();
            ++dropped;
        }
        // The line that was open before may have changed: it is looked at again with the new ones.
        while (!ShownIds.empty() && ShownIds.back() >= firstNew) ShownIds.pop_back();
        // A large batch can push out some of its own lines, so the scan starts no earlier than
        // First.
        for (std::uint64_t id = std::max(firstNew, First); id < First + Lines.size(); ++id)
            if (Passes(id)) ShownIds.push_back(id);
    }
    return dropped;
}

QString TJournalStore::PlainText() const {
    QString text;
    for (const TJournalLine& line : Lines) {
        text += line.Text;
        if (line.Closed) text += QLatin1Char('\n');
    }
    return text;
}

void TJournalStore::SaveToFile(const MString& path) const {
    std::vector<const TJournalLine*> all;
    all.reserve(Lines.size());
    for (const TJournalLine& line : Lines) all.push_back(&line);
    WriteRtfFile(path, RunsOf(all));
}

void TJournalStore::SaveShown(const MString& path, bool plainText) const {
    if (!plainText) {
        std::vector<const TJournalLine*> shown;
        for (int i = 0; i < ShownCount(); ++i) shown.push_back(LineById(ShownId(i)));
        WriteRtfFile(path, RunsOf(shown));
        return;
    }
    QString text;
    for (int i = 0; i < ShownCount(); ++i) {
        const TJournalLine* line = LineById(ShownId(i));
        text += line->Text;
        if (line->Closed) text += QLatin1Char('\n');
    }
    QFile file(ToQString(path));
    // The flush makes a failure to write buffered data show here instead of passing unseen when
    // the file closes.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text.toUtf8()) < 0 || !file.flush())
        throw Exception(u"Cannot write file " + path + u": " + ToMString(file.errorString()));
}

QString TJournalStore::TextBetween(TJournalPos from, TJournalPos to) const {
    QString out;
    bool first = true;
    // Needs from <= to. If the line of from has been dropped, the text starts with the oldest line
    // held, from its first character.
    for (std::uint64_t id = std::max(from.Line, First); id <= to.Line; ++id) {
        const TJournalLine* line = LineById(id);
        if (!line) break;
        if (!Current.Shows(*line)) continue;
        if (!first) out += QLatin1Char('\n');
        first = false;
        const int begin = id == from.Line ? from.Offset : 0;
        const int end = id == to.Line ? to.Offset : static_cast<int>(line->Text.size());
        // An end before the beginning is cut to length 0, because mid() takes the length -1 as
        // everything up to the end.
        out += line->Text.mid(begin, std::max(0, end - begin));
    }
    return out;
}

// --- find ----------------------------------------------------------------------------------------

bool TJournalStore::Find(const QString& what, bool hex, TJournalPos start, bool backwards, TJournalPos& matchStart,
                         TJournalPos& matchEnd) const {
    const QString needle = Needle(what, hex);
    if (needle.isEmpty() || ShownCount() == 0) return false;
    // A start line that is dropped or filtered out cannot be searched, so the search begins at the
    // first shown line, or at the last when going backwards.
    int index = Passes(start.Line) ? ShownIndexOf(start.Line) : backwards ? ShownCount() - 1 : 0;
    const int count = ShownCount();
    // One step more than there are lines: with three lines and start index 1 the order is 1, 2, 0,
    // 1. The second visit searches the start line whole and so covers the part the first visit
    // left out.
    for (int step = 0; step <= count; ++step) {
        const std::uint64_t id = ShownId(index);
        const QString& text = LineById(id)->Text;
        qsizetype at;
        // Backwards, a match must begin before the start offset; at offset 0 nothing can, and
        // passing -1 would search from the end of the line.
        if (step == 0 && id == start.Line)
            at = backwards ? (start.Offset == 0 ? -1 : FindIn(text, needle, hex, start.Offset - 1, true))
                           : FindIn(text, needle, hex, start.Offset, false);
        else
            at = backwards ? FindIn(text, needle, hex, -1, true) : FindIn(text, needle, hex, 0, false);
        if (at >= 0) {
            matchStart = TJournalPos{id, static_cast<int>(at)};
            matchEnd = TJournalPos{id, static_cast<int>(at + needle.size())};
            return true;
        }
        index = backwards ? (index == 0 ? count - 1 : index - 1) : (index + 1 == count ? 0 : index + 1);
    }
    return false;
}

std::vector<std::pair<int, int>> TJournalStore::Matches(const QString& text, const QString& what, bool hex) {
    std::vector<std::pair<int, int>> found;
    const QString needle = Needle(what, hex);
    if (needle.isEmpty()) return found;
    // Going on from at + 1 reports overlapping matches too: "aa" in "aaa" gives (0, 2) and (1, 2).
    for (qsizetype at = FindIn(text, needle, hex, 0, false); at >= 0; at = FindIn(text, needle, hex, at + 1, false))
        found.emplace_back(static_cast<int>(at), static_cast<int>(needle.size()));
    return found;
}
