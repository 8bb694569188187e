// The journal's own view: the lines of a journal store, only those in sight laid out, with a selection
// and scroll position that survive new lines, find, a filter and a context menu.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <QAbstractScrollArea>
#include <QHash>
#include <QString>

#include "JournalStore.h"
#include "JournalView.h"

class QMenu;
class QTextLayout;
class QWidget;
class TJournalFindBar;

/// The journal's view over its store, which holds at most MaxLines lines and MaxChars characters, dropping
/// the oldest; lays out only the lines in sight. A view scrolled to the end follows new lines; one scrolled up stays
/// on its lines; the selection stays on its text. Main thread only.
class TJournalView : public QAbstractScrollArea, public IJournalView {
    Q_OBJECT
public:
    static constexpr int MaxLines = 100000;
    static constexpr qsizetype MaxChars = 8 * 1000 * 1000;

    explicit TJournalView(QWidget* parent = nullptr);
    /// A second view of the same lines as shown: new lines, clearing and the filter reach both; each keeps
    /// its own selection and scroll position.
    TJournalView(TJournalView& shown, QWidget* parent);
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
    const TJournalFilter& Filter() const { return Lines.Filter(); }
    /// The lines, without the widget.
    const TJournalStore& Store() const { return Lines; }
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
    QWidget* FindBar() const;

    /// Asks where to save; the path (empty: cancelled) and whether the plain-text filter was chosen (the
    /// format written follows TJournalSaveChoice). Tests replace it.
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
    using Pos = TJournalPos;
    struct Shown {
        std::uint64_t Line;
        int Top;
        int Height;
        std::shared_ptr<QTextLayout> Layout;
    };

    enum class StoreChange { Lines, Inserted, Cleared, Filtered };
    struct Shared;
    TJournalView(std::shared_ptr<Shared> common, QWidget* parent);
    /// Every view of the store brings itself up to a change one of them made.
    void Changed(StoreChange change, std::uint64_t droppedShown);
    void OnStoreChanged(StoreChange change, std::uint64_t droppedShown);
    void AfterChange(bool followEnd, std::uint64_t droppedShown);
    std::shared_ptr<QTextLayout> LayoutOf(std::uint64_t id, int width) const;
    int LinesFittingAtEnd() const;
    void UpdateScrollRange(bool followEnd);
    void SettleRange();
    bool HitTest(const QPoint& point, Pos& pos) const;
    void ShowLine(std::uint64_t id);
    void PlaceFindBar();
    void CloseFindBar();
    void BuildMenu();
    void SaveAs();

    std::shared_ptr<Shared> Common;
    TJournalStore& Lines;  // Common's store
    bool Following = true;  // the view shows the end and follows it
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
    TJournalFindBar* Bar = nullptr;
};
