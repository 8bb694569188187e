// A one-line edit with its caption label above it.
#pragma once

#include <QLabel>
#include <QLineEdit>

/// An edit whose label stands 3 pixels above it and is shown and hidden with it. Main thread only.
class TLabeledEdit : public QLineEdit {
    Q_OBJECT
public:
    /// Places the edit at (left, top) in parent, width wide, with the label's caption above it.
    TLabeledEdit(const QString& caption, int left, int top, int width, QWidget* parent);

    void setVisible(bool visible) override;

    QLabel* EditLabel;  // owned by the parent widget
};
