// The rule grid: a table model over Rules with a real header, and the view that shows it.
#pragma once

#include <array>
#include <ctime>
#include <vector>

#include <QAbstractTableModel>
#include <QIcon>
#include <QString>
#include <QTableView>

#include "SideStatus.h"

/// One row per rule, in the order of Rules; the column captions are the header. The model keeps the
/// texts it last showed, so Refresh reports exactly the cells that changed. Main thread only.
class TRuleTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit TRuleTableModel(QObject* parent);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    /// Brings the rows up to Rules: rows added or removed at the end, dataChanged for each row whose
    /// texts or state marks changed (one signal per row, spanning its changed columns).
    void Refresh();
    /// The text shown in a cell; empty outside the table.
    QString Text(int column, int rule) const;
    /// The state mark shown for a socket (side 0 or 1) of a rule.
    SideState Mark(int side, int rule) const;
    /// Whether a socket (side 0 or 1) of a rule shows the alarm's mark, which stands in its state mark's place.
    bool Alarmed(int side, int rule) const;
    /// The icon of a state mark; grey when the state is no longer known to be current.
    static QIcon MarkIcon(SideState state, bool stale = false);
    /// The alarm's mark: a red warning triangle; grey when no longer known to be current.
    static QIcon AlarmIcon(bool stale = false);
    /// Marks every row's figures and marks as old (shown grey, since when in the tooltips) or current.
    void SetStale(bool stale, std::time_t since = 0);
    bool Stale() const { return StaleRows; }

private:
    struct RowCache {
        std::array<QString, 5> Text;
        std::array<SideState, 2> State{SideState::Inactive, SideState::Inactive};
        std::array<bool, 2> Alarm{false, false};
        bool Runnable = true;
        bool Disabled = false;  // shown grey, as a rule that cannot run
    };
    std::vector<RowCache> Rows;
    bool StaleRows = false;
    std::time_t StaleSince = 0;
};

/// The grid: a table view over TRuleTableModel. The header stays in view while the rows scroll; a
/// row is selected whole; Tab leaves the grid. Main thread only.
class TRuleTable : public QTableView {
    Q_OBJECT
public:
    explicit TRuleTable(QWidget* parent);

    TRuleTableModel* Model() const { return RuleModel; }
    /// Number of rule rows.
    int RuleCount() const { return RuleModel->rowCount(); }
    /// Index of the current rule; -1 when none.
    int Row() const;
    /// Makes a rule current (column 0); an index outside the rules clears the current row.
    void SetRow(int rule);
    /// Text of a rule's cell.
    QString Cells(int column, int rule) const { return RuleModel->Text(column, rule); }
    /// Caption of a column.
    QString HeaderText(int column) const;

signals:
    /// The Delete key was pressed in the grid.
    void deletePressed();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    TRuleTableModel* RuleModel;
};
