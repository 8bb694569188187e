// The colour swatch.
#include "ColorSwatch.h"

#include <QMouseEvent>
#include <QPalette>

#include "QtText.h"

TColorSwatch::TColorSwatch(QWidget* parent) : QLineEdit(parent) {
    setReadOnly(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    SetColor(clBlack);
}

void TColorSwatch::SetColor(TColor color) {
    ColorValue = color;
    QPalette pal = palette();
    pal.setColor(QPalette::Base, ToQColor(color));
    setPalette(pal);
}

void TColorSwatch::mouseReleaseEvent(QMouseEvent* event) {
    QLineEdit::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicked();
}
