// The journal's own view: coloured lines in a bounded ring, only the lines in sight laid out, with a
// selection and scroll position that survive new lines, find, a filter and a context menu.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <QAbstractScrollArea>
#include <QHash>
#include <QString>
#include <QVarLengthArray>

#include "JournalView.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QTextLayout;
class QWidget;

/// A journal line: its text without the line break, and where each colour starts in it.
struct TJournalSpan {
    int Start = 0;
    TColor Color = 0;
};
struct TJournalLine {
    QString Text;
    QVarLengthArray<TJournalSpan, 2> Spans;  // by Start; the first starts at 0 when the text is not empty
    bool Closed = false;                     // a line break ended it
};

/// Which lines are shown.
struct TJournalFilter {
    enum Kind { All, Errors, Words } What = All;
    std::vector<QString> Tokens;  // Words: a line with one of these (as a whole name) is shown
    bool ByColor = false;         // Words: so is a line whose message is in Color (a colour no other rule has)
    TColor Color = 0;
    /// Whether a line passes.
    bool Shows(const TJournalLine& line) const;
    /// The filter for one rule's lines: its two sockets as the journal names them.
    static TJournalFilter ForRule(const QString& host1, int port1, const QString& host2, int port2);
    /// The same for rule index of Rules; the rule's colour counts too when no other rule has it, so
    /// that lines that name no socket (a failed connect) are shown as well.
    static TJournalFilter ForRule(int index);
};

/// The journal's view. Holds at most MaxLines lines and MaxChars characters, dropping the oldest;
/// lays out only the lines in sight. A view scrolled to the end follows new lines; one scrolled up stays
/// on its lines; the selection stays on its text. Main thread only.
class TJournalView : public QAbstractScrollArea, public IJournalView {
    Q_OBJECT
public:
    static constexpr int MaxLines = 100000;
    static constexpr qsizetype MaxChars = 8 * 1000 * 1000;

    explicit TJournalView(QWidget* parent = nullptr);
    ~TJournalView() override;

    // IJournalView. A line break counts as one character; text inserted before the end goes into the
    // lines where it belongs.
    std::int32_t GetTextLen() override;
    void SetSelStart(std::int32_t position) override;
    void SetSelColor(TColor color) override;
    void SetSelText(const MString& text) override;
    std::int32_t LineCount() override;
    void SaveToFile(const MString& path) override;
    void Clear() override;
    void AppendRuns(const std::vector<TJournalRun>& runs, std::size_t& inserted) override;

    /// Every line held, each closed line followed by "\n".
    QString toPlainText() const;
    bool isReadOnly() const { return true; }
    /// Plain text of the shown lines, each closed line followed by "\n".
    void SaveTextFile(const MString& path) const;

    // The operator's tools, also used by tests.
    /// The selected text; lines joined by "\n".
    QString SelectedText() const;
    bool HasSelection() const;
    void SelectAll();
    /// Selects the whole shown line at index (in the shown lines).
    void SelectLine(int shownIndex);
    void Copy() const;
    /// Looks for text (or, when hex, bytes given as hexadecimal digits, blanks allowed) from the
    /// selection on, forwards or backwards, wrapping around; selects and shows the match.
    bool Find(const QString& what, bool hex, bool backwards);
    void SetFilter(const TJournalFilter& filter);
    const TJournalFilter& Filter() const { return Current; }
    /// Number of lines shown under the filter.
    int ShownCount() const;
    /// Text of a shown line.
    QString ShownText(int shownIndex) const;
    /// The shown line at the top of the view (the scroll range follows new lines once the event loop runs).
    int TopLine() const;
    bool AtEnd() const;
    /// Shows the find bar and puts the caret in its field.
    void ShowFindBar();
    QMenu* ContextMenu() const { return Menu; }
    QWidget* FindBar() const { return Bar; }

    /// Asks where to save; the path (empty: cancelled) and whether as plain text. Tests replace it.
    static std::function<QString(QWidget* parent, bool& plainText)> AskSavePath;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    struct Pos {
        std::uint64_t Line = 0;  // line number since the view was made
        int Offset = 0;
        bool operator<(const Pos& o) const { return Line < o.Line || (Line == o.Line && Offset < o.Offset); }
        bool operator==(const Pos& o) const = default;
    };
    struct Shown {
        std::uint64_t Line;
        int Top;
        int Height;
        std::shared_ptr<QTextLayout> Layout;
    };

    TJournalLine& OpenLine();
    void AppendText(const char16_t* text, qsizetype length, TColor color);
    void InsertAt(std::int64_t position, const MString& text, TColor color);
    void DropOldLines();
    void AfterChange(bool followEnd, std::uint64_t droppedShown);
    bool Passes(std::uint64_t line) const;
    const TJournalLine* LineById(std::uint64_t id) const;
    std::uint64_t ShownId(int shownIndex) const;
    int ShownIndexOf(std::uint64_t id) const;
    void RebuildShown();
    std::shared_ptr<QTextLayout> LayoutOf(std::uint64_t id, int width) const;
    int LinesFittingAtEnd() const;
    void UpdateScrollRange(bool followEnd);
    void SettleRange();
    bool HitTest(const QPoint& point, Pos& pos) const;
    void ShowLine(std::uint64_t id);
    void PlaceFindBar();
    void BuildMenu();
    void BuildFindBar();
    void SaveAs();
    QString TextBetween(Pos from, Pos to) const;

    std::deque<TJournalLine> Lines;
    std::uint64_t FirstId = 0;  // number of the oldest line held
    qsizetype Chars = 0;        // characters held, a line break counting one
    bool Following = true;      // the view shows the end and follows it
    TColor InsertColor = 0;
    std::int64_t InsertPos = -1;  // the caret of SetSelStart; -1: the end
    TJournalFilter Current;
    std::deque<std::uint64_t> ShownIds;  // the lines that pass a filter other than All
    Pos Anchor, Caret;
    bool Selecting = false;
    QString Highlight;  // the text of the last search, highlighted in the lines in sight
    bool HighlightHex = false;
    mutable QHash<std::uint64_t, std::shared_ptr<QTextLayout>> Layouts;  // the lines in sight
    mutable int LayoutWidth = -1;
    std::vector<Shown> InSight;
    bool RangeDirty = true;     // lines came or went since the scroll range was set
    bool RangePending = false;  // SettleRange is queued

    QMenu* Menu = nullptr;
    QWidget* Bar = nullptr;
    QLineEdit* FindEdit = nullptr;
    QComboBox* FindMode = nullptr;
    QLabel* FindStatus = nullptr;
};
