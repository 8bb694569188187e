// A label that reports clicks, for the site link.
#pragma once

#include <QLabel>

/// A label with a clicked() signal. Main thread only.
class TClickLabel : public QLabel {
    Q_OBJECT
public:
    TClickLabel(const QString& caption, QWidget* parent);

signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};
