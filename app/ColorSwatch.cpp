// The colour swatch.
#include "ColorSwatch.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPalette>

#include "QtText.h"

// Holds one colour and turns two actions, a left button release inside the widget and a plain
// Space, into the same clicked() signal. SetColor both stores the colour and puts it into the
// palette as the background, so the two stay in step.
TColorSwatch::TColorSwatch(QWidget* parent) : QLineEdit(parent) {
    setReadOnly(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);  // reachable by Tab; Space opens the dialog
    SetColor(clBlack);
}

void TColorSwatch::SetColor(TColor color) {
    ColorValue = color;
    QPalette pal = palette();
    pal.setColor(QPalette::Base, ToQColor(color));
    setPalette(pal);
}

void TColorSwatch::keyPressEvent(QKeyEvent* event) {
    // Space with a modifier held goes on to QLineEdit.
    if (event->key() == Qt::Key_Space && event->modifiers() == Qt::NoModifier) {
        event->accept();
        emit clicked();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void TColorSwatch::mouseReleaseEvent(QMouseEvent* event) {
    QLineEdit::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicked();
}
