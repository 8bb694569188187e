// The journal's own view over its store.
#include "LogView.h"

#include <algorithm>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <QTextLayout>

#include "JournalFindBar.h"
#include "QtText.h"
#include "Rules.h"

namespace {

// Shows a journal store that several views can share, each with its own scroll position, selection
// and highlight. A change goes into the store first, then Changed() tells each view, which queues
// one update of its scroll range for the event loop. The scroll bar counts shown journal lines,
// not pixels, so only the lines near the end and those in sight need a layout. Painting records
// what is in sight in InSight, and the mouse handlers turn points into journal positions from that
// record. Find, filter, copy and save work on the shown lines through the store.
constexpr int Margin = 3;

QString DefaultSavePath(QWidget* parent, bool& plainText) {
    QString filter;
    const QString path = QFileDialog::getSaveFileName(
        parent, QStringLiteral("Сохранить журнал"), QString(),
        QStringLiteral("Документ RTF (*.rtf);;Текст (*.txt)"), &filter);
    plainText = filter.contains(QStringLiteral("*.txt"));  // the filter chosen; SaveAs weighs the name too
    return path;
}

// "Правило 3 «насос»: Srv 5001 <-> plc:502": the rule's number, its name when it has one, its sockets as
// the journal names them.
QString RuleCaption(int number, const RuleData& rule) {
    // A socket without a host is a listening one and is written with its port only.
    auto socket = [](const MString& host, int port) {
        return host.IsEmpty() ? QStringLiteral("Srv %1").arg(port) : QStringLiteral("%1:%2").arg(ToQString(host)).arg(port);
    };
    QString caption = QStringLiteral("Правило %1").arg(number);
    if (!rule.Options.Name.IsEmpty()) caption += QStringLiteral(" «%1»").arg(ToQString(rule.Options.Name));
    return caption + QStringLiteral(": %1 <-> %2").arg(socket(rule.Host1, rule.Port1), socket(rule.Host2, rule.Port2));
}

}  // namespace

std::function<QString(QWidget* parent, bool& plainText)> TJournalView::AskSavePath = DefaultSavePath;

// The lines and the views that show them.
struct TJournalView::Shared {
    TJournalStore Store{MaxLines, MaxChars};
    std::vector<TJournalView*> Views;
};

// Makes a new store for this view; the constructor below joins the store of an existing view
// instead, so both show the same lines and filter.
TJournalView::TJournalView(QWidget* parent) : TJournalView(std::make_shared<Shared>(), parent) {}

TJournalView::TJournalView(TJournalView& shown, QWidget* parent) : TJournalView(shown.Common, parent) {}

// Lines is set from Common, so Common must be initialised first, which the order of the members'
// declarations decides.
TJournalView::TJournalView(std::shared_ptr<Shared> common, QWidget* parent)
    : QAbstractScrollArea(parent), Common(std::move(common)), Lines(Common->Store) {
    Common->Views.push_back(this);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A bar that came and went would change the viewport's width, and with it the wrapping and the
    // number of lines that fit.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    // One step is one journal line, however many rows it wraps to.
    verticalScrollBar()->setSingleStep(1);
    BuildMenu();
    Bar = new TJournalFindBar(this);
    connect(Bar, &TJournalFindBar::findRequested, this, [this](const QString& what, bool hex, bool backwards) {
        Bar->ShowFound(Find(what, hex, backwards));
    });
    // The focus may be in the bar's field, so it is handed back for the view's keys to work.
    connect(Bar, &TJournalFindBar::closeRequested, this, [this] {
        CloseFindBar();
        setFocus();
    });
}

TJournalView::~TJournalView() {
    auto& views = Common->Views;
    // The view leaves the list before its share of the store is released, so Changed() in another
    // view does not call a destroyed one.
    views.erase(std::remove(views.begin(), views.end(), this), views.end());
}

void TJournalView::Changed(StoreChange change, std::uint64_t droppedShown) {
    for (TJournalView* view : Common->Views) view->OnStoreChanged(change, droppedShown);
}

void TJournalView::OnStoreChanged(StoreChange change, std::uint64_t droppedShown) {
    switch (change) {
        case StoreChange::Inserted:
            // Text put in before the end moves the lines after it: none of their layouts holds.
            Layouts.clear();
            [[fallthrough]];
        case StoreChange::Lines: AfterChange(Following, droppedShown); return;
        case StoreChange::Cleared:
            // The old ends of the selection name lines that are gone; both go to the number the
            // next line will get.
            Anchor = Caret = Pos{Lines.FirstId(), 0};
            Layouts.clear();
            verticalScrollBar()->setValue(0);
            AfterChange(true, 0);
            return;
        case StoreChange::Filtered:
            Layouts.clear();
            verticalScrollBar()->setValue(0);
            // A new filter shows its end. A hidden view only notes that, and showEvent() computes
            // the range later.
            if (isVisible()) UpdateScrollRange(true);
            else RangeDirty = Following = true;
            viewport()->update();
            return;
    }
}

QWidget* TJournalView::FindBar() const { return Bar; }

// After lines came or went: the scroll range, what is in sight.
void TJournalView::AfterChange(bool followEnd, std::uint64_t droppedShown) {
    QScrollBar* bar = verticalScrollBar();
    // While the reader is away from the end, the same text stays at the top: at value 40 with 3
    // shown lines dropped the bar goes to 37.
    if (!followEnd && droppedShown > 0)
        bar->setValue(std::max<int>(0, bar->value() - static_cast<int>(droppedShown)));
    Layouts.remove(Lines.EndId() - 1);  // the last line may have grown
    RangeDirty = true;
    // Set after setValue(), which can change Following through scrollContentsBy().
    Following = followEnd;
    // The range needs the last lines laid out: that waits for the event loop, once however many flushes
    // and lines came meanwhile, and not at all while the view is hidden.
    if (isVisible() && !RangePending) {
        RangePending = true;
        QMetaObject::invokeMethod(this, [this] { SettleRange(); }, Qt::QueuedConnection);
    }
}

void TJournalView::SettleRange() {
    // Cleared first, so that a later change can queue the next update. If the view was hidden
    // meanwhile, RangeDirty stays set for showEvent().
    RangePending = false;
    if (RangeDirty && isVisible()) UpdateScrollRange(Following);
    viewport()->update();
}

// --- IJournalView --------------------------------------------------------------------------------

std::int32_t TJournalView::GetTextLen() { return Lines.GetTextLen(); }

void TJournalView::SetSelStart(std::int32_t position) { Lines.SetSelStart(position); }

void TJournalView::SetSelColor(TColor color) { Lines.SetSelColor(color); }

void TJournalView::SetSelText(const MString& text) {
    const bool atEnd = Lines.InsertsAtEnd();
    const std::uint64_t dropped = Lines.SetSelText(text);
    // An insertion before the end can shift line numbers, so it is announced apart from a plain
    // append, which keeps the layouts already made.
    Changed(atEnd ? StoreChange::Lines : StoreChange::Inserted, dropped);
}

std::int32_t TJournalView::LineCount() { return Lines.LineCount(); }

void TJournalView::SaveToFile(const MString& path) { Lines.SaveToFile(path); }

// Writes only the lines the filter shows, while SaveToFile() writes every line held.
void TJournalView::SaveTextFile(const MString& path) const { Lines.SaveShown(path, true); }

void TJournalView::Clear() {
    Lines.Clear();
    Changed(StoreChange::Cleared, 0);
}

void TJournalView::AppendRuns(const std::vector<TJournalRun>& runs, std::size_t& inserted) {
    Changed(StoreChange::Lines, Lines.AppendRuns(runs, inserted));
}

QString TJournalView::toPlainText() const { return Lines.PlainText(); }

int TJournalView::ShownCount() const { return Lines.ShownCount(); }

QString TJournalView::ShownText(int shownIndex) const { return Lines.ShownText(shownIndex); }

// --- layout and painting ------------------------------------------------------------------------

std::shared_ptr<QTextLayout> TJournalView::LayoutOf(std::uint64_t id, int width) const {
    // The cached layouts all belong to one width, since the wrapping depends on it; another width
    // makes them all useless.
    if (width != LayoutWidth) {
        Layouts.clear();
        LayoutWidth = width;
    }
    if (auto it = Layouts.find(id); it != Layouts.end()) return *it;
    const TJournalLine* line = Lines.LineById(id);
    auto layout = std::make_shared<QTextLayout>(line ? line->Text : QString(), font());
    QTextOption option;
    // Long runs without blanks, such as hexadecimal data, break inside the word instead of running
    // out of the view.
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
        // In a very narrow view the width can be negative: a viewport of 4 gives 4 - 2 * 3 = -2,
        // and 10 is used instead.
        l.setLineWidth(std::max(width, 10));
        l.setPosition(QPointF(0, y));
        // Rows are spaced by the font's line spacing, the same measure HeightOf() multiplies by,
        // so the drawn rows and the computed height agree.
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

// Lays out shown lines from the last one upwards until the height is used up, so the cost does not
// grow with the journal. With a height of 100 and lines of 32, 16, 48 and 16 from the end, the
// sums are 32, 48, 96 and 112, and three fit. The result is at least 1, so a line taller than the
// view can still be reached.
int TJournalView::LinesFittingAtEnd() const {
    const int width = viewport()->width() - 2 * Margin;
    const int height = viewport()->height();
    const QFontMetrics metrics(font());
    int used = 0, count = 0;
    for (int i = Lines.ShownCount() - 1; i >= 0; --i) {
        used += HeightOf(*LayoutOf(Lines.ShownId(i), width), metrics);
        if (used > height) break;
        ++count;
    }
    return std::max(count, 1);
}

void TJournalView::UpdateScrollRange(bool followEnd) {
    RangeDirty = false;
    QScrollBar* bar = verticalScrollBar();
    const int fitting = LinesFittingAtEnd();
    // The largest value is the line on top when the last line is in sight: 100 shown lines with 20
    // fitting give 80.
    const int maximum = std::max(0, Lines.ShownCount() - fitting);
    bar->setRange(0, maximum);
    bar->setPageStep(std::max(1, fitting));
    if (followEnd) bar->setValue(maximum);
    // setRange() may have cut the value down to the new maximum, so whether the view is at the end
    // is worked out again.
    Following = bar->value() >= bar->maximum();
}

void TJournalView::scrollContentsBy(int, int) {
    // Scrolling away from the end stops the view from following new lines, and scrolling back to
    // the end resumes it.
    Following = verticalScrollBar()->value() >= verticalScrollBar()->maximum();
    viewport()->update();
}

void TJournalView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    // A new width changes the wrapping and a new height the number of lines that fit;
    // PlaceFindBar() also recomputes the range.
    PlaceFindBar();
}

void TJournalView::PlaceFindBar() {
    if (Bar) {
        const int h = Bar->sizeHint().height();
        const QRect inside = contentsRect();
        // QRect::bottom() is the last row inside, hence the + 1: for an area of 100 rows from 0
        // and a bar 24 high the top is 99 + 1 - 24 = 76.
        Bar->setGeometry(inside.left(), inside.bottom() + 1 - h, inside.width(), h);
        // The margin shortens the viewport while the bar is up, so the bar does not cover the last
        // lines.
        setViewportMargins(0, 0, 0, Bar->isVisible() ? h : 0);
    }
    if (isVisible()) UpdateScrollRange(Following);
}

void TJournalView::showEvent(QShowEvent* event) {
    QAbstractScrollArea::showEvent(event);
    // Makes up for the updates AfterChange() and OnStoreChanged() put off while the view was
    // hidden.
    if (RangeDirty) UpdateScrollRange(Following);
}

void TJournalView::paintEvent(QPaintEvent*) {
    QPainter painter(viewport());
    const int width = viewport()->width() - 2 * Margin;
    const int height = viewport()->height();
    const QFontMetrics metrics(font());
    const QPalette& pal = palette();
    // The caret can stand before the anchor after a drag upwards, so the ends are put in order for
    // drawing.
    const Pos from = std::min(Anchor, Caret), to = std::max(Anchor, Caret);
    InSight.clear();
    decltype(Layouts) kept;
    int y = 0;
    // Drawing starts with the line the scroll bar names and stops at the first one below the
    // viewport.
    for (int i = verticalScrollBar()->value(); i < Lines.ShownCount() && y < height; ++i) {
        const std::uint64_t id = Lines.ShownId(i);
        std::shared_ptr<QTextLayout> layout = LayoutOf(id, width);
        kept.insert(id, layout);
        const int h = HeightOf(*layout, metrics);
        const QString& text = Lines.LineById(id)->Text;
        QList<QTextLayout::FormatRange> marks;
        if (!Highlight.isEmpty()) {
            for (const auto& [start, length] : TJournalStore::Matches(text, Highlight, HighlightHex)) {
                QTextLayout::FormatRange range;
                range.start = start;
                range.length = length;
                range.format.setBackground(QColor(255, 230, 100));
                marks.push_back(range);
            }
        }
        if (from < to && from.Line <= id && id <= to.Line) {
            QTextLayout::FormatRange range;
            // Only the first and last lines of a selection are cut at its offsets; the lines
            // between are marked whole.
            range.start = id == from.Line ? from.Offset : 0;
            const int end = id == to.Line ? to.Offset : static_cast<int>(text.size());
            range.length = std::max(0, end - range.start);
            range.format.setBackground(pal.brush(QPalette::Highlight));
            range.format.setForeground(pal.brush(QPalette::HighlightedText));
            // A selection that goes on to the next line is painted to the right edge, which shows
            // that the line break belongs to it.
            if (id != to.Line) range.format.setProperty(QTextFormat::FullWidthSelection, true);
            marks.push_back(range);
        }
        layout->draw(&painter, QPointF(Margin, y), marks);
        InSight.push_back(Shown{id, y, h, layout});
        y += h;
    }
    // Only the layouts just drawn are kept, so the cache stays as small as the screen; the others
    // are made again when needed.
    Layouts.swap(kept);
}

// --- selection and mouse -------------------------------------------------------------------------

bool TJournalView::HitTest(const QPoint& point, Pos& pos) const {
    // What was in sight at the last paint; lines dropped since then are passed over.
    if (InSight.empty() || !Lines.LineById(InSight.front().Line) || !Lines.LineById(InSight.back().Line)) return false;
    if (point.y() < InSight.front().Top) {
        pos = Pos{InSight.front().Line, 0};
        return true;
    }
    for (const Shown& s : InSight) {
        // The first line whose bottom lies below the point is the one hit.
        if (point.y() >= s.Top + s.Height) continue;
        const int localY = point.y() - s.Top;
        const QTextLayout& layout = *s.Layout;
        for (int n = 0; n < layout.lineCount(); ++n) {
            const QTextLine line = layout.lineAt(n);
            // The last row also takes points that lie below it by rounding, so a hit line gives a
            // position in any case.
            if (localY < line.y() + line.height() || n + 1 == layout.lineCount()) {
                // The text is drawn Margin pixels to the right, so the point is moved back by as
                // much.
                pos = Pos{s.Line, line.xToCursor(point.x() - Margin)};
                return true;
            }
        }
    }
    // Below the last line the position is that line's end, so dragging into the empty space
    // selects to the end of the text.
    const Shown& last = InSight.back();
    pos = Pos{last.Line, static_cast<int>(Lines.LineById(last.Line)->Text.size())};
    return true;
}

void TJournalView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        Pos pos;
        if (HitTest(event->position().toPoint(), pos)) {
            Caret = pos;
            // With Shift the anchor stays, and the click extends the selection to the new caret.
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
        // Each move outside the viewport scrolls by one line. HitTest() still sees the last paint,
        // so the caret reaches the newly shown line with a later move.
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
    // The line hit was drawn, and ShownIndexOf() turns its number into the shown index
    // SelectLine() takes.
    if (event->button() == Qt::LeftButton && HitTest(event->position().toPoint(), pos))
        SelectLine(Lines.ShownIndexOf(pos.Line));
}

bool TJournalView::HasSelection() const { return !(Anchor == Caret); }

QString TJournalView::SelectedText() const {
    // TextBetween() needs its ends in order, whichever way the selection was made.
    return HasSelection() ? Lines.TextBetween(std::min(Anchor, Caret), std::max(Anchor, Caret)) : QString();
}

void TJournalView::SelectAll() {
    if (Lines.ShownCount() == 0) return;
    const std::uint64_t last = Lines.ShownId(Lines.ShownCount() - 1);
    Anchor = Pos{Lines.ShownId(0), 0};
    Caret = Pos{last, static_cast<int>(Lines.LineById(last)->Text.size())};
    viewport()->update();
}

void TJournalView::SelectLine(int shownIndex) {
    if (shownIndex < 0 || shownIndex >= Lines.ShownCount()) return;
    const std::uint64_t id = Lines.ShownId(shownIndex);
    Anchor = Pos{id, 0};
    Caret = Pos{id, static_cast<int>(Lines.LineById(id)->Text.size())};
    viewport()->update();
}

void TJournalView::Copy() const {
    // Without a selection the clipboard keeps what it holds.
    if (HasSelection()) QGuiApplication::clipboard()->setText(SelectedText());
}

int TJournalView::TopLine() const { return verticalScrollBar()->value(); }

bool TJournalView::AtEnd() const { return Following; }

void TJournalView::ShowLine(std::uint64_t id) {
    // A pending range must be settled first: setValue() cuts at the maximum, and a line that has
    // just come could lie beyond the old one.
    if (RangeDirty && isVisible()) UpdateScrollRange(Following);
    const int index = Lines.ShownIndexOf(id);
    QScrollBar* bar = verticalScrollBar();
    const int fitting = std::max(1, bar->pageStep());
    if (index < bar->value() || index >= bar->value() + fitting) bar->setValue(std::max(0, index - fitting / 2));
    viewport()->update();
}

// --- find, filter, menu --------------------------------------------------------------------------

bool TJournalView::Find(const QString& what, bool hex, bool backwards) {
    // Kept even when nothing is found, because the find-next and find-previous keys repeat the
    // search from these two fields.
    Highlight = what;
    HighlightHex = hex;
    const Pos from = std::min(Anchor, Caret), to = std::max(Anchor, Caret);
    Pos start, end;
    // Searching forwards from the selection's end and backwards from its start passes over the
    // current match, which is itself the selection.
    if (!Lines.Find(what, hex, backwards ? from : to, backwards, start, end)) {
        viewport()->update();
        return false;
    }
    Anchor = start;
    Caret = end;
    ShowLine(start.Line);
    return true;
}

void TJournalView::SetFilter(const TJournalFilter& filter) {
    // The filter belongs to the shared store, so each view of it changes and has to be told.
    Lines.SetFilter(filter);
    Changed(StoreChange::Filtered, 0);
}

void TJournalView::ShowFindBar() {
    // The bar is opened first because PlaceFindBar() reserves room only for a visible one.
    Bar->Open();
    PlaceFindBar();
}

void TJournalView::CloseFindBar() {
    Bar->hide();
    // Removes the marks, and leaves the find-next keys nothing to look for until the next search.
    Highlight.clear();
    PlaceFindBar();
    viewport()->update();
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
    // The entries are built anew at each opening, since the rules and the current filter may have
    // changed; without clear() they would pile up.
    connect(show, &QMenu::aboutToShow, this, [this, show] {
        show->clear();
        auto add = [&](const QString& caption, const TJournalFilter& filter, bool current) {
            // The filter is captured by value because the action runs after this lambda has ended.
            // It holds the rule's Id, so it stays right if the rule moves in the list.
            QAction* action = show->addAction(caption, this, [this, filter] { SetFilter(filter); });
            action->setCheckable(true);
            action->setChecked(current);
        };
        add(QStringLiteral("Все строки"), TJournalFilter{}, Lines.Filter().What == TJournalFilter::All);
        add(QStringLiteral("Только ошибки"), TJournalFilter{TJournalFilter::Errors, {}},
            Lines.Filter().What == TJournalFilter::Errors);
        show->addSeparator();
        for (std::int32_t i = 0; i < Rules.Count(); ++i) {
            const RuleData* rule = Rules.At(i);
            if (!rule) continue;
            add(RuleCaption(i + 1, *rule), TJournalFilter::ForRule(i), Lines.Filter() == TJournalFilter::ForRule(i));
        }
    });
    Menu->addSeparator();
    Menu->addAction(QStringLiteral("Сохранить как…"), this, [this] { SaveAs(); });
    Menu->addAction(QStringLiteral("Очистить"), this, [this] { Clear(); });
}

void TJournalView::SaveAs() {
    bool textFilter = false;
    const QString path = AskSavePath ? AskSavePath(this, textFilter) : QString();
    // An empty path means the dialog was cancelled or no asking function is set; nothing is
    // written.
    if (path.isEmpty()) return;
    const TJournalSaveChoice choice = TJournalSaveChoice::Of(path, textFilter);
    Lines.SaveShown(ToMString(choice.Path), choice.PlainText);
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
        // Repeats the last search with its own text and mode, even if the bar's field has been
        // edited since.
        Find(Highlight, HighlightHex, event->matches(QKeySequence::FindPrevious));
    } else if (event->key() == Qt::Key_Escape && Bar->isVisible()) {
        CloseFindBar();
    } else if (event->matches(QKeySequence::MoveToEndOfDocument)) {
        verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    } else if (event->matches(QKeySequence::MoveToStartOfDocument)) {
        verticalScrollBar()->setValue(0);
    } else {
        QAbstractScrollArea::keyPressEvent(event);
    }
}
