// A string grid over QTableWidget.
#include "StringGrid.h"

#include <QBrush>
#include <QHeaderView>
#include <QPalette>

// The grid starts with one row and never has fewer. Both of Qt's own headers are hidden; when a
// header is wanted, SetFixedRows turns row 0 into one.
TStringGrid::TStringGrid(int columns, QWidget* parent) : QTableWidget(1, columns, parent) {
    horizontalHeader()->hide();
    verticalHeader()->hide();
    horizontalHeader()->setDefaultSectionSize(120);
    verticalHeader()->setDefaultSectionSize(24);
    horizontalHeader()->setMinimumSectionSize(1);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectItems);
    setWordWrap(false);
    setCornerButtonEnabled(false);
}

void TStringGrid::SetRowCount(int rows) {
    if (rows < 1) rows = 1;
    // A header needs an ordinary row under it, so shrinking to 1 row drops the fixed row before
    // the count changes.
    if (FixedRowCount >= rows) SetFixedRows(rows - 1);
    if (rows != rowCount()) setRowCount(rows);
}

void TStringGrid::SetFixedRows(int rows) {
    // At most one row can be fixed: a request for 3 becomes 1. It is ignored when the grid has a
    // single row.
    rows = rows > 0 ? 1 : 0;
    if (rows >= rowCount()) return;
    if (rows == FixedRowCount) return;
    FixedRowCount = rows;
    // A header cannot hold the current cell, so the selection is cleared before row 0 is restyled.
    if (FixedRowCount > 0 && currentRow() == 0) setCurrentCell(-1, -1);
    StyleRow0();
}

QString TStringGrid::Cells(int column, int row) const {
    const QTableWidgetItem* cell = item(row, column);
    // A cell has no item until SetCells first writes to it, and reads as empty until then.
    return cell ? cell->text() : QString();
}

void TStringGrid::SetCells(int column, int row, const QString& text) {
    QTableWidgetItem* cell = item(row, column);
    if (!cell) {
        cell = new QTableWidgetItem(text);
        cell->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        setItem(row, column, cell);
        // A new item starts as an ordinary cell, so in row 0 it needs the header look applied
        // again.
        if (row == 0) StyleRow0();
        return;
    }
    // Writing only a changed text spares the change signal and the repaint.
    if (cell->text() != text) cell->setText(text);
}

void TStringGrid::SetRow(int row) { setCurrentCell(row, currentColumn() < 0 ? 0 : currentColumn()); }

void TStringGrid::StyleRow0() {
    // A fixed header is drawn in the button face and takes neither clicks nor the current cell;
    // a disabled item gets exactly that from the view, and its text keeps the window's text colour.
    const QPalette pal = palette();
    for (int column = 0; column < columnCount(); ++column) {
        QTableWidgetItem* cell = item(0, column);
        // Skipped cells are styled later, when SetCells creates them.
        if (!cell) continue;
        if (FixedRowCount > 0) {
            cell->setFlags(Qt::NoItemFlags);
            cell->setBackground(pal.brush(QPalette::Button));
            cell->setForeground(pal.brush(QPalette::ButtonText));
        } else {
            cell->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
            // An empty brush gives the colours back to the view's palette.
            cell->setBackground(QBrush());
            cell->setForeground(QBrush());
        }
    }
}
