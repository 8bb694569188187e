// The journal's find bar: what to look for, as text or as bytes, and the way to go.
#pragma once

#include <QWidget>

class QComboBox;
class QLabel;
class QLineEdit;

/// The bar under the journal view: a field, the choice between text and hexadecimal bytes, "Назад",
/// "Далее" and a close button. It finds nothing itself: it asks, and is told whether something was found.
/// Main thread only.
class TJournalFindBar : public QWidget {
    Q_OBJECT
public:
    explicit TJournalFindBar(QWidget* parent);

    /// Shows the bar with the caret in its field, the field's text selected.
    void Open();
    /// Says "не найдено" after a search that found nothing; clears it after one that did.
    void ShowFound(bool found);
    QString Text() const;
    bool Hex() const;

signals:
    /// Enter, Shift+Enter, "Далее" or "Назад".
    void findRequested(const QString& what, bool hex, bool backwards);
    /// The close button.
    void closeRequested();

private:
    QLineEdit* FindEdit;
    QComboBox* FindMode;
    QLabel* FindStatus;
};
