// The rule grid's model and view.
#include "RuleTable.h"

#include "RuleOptionsDialog.h"

#include <QBrush>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QPainter>
#include <QPixmap>

#include "Clock.h"
#include "QtText.h"
#include "RuleGrid.h"
#include "RuleTips.h"
#include "Rules.h"

namespace {

// Shared by the drawn pixmap and the view's icon size, so both must change together or the marks
// get scaled.
constexpr int MarkSize = 10;

QColor MarkColor(SideState state) {
    switch (state) {
        case SideState::Listening: return QColor(0x1E, 0x64, 0xC8);   // blue: waits for its client
        case SideState::Connected: return QColor(0x1E, 0xA0, 0x3C);   // green
        case SideState::Connecting: return QColor(0xE6, 0xB4, 0x00);  // yellow
        case SideState::Waiting: return QColor(0xE6, 0x82, 0x00);     // orange
        case SideState::Failing: return QColor(0xD2, 0x1E, 0x1E);     // red
        case SideState::Silent: return QColor(0x8C, 0x3C, 0xC8);      // violet: held, but its far end says nothing
        case SideState::Inactive: break;
    }
    return QColor(0xA0, 0xA0, 0xA0);  // grey
}

QIcon MakeMark(SideState state) {
    QPixmap pixmap(MarkSize, MarkSize);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(MarkColor(state).darker(140));
    painter.setBrush(MarkColor(state));
    if (state == SideState::Inactive)
        painter.setBrush(Qt::NoBrush);  // an empty ring: nothing runs
    // The outline is centred on the ellipse's edge, so the half-pixel inset (0.5 to 9.5 in a
    // pixmap of 10) keeps it from being cut off at the borders.
    painter.drawEllipse(QRectF(0.5, 0.5, MarkSize - 1, MarkSize - 1));
    return QIcon(pixmap);
}

QIcon MakeAlarmMark() {
    QPixmap pixmap(MarkSize, MarkSize);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor red(0xE0, 0x10, 0x10);
    painter.setPen(red.darker(150));
    painter.setBrush(red);
    const QPointF corners[] = {{MarkSize / 2.0, 0.5}, {MarkSize - 0.5, MarkSize - 0.5}, {0.5, MarkSize - 0.5}};
    painter.drawPolygon(corners, 3);
    return QIcon(pixmap);
}

}  // namespace

QIcon TRuleTableModel::AlarmIcon(bool stale) {
    static const QIcon mark = MakeAlarmMark();
    static const QIcon grey = QIcon(mark.pixmap(MarkSize, QIcon::Disabled));
    return stale ? grey : mark;
}

TRuleTableModel::TRuleTableModel(QObject* parent) : QAbstractTableModel(parent) {}

// A valid parent means a cell, and cells of a table have no children; Qt expects 0 there.
int TRuleTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(Rows.size());
}

int TRuleTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : GridColumnCount; }

QIcon TRuleTableModel::MarkIcon(SideState state, bool stale) {
    static const QIcon marks[] = {MakeMark(SideState::Inactive),   MakeMark(SideState::Listening),
                                  MakeMark(SideState::Connected),  MakeMark(SideState::Connecting),
                                  MakeMark(SideState::Waiting),    MakeMark(SideState::Failing),
                                  MakeMark(SideState::Silent)};
    // A state no longer known to be current keeps its shape in the style's grey: nothing looks live.
    static const QIcon grey[] = {QIcon(marks[0].pixmap(MarkSize, QIcon::Disabled)),
                                 QIcon(marks[1].pixmap(MarkSize, QIcon::Disabled)),
                                 QIcon(marks[2].pixmap(MarkSize, QIcon::Disabled)),
                                 QIcon(marks[3].pixmap(MarkSize, QIcon::Disabled)),
                                 QIcon(marks[4].pixmap(MarkSize, QIcon::Disabled)),
                                 QIcon(marks[5].pixmap(MarkSize, QIcon::Disabled)),
                                 QIcon(marks[6].pixmap(MarkSize, QIcon::Disabled))};
    return (stale ? grey : marks)[static_cast<int>(state)];
}

QVariant TRuleTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= GridColumnCount) return {};
    const RowCache& row = Rows[static_cast<std::size_t>(index.row())];
    const int column = index.column();
    switch (role) {
        case Qt::DisplayRole: return row.Text[static_cast<std::size_t>(column)];
        case Qt::DecorationRole:
            if (column < 2 && row.Alarm[static_cast<std::size_t>(column)]) return AlarmIcon(StaleRows);
            if (column < 2) return MarkIcon(row.State[static_cast<std::size_t>(column)], StaleRows);
            return {};
        case Qt::ForegroundRole:
            if (!row.Runnable || row.Disabled || StaleRows) return QBrush(QColor(0x80, 0x80, 0x80));
            return {};
        case Qt::ToolTipRole: {
            // Asked for only when the pointer rests on a cell: the details are read then.
            const RuleData* rule = Rules.At(index.row());
            if (!rule) return {};
            QString tip;
            if (column < 2) {
                tip = ToQString(SideToolTip(*rule, column, time32()));
                const QString options = OptionsSummary(rule->Options, column);
                if (!options.isEmpty()) tip += QStringLiteral("\nПараметры: ") + options;
            } else if (column == 4) {
                tip = ToQString(CountsToolTip(*rule));
            }
            if (const QString name = ToQString(NameToolTip(*rule)); !name.isEmpty())
                tip = tip.isEmpty() ? name : name + QStringLiteral("\n") + tip;
            if (StaleRows)
                tip += (tip.isEmpty() ? QString() : QStringLiteral("\n")) + ToQString(StaleText(StaleSince));
            return tip.isEmpty() ? QVariant() : QVariant(tip);
        }
        default: return {};
    }
}

void TRuleTableModel::SetStale(bool stale, std::time_t since) {
    if (stale == StaleRows && since == StaleSince) return;
    StaleRows = stale;
    StaleSince = stale ? since : 0;
    if (!Rows.empty()) emit dataChanged(index(0, 0), index(rowCount() - 1, GridColumnCount - 1));
}

QVariant TRuleTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole) return ToQString(GridHeaderText(section));
    if (orientation == Qt::Vertical && role == Qt::DisplayRole) return section + 1;
    return {};
}

Qt::ItemFlags TRuleTableModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

void TRuleTableModel::Refresh() {
    const int count = std::max(Rules.Count(), 0);
    const int had = rowCount();
    if (count > had) {
        beginInsertRows(QModelIndex(), had, count - 1);
        Rows.resize(static_cast<std::size_t>(count));
        endInsertRows();
    } else if (count < had) {
        beginRemoveRows(QModelIndex(), count, had - 1);
        Rows.resize(static_cast<std::size_t>(count));
        endRemoveRows();
    }
    for (int i = 0; i < count; ++i) {
        const RuleData* rule = Rules.At(i);
        if (!rule) continue;
        RowCache& row = Rows[static_cast<std::size_t>(i)];
        int first = GridColumnCount, last = -1;
        auto changed = [&](int column) {
            first = std::min(first, column);
            last = std::max(last, column);
        };
        for (int column = 0; column < GridColumnCount; ++column) {
            QString text = ToQString(RuleCellText(*rule, column));
            if (column < 2) {
                const QString mark = OptionsMark(rule->Options, column);
                if (!mark.isEmpty()) text += QLatin1Char(' ') + mark;
            }
            if (text != row.Text[static_cast<std::size_t>(column)]) {
                row.Text[static_cast<std::size_t>(column)] = std::move(text);
                changed(column);
            }
        }
        const bool runnable = RuleRunnable(*rule);
        const bool disabled = rule->Options.Disabled;
        if (runnable != row.Runnable || disabled != row.Disabled) {
            row.Runnable = runnable;
            row.Disabled = disabled;
            changed(0);
            changed(GridColumnCount - 1);
        }
        for (int side = 0; side < 2; ++side) {
            const SideState state = runnable ? rule->Side(side).State : SideState::Inactive;
            if (state != row.State[static_cast<std::size_t>(side)]) {
                row.State[static_cast<std::size_t>(side)] = state;
                changed(side);
            }
            const bool alarm = rule->AlarmSince[side] != 0;
            if (alarm != row.Alarm[static_cast<std::size_t>(side)]) {
                row.Alarm[static_cast<std::size_t>(side)] = alarm;
                changed(side);
            }
        }
        if (last >= 0) emit dataChanged(index(i, first), index(i, last));
    }
}

QString TRuleTableModel::Text(int column, int rule) const {
    if (rule < 0 || rule >= rowCount() || column < 0 || column >= GridColumnCount) return {};
    return Rows[static_cast<std::size_t>(rule)].Text[static_cast<std::size_t>(column)];
}

// A row outside the table counts as Inactive, and a side other than 0 means the second socket.
SideState TRuleTableModel::Mark(int side, int rule) const {
    if (rule < 0 || rule >= rowCount()) return SideState::Inactive;
    return Rows[static_cast<std::size_t>(rule)].State[side == 0 ? 0 : 1];
}

bool TRuleTableModel::Alarmed(int side, int rule) const {
    if (rule < 0 || rule >= rowCount()) return false;
    return Rows[static_cast<std::size_t>(rule)].Alarm[side == 0 ? 0 : 1];
}

// The model is a child of the view and goes away with it. The vertical header is hidden, yet it
// still sets the row height below.
TRuleTable::TRuleTable(QWidget* parent) : QTableView(parent), RuleModel(new TRuleTableModel(this)) {
    setModel(RuleModel);
    verticalHeader()->hide();
    horizontalHeader()->setDefaultSectionSize(120);
    horizontalHeader()->setMinimumSectionSize(1);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setSectionsClickable(false);
    horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    verticalHeader()->setDefaultSectionSize(24);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setTabKeyNavigation(false);  // Tab goes on to the editor; the arrows move between rules
    setWordWrap(false);
    setCornerButtonEnabled(false);
    setIconSize(QSize(MarkSize, MarkSize));
}

int TRuleTable::Row() const {
    const QModelIndex current = currentIndex();
    return current.isValid() ? current.row() : -1;
}

void TRuleTable::SetRow(int rule) {
    if (rule < 0 || rule >= RuleCount()) {
        setCurrentIndex(QModelIndex());
        return;
    }
    // Stays in the column the operator was in, so moving between rules does not shift the current
    // cell sideways; with no current cell it starts at column 0.
    const int column = currentIndex().isValid() ? currentIndex().column() : 0;
    setCurrentIndex(RuleModel->index(rule, column));
}

void TRuleTable::keyPressEvent(QKeyEvent* event) {
    // Only a bare Delete asks for deletion; with a modifier such as Shift the key goes to the base
    // view. The grid just signals and leaves the rule itself alone.
    if (event->key() == Qt::Key_Delete && event->modifiers() == Qt::NoModifier) {
        emit deletePressed();
        event->accept();
        return;
    }
    QTableView::keyPressEvent(event);
}

// Asks the model, so the answer is the caption the header draws.
QString TRuleTable::HeaderText(int column) const {
    return RuleModel->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString();
}
