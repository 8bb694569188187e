// A label that reports clicks.
#include "ClickLabel.h"

#include <QMouseEvent>

// Lets QLabel handle a release first, then emits clicked() if the left button came up inside the
// label.
TClickLabel::TClickLabel(const QString& caption, QWidget* parent) : QLabel(caption, parent) {}

void TClickLabel::mouseReleaseEvent(QMouseEvent* event) {
    QLabel::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicked();
}
