// A string grid over QTableWidget: text cells by column and row, with a fixed header row.
#pragma once

#include <QString>
#include <QTableWidget>

/// The grid of texts. Row 0 can be fixed: it then shows as a header, cannot be selected and takes no
/// clicks. Like the classic string grid, it never has as many fixed rows as rows. Main thread only.
class TStringGrid : public QTableWidget {
    Q_OBJECT
public:
    TStringGrid(int columns, QWidget* parent);

    /// Number of rows, the header row included.
    int RowCount() const { return rowCount(); }
    /// Sets the number of rows; fixed rows are reduced so that at least one row is not fixed.
    void SetRowCount(int rows);
    /// 1 while row 0 is the fixed header row, else 0.
    int FixedRows() const { return FixedRowCount; }
    /// Makes row 0 fixed (1) or ordinary (0); ignored when it would leave no ordinary row.
    void SetFixedRows(int rows);

    /// Text of a cell; empty where nothing was written.
    QString Cells(int column, int row) const;
    /// Writes a cell's text; a cell whose text is already the same is not touched.
    void SetCells(int column, int row, const QString& text);

    /// The current row; -1 when none.
    int Row() const { return currentRow(); }
    /// Makes a row current (column 0).
    void SetRow(int row);

private:
    void StyleRow0();

    int FixedRowCount = 0;
};
