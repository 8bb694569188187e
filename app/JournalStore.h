// The journal's lines without any widget: a bounded ring of coloured lines, the filter of what is shown,
// and find. The journal view shows a store; tests use one alone.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include <QString>
#include <QVarLengthArray>

#include "JournalView.h"

/// Where a colour starts in a line.
struct TJournalSpan {
    int Start = 0;
    TColor Color = 0;
};

/// A journal line: its text without the line break, where each colour starts in it, and what it is about.
struct TJournalLine {
    QString Text;
    QVarLengthArray<TJournalSpan, 2> Spans;  // by Start; the first starts at 0 when the text is not empty
    bool Closed = false;                     // a line break ended it
    TLineKind Kind = TLineKind::Info;        // from the journal's tag of the line
    /// The rule the line is about: its Id (RuleData::Id, a service's rule's as RemoteRuleId makes it), 0 when
    /// the line belongs to no rule. It stays the rule's when rules before it are deleted and it moves up.
    std::uint32_t Rule = 0;
};

/// Which lines are shown.
struct TJournalFilter {
    enum Kind { All, Errors, OneRule } What = All;
    std::uint32_t Rule = 0;  // OneRule: the rule's Id
    /// Whether a line passes: Errors shows errors and alarms, OneRule the lines tagged with the rule.
    bool Shows(const TJournalLine& line) const;
    /// The filter for the lines of rule index of Rules (by its Id, not by its colour or the names in the
    /// text: two rules of one colour, or sockets named alike, stay apart).
    static TJournalFilter ForRule(int index);
    friend bool operator==(const TJournalFilter&, const TJournalFilter&) = default;
};

/// What the journal's "Save as" writes, from the name the operator gave and the filter he chose: a name
/// ending in ".txt" is written as plain text and one ending in ".rtf" as RTF, whatever the filter; any other
/// name takes the filter's format, and a name without an extension gets the filter's (".rtf" or ".txt").
struct TJournalSaveChoice {
    QString Path;
    bool PlainText = false;
    static TJournalSaveChoice Of(const QString& path, bool textFilter);
};

/// A place in the journal: a line (numbered since the store was made) and a character in it.
struct TJournalPos {
    std::uint64_t Line = 0;
    int Offset = 0;
    bool operator<(const TJournalPos& o) const { return Line < o.Line || (Line == o.Line && Offset < o.Offset); }
    bool operator==(const TJournalPos& o) const = default;
};

/// The journal's lines. Holds at most maxLines lines and maxChars characters (a line break counting one),
/// dropping the oldest; the filter's list of shown lines follows every change. Takes text as the journal
/// hands it to a view (IJournalView's operations, here with what they dropped). Main thread only.
class TJournalStore {
public:
    TJournalStore(int maxLines, qsizetype maxChars);

    // The journal's operations; SetSelText and AppendRuns return how many shown lines went off the top.
    std::int32_t GetTextLen() const;
    void SetSelStart(std::int32_t position);
    /// True when the next SetSelText appends (no caret was put before the end).
    bool InsertsAtEnd() const { return InsertPos < 0; }
    void SetSelColor(TColor color) { InsertColor = color; }
    std::uint64_t SetSelText(const MString& text);
    std::int32_t LineCount() const;
    void Clear();
    std::uint64_t AppendRuns(const std::vector<TJournalRun>& runs, std::size_t& inserted);
    /// Every line held, as RTF with its colours. Raises Exception when the file cannot be written.
    void SaveToFile(const MString& path) const;

    /// The lines shown, as RTF or as plain text (each closed line followed by "\n").
    void SaveShown(const MString& path, bool plainText) const;
    /// Every line held, each closed line followed by "\n".
    QString PlainText() const;

    /// The line numbered id, or null when it is not held (dropped, or not yet come).
    const TJournalLine* LineById(std::uint64_t id) const;
    std::uint64_t FirstId() const { return First; }
    /// The number the next new line will get.
    std::uint64_t EndId() const { return First + Lines.size(); }

    void SetFilter(const TJournalFilter& filter);
    const TJournalFilter& Filter() const { return Current; }
    /// Number of lines shown under the filter; the index-th of them, and the index of a line shown.
    int ShownCount() const;
    std::uint64_t ShownId(int shownIndex) const;
    int ShownIndexOf(std::uint64_t id) const;
    QString ShownText(int shownIndex) const;
    /// Whether line id is held and passes the filter.
    bool Passes(std::uint64_t id) const;
    /// The shown text from one place to another; lines joined by "\n".
    QString TextBetween(TJournalPos from, TJournalPos to) const;

    /// Looks for text (or, when hex, bytes given as hexadecimal digits, blanks allowed) among the shown
    /// lines from start on, forwards or backwards, wrapping around. True with the match's ends set.
    bool Find(const QString& what, bool hex, TJournalPos start, bool backwards, TJournalPos& matchStart,
              TJournalPos& matchEnd) const;
    /// Where what occurs in text, each match's start and length, as Find would find them (for highlights).
    static std::vector<std::pair<int, int>> Matches(const QString& text, const QString& what, bool hex);

private:
    TJournalLine& OpenLine();
    void AppendText(const char16_t* text, qsizetype length, TColor color, const TLineTag& tag = {});
    void InsertAt(std::int64_t position, const MString& text, TColor color);
    void DropOldLines();
    void RebuildShown();

    int MaxLines;
    qsizetype MaxChars;
    std::deque<TJournalLine> Lines;
    std::uint64_t First = 0;  // number of the oldest line held
    qsizetype Chars = 0;      // characters held, a line break counting one
    TColor InsertColor = 0;
    std::int64_t InsertPos = -1;  // the caret of SetSelStart; -1: the end
    TJournalFilter Current;
    std::deque<std::uint64_t> ShownIds;  // the lines that pass a filter other than All
};
