// The colour swatch: a read-only edit whose background shows a journal colour.
#pragma once

#include <QLineEdit>

#include "SysTypes.h"

/// Shows Color() as its background and reports clicks and the Space key. Main thread only.
class TColorSwatch : public QLineEdit {
    Q_OBJECT
public:
    explicit TColorSwatch(QWidget* parent);

    /// The colour shown, kept exactly as set (system colour bits included).
    TColor Color() const { return ColorValue; }
    void SetColor(TColor color);

signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    TColor ColorValue = clBlack;
};
